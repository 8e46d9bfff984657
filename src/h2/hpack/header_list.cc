// Storage of decoded header fields as offsets into one byte buffer.
#include "h2/hpack/header_list.h"

#include <cstring>

namespace wirl::h2 {

Field HeaderList::operator[](size_t index) const {
  Slot slot;
  std::memcpy(&slot, slots_.data() + index * sizeof(Slot), sizeof(Slot));
  const uint8_t* name = bytes_.data() + slot.offset;
  return {{name, slot.name_length}, {name + slot.name_length, slot.value_length}};
}

bool HeaderList::add_field(size_t offset, size_t name_length, size_t value_length) {
  // Decoders bound a list far below 4 GiB; refuse rather than truncate.
  if (offset + name_length + value_length > UINT32_MAX) return false;
  const Slot slot{static_cast<uint32_t>(offset), static_cast<uint32_t>(name_length),
                  static_cast<uint32_t>(value_length)};
  return slots_.append(&slot, sizeof(Slot));
}

}  // namespace wirl::h2
