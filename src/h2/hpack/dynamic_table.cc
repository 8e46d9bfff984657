// Ring-buffer storage of the HPACK dynamic table.
//
// Every entry costs its bytes plus 32, so while size <= capacity <= 4096 the
// entries' bytes total less than 4096 and there are at most 128 of them: both
// rings are sized for that worst case and can never overflow.
#include "h2/hpack/dynamic_table.h"

#include <algorithm>
#include <cstring>

namespace wirl::h2 {

const HpackDynamicTable::Entry& HpackDynamicTable::entry(size_t index) const {
  // Adding entry_count_ before subtracting keeps the unsigned sum from wrapping while 1 <= index
  // <= entry_count_. With oldest_entry_ 126 and 4 entries, index 1 gives 129 % 128 = slot 1 and
  // index 4 gives slot 126.
  return entries_[(oldest_entry_ + entry_count_ - index) % kMaxEntries];
}

void HpackDynamicTable::copy_out(size_t offset, size_t length, uint8_t* out) const {
  // A range crossing the ring's end is copied in two parts: offset 4090 and length 10 take 6 bytes
  // there, then 4 from the start.
  const size_t first = std::min(length, kMaxCapacity - offset);
  std::memcpy(out, bytes_ + offset, first);
  std::memcpy(out + first, bytes_, length - first);
}

void HpackDynamicTable::copy_in(size_t offset, std::span<const uint8_t> bytes) {
  const size_t first = std::min(bytes.size(), kMaxCapacity - offset);
  if (first > 0) std::memcpy(bytes_ + offset, bytes.data(), first);
  if (bytes.size() > first) std::memcpy(bytes_, bytes.data() + first, bytes.size() - first);
}

void HpackDynamicTable::copy_name(size_t index, uint8_t* out) const {
  const Entry& e = entry(index);
  copy_out(e.offset, e.name_length, out);
}

void HpackDynamicTable::copy_value(size_t index, uint8_t* out) const {
  const Entry& e = entry(index);
  // The name may end at or past the ring's end; copy_out needs an offset within the ring, or its
  // subtraction would wrap.
  copy_out((e.offset + e.name_length) % kMaxCapacity, e.value_length, out);
}

// Needs at least one entry. Callers' size loops ensure this, since an empty table has size_ 0.
void HpackDynamicTable::evict_oldest() {
  const Entry& oldest = entries_[oldest_entry_];
  const size_t entry_bytes = size_t{oldest.name_length} + oldest.value_length;
  oldest_byte_ = (oldest_byte_ + entry_bytes) % kMaxCapacity;
  bytes_used_ -= entry_bytes;
  size_ -= entry_bytes + kEntryOverhead;
  oldest_entry_ = (oldest_entry_ + 1) % kMaxEntries;
  --entry_count_;
}

void HpackDynamicTable::set_capacity(size_t capacity) {
  capacity_ = std::min(capacity, kMaxCapacity);
  while (size_ > capacity_) evict_oldest();
}

void HpackDynamicTable::insert(std::span<const uint8_t> name, std::span<const uint8_t> value) {
  const size_t entry_size = name.size() + value.size() + kEntryOverhead;
  // Must precede the loop below, which could otherwise go on evicting from an empty table. With
  // capacity 0 every entry lands here, as its size is at least 32.
  if (entry_size > capacity_) {
    while (entry_count_ > 0) evict_oldest();
    return;
  }
  while (size_ + entry_size > capacity_) evict_oldest();

  const size_t offset = (oldest_byte_ + bytes_used_) % kMaxCapacity;
  copy_in(offset, name);
  copy_in((offset + name.size()) % kMaxCapacity, value);
  // The casts lose nothing: offset is below 4096 and the lengths total at most 4064.
  entries_[(oldest_entry_ + entry_count_) % kMaxEntries] = {
      static_cast<uint16_t>(offset), static_cast<uint16_t>(name.size()), static_cast<uint16_t>(value.size())};
  ++entry_count_;
  bytes_used_ += name.size() + value.size();
  size_ += entry_size;
}

}  // namespace wirl::h2
