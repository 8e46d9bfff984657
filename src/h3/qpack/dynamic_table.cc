// Storage of the QPACK dynamic table.
//
// While size <= capacity <= kMaxCapacity, the live entries' bytes total at most
// kMaxCapacity - 32 * entry_count, and there are at most kMaxEntries of them.
// An insertion of n bytes that fits the capacity therefore always fits the
// byte area once the live bytes are at its front: live + n <= kMaxCapacity,
// half the area. Compaction moves at most kMaxCapacity bytes and happens at
// most once per kMaxCapacity bytes inserted.
#include "h3/qpack/dynamic_table.h"

#include <algorithm>
#include <cstring>

namespace wirl::h3 {

Field QpackDynamicTable::entry(uint64_t absolute_index) const {
  const Entry& e = record(absolute_index);
  const uint8_t* name = bytes_ + e.offset;
  return Field{{name, e.name_length}, {name + e.name_length, e.value_length}};
}

size_t QpackDynamicTable::entry_size(uint64_t absolute_index) const {
  const Entry& e = record(absolute_index);
  return entry_size(e.name_length, e.value_length);
}

void QpackDynamicTable::set_capacity(size_t capacity) {
  capacity_ = std::min(capacity, kMaxCapacity);
  while (size_ > capacity_) evict_oldest();
}

void QpackDynamicTable::evict_oldest() {
  const Entry& oldest = entries_[oldest_slot_];
  size_ -= entry_size(oldest.name_length, oldest.value_length);
  oldest_slot_ = (oldest_slot_ + 1) % kMaxEntries;
  --entry_count_;
  if (entry_count_ == 0) {
    bytes_begin_ = bytes_end_ = 0;
  } else {
    bytes_begin_ = entries_[oldest_slot_].offset;
  }
}

void QpackDynamicTable::compact() {
  if (bytes_begin_ == 0) return;
  const size_t live = bytes_end_ - bytes_begin_;
  std::memmove(bytes_, bytes_ + bytes_begin_, live);
  for (size_t i = 0; i < entry_count_; ++i) {
    Entry& e = entries_[(oldest_slot_ + i) % kMaxEntries];
    e.offset = static_cast<uint16_t>(e.offset - bytes_begin_);
  }
  bytes_begin_ = 0;
  bytes_end_ = live;
}

void QpackDynamicTable::insert(std::span<const uint8_t> name, std::span<const uint8_t> value) {
  const size_t length = name.size() + value.size();
  // The new entry may be built from one of ours (Duplicate, or a name
  // reference), which eviction or compaction below can overwrite: take a
  // copy first. It is at most kMaxCapacity - 32 bytes.
  uint8_t copy[kMaxCapacity];
  const auto inside = [this](std::span<const uint8_t> s) {
    const auto p = reinterpret_cast<uintptr_t>(s.data());
    const auto lo = reinterpret_cast<uintptr_t>(bytes_);
    return !s.empty() && p >= lo && p - lo < sizeof(bytes_);
  };
  if (inside(name) || inside(value)) {
    if (!name.empty()) std::memcpy(copy, name.data(), name.size());
    if (!value.empty()) std::memcpy(copy + name.size(), value.data(), value.size());
    name = {copy, name.size()};
    value = {copy + name.size(), value.size()};
  }

  const size_t new_entry_size = length + kQpackEntryOverhead;
  while (entry_count_ > 0 && size_ + new_entry_size > capacity_) evict_oldest();
  if (bytes_end_ + length > sizeof(bytes_)) compact();

  uint8_t* at = bytes_ + bytes_end_;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  if (!value.empty()) std::memcpy(at + name.size(), value.data(), value.size());
  entries_[(oldest_slot_ + entry_count_) % kMaxEntries] = {
      static_cast<uint16_t>(bytes_end_), static_cast<uint16_t>(name.size()), static_cast<uint16_t>(value.size())};
  ++entry_count_;
  bytes_end_ += length;
  size_ += new_entry_size;
  ++insert_count_;
}

}  // namespace wirl::h3
