// The QPACK dynamic table (RFC 9204 §3.2): a FIFO of (name, value) entries
// addressed by absolute index (0 for the first entry ever inserted), bounded
// by a capacity in bytes. The decoder keeps one in step with the peer's
// encoder stream; the encoder keeps one as its model of the peer's table.
//
// Storage is fixed and inline, so insertion and eviction never allocate: the
// records of the live entries sit in a ring of kMaxEntries slots, their bytes
// contiguous (name then value) in a byte area twice the largest capacity.
// New bytes go after the newest entry; when they do not fit there, the live
// bytes move to the front first. Each entry's bytes are therefore one
// contiguous run, which lets readers take views instead of copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/slice.h"
#include "h3/qpack/limits.h"

namespace wirl::h3 {

class QpackDynamicTable {
 public:
  static constexpr size_t kMaxCapacity = kQpackMaxTableCapacity;
  static constexpr size_t kMaxEntries = kMaxCapacity / kQpackEntryOverhead;

  static constexpr size_t entry_size(size_t name_length, size_t value_length) {
    return name_length + value_length + kQpackEntryOverhead;
  }

  size_t capacity() const { return capacity_; }
  // Sum of the live entries' sizes; never above capacity().
  size_t size() const { return size_; }
  size_t entry_count() const { return entry_count_; }
  // Entries ever inserted: the absolute index the next entry gets.
  uint64_t insert_count() const { return insert_count_; }
  // Absolute index of the oldest live entry (insert_count() when empty).
  uint64_t first_index() const { return insert_count_ - entry_count_; }
  bool contains(uint64_t absolute_index) const {
    return absolute_index >= first_index() && absolute_index < insert_count_;
  }

  // The entry with this absolute index, which must be live. The slices point
  // into the table and stay valid until the next set_capacity, evict_oldest
  // or insert.
  Field entry(uint64_t absolute_index) const;
  size_t entry_size(uint64_t absolute_index) const;

  // Sets the capacity (at most kMaxCapacity) and evicts the oldest entries
  // until the table fits (RFC 9204 §3.2.2).
  void set_capacity(size_t capacity);
  // Removes the oldest entry; the table must not be empty.
  void evict_oldest();

  // Appends an entry, first evicting the oldest entries until it fits. The
  // entry's size must not exceed capacity() (callers check: for a decoder it
  // is the peer's error, for an encoder its own policy). `name` and `value`
  // may be views of an entry of this table, even one that the insertion
  // evicts (RFC 9204 §3.2.2 calls out that case).
  void insert(std::span<const uint8_t> name, std::span<const uint8_t> value);

 private:
  struct Entry {
    uint16_t offset;  // of the name in bytes_; the value follows it
    uint16_t name_length;
    uint16_t value_length;
  };

  const Entry& record(uint64_t absolute_index) const {
    return entries_[(oldest_slot_ + static_cast<size_t>(absolute_index - first_index())) % kMaxEntries];
  }
  void compact();

  uint8_t bytes_[2 * kMaxCapacity];
  Entry entries_[kMaxEntries];
  size_t oldest_slot_ = 0;  // slot of the oldest entry in entries_
  size_t entry_count_ = 0;
  size_t bytes_begin_ = 0;  // first byte of the oldest entry
  size_t bytes_end_ = 0;    // one past the newest entry's value
  size_t size_ = 0;
  size_t capacity_ = 0;     // RFC 9204 §3.2.2: the initial capacity is zero
  uint64_t insert_count_ = 0;
};

}  // namespace wirl::h3
