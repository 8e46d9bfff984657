// The output of header-block decoding: an ordered list of (name, value) fields
// whose bytes live in one buffer owned by the list. The connection keeps one
// list and reuses it for every block, so steady-state decoding does not
// allocate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/received_fields.h"
#include "common/slice.h"

namespace wirl::h2 {

class HeaderList {
 public:
  size_t size() const { return slots_.size() / sizeof(Slot); }
  bool empty() const { return size() == 0; }

  // The field at `index` (< size()), as slices into the list's storage. They
  // stay valid until the list is cleared, appended to, moved or destroyed.
  Field operator[](size_t index) const;

  // The list as the field validators read it.
  FieldListView view() const {
    return FieldListView{this, size(), [](const void* list, size_t index) {
                           return (*static_cast<const HeaderList*>(list))[index];
                         }};
  }

  // Empties the list, keeping its storage for reuse.
  void clear() {
    bytes_.clear();
    slots_.clear();
  }

  // --- Building the list (used by decoders) ---
  // A field is built by appending its name bytes and then its value bytes to
  // the byte storage, then committing it with add_field.

  // Current end of the byte storage: the offset the next appended byte gets.
  size_t byte_size() const { return bytes_.size(); }
  // Appends `length` uninitialised bytes and returns where they start, or
  // nullptr on allocation failure. The pointer is valid until the next append.
  uint8_t* extend_bytes(size_t length) {
    // Keep at least one byte of room so that an empty append still yields a
    // real pointer rather than the null of a never-allocated buffer.
    if (!bytes_.reserve_more(length == 0 ? 1 : length)) return nullptr;
    return bytes_.extend(length);
  }
  // Drops bytes appended after `offset`.
  void truncate_bytes(size_t offset) { bytes_.truncate(offset); }
  const uint8_t* bytes_at(size_t offset) const { return bytes_.data() + offset; }
  // Records a field whose name starts at `offset` and whose value follows the
  // name directly. Returns false on allocation failure.
  [[nodiscard]] bool add_field(size_t offset, size_t name_length, size_t value_length);

 private:
  // Offsets rather than pointers: the byte storage may move while it grows.
  struct Slot {
    uint32_t offset;
    uint32_t name_length;
    uint32_t value_length;
  };

  ByteBuffer bytes_;
  ByteBuffer slots_;  // packed Slot records, read and written with memcpy
};

}  // namespace wirl::h2
