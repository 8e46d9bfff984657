// The HPACK dynamic table (RFC 7541 §2.3.2, §4): a FIFO of (name, value)
// entries inserted by the peer's encoder, bounded by a size in bytes that the
// peer sets with size updates, itself bounded by what this endpoint allowed.
//
// Storage is fixed and inline: entry bytes live in a ring of kMaxCapacity bytes
// and entry records in a ring of kMaxCapacity / 32 slots, so insertion and
// eviction never allocate and never move bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wirl::h2 {

class HpackDynamicTable {
 public:
  // The largest capacity this table can be given; also this endpoint's
  // SETTINGS_HEADER_TABLE_SIZE.
  static constexpr size_t kMaxCapacity = 4096;
  // Per-entry overhead counted in the table size (RFC 7541 §4.1).
  static constexpr size_t kEntryOverhead = 32;

  // Number of entries; dynamic index 1 (wire index 62) is the newest.
  size_t entry_count() const { return entry_count_; }
  // Sum of entry sizes (name + value + 32 each).
  size_t size() const { return size_; }
  // Current capacity, as last set by a size update (initially kMaxCapacity).
  size_t capacity() const { return capacity_; }

  // Changes the capacity (at most kMaxCapacity) and evicts the oldest entries
  // until the table fits (RFC 7541 §4.3).
  void set_capacity(size_t capacity);

  // Inserts an entry as the newest, first evicting the oldest entries to make
  // room; an entry larger than the capacity empties the table and is not
  // inserted (RFC 7541 §4.4). The bytes are copied; they must not point into
  // this table.
  void insert(std::span<const uint8_t> name, std::span<const uint8_t> value);

  // Lengths of the entry at dynamic index `index` (1 = newest, <= entry_count()).
  size_t name_length(size_t index) const { return entry(index).name_length; }
  size_t value_length(size_t index) const { return entry(index).value_length; }
  // Copy the entry's name or value to `out` (room for its length).
  void copy_name(size_t index, uint8_t* out) const;
  void copy_value(size_t index, uint8_t* out) const;

 private:
  static constexpr size_t kMaxEntries = kMaxCapacity / kEntryOverhead;

  struct Entry {
    uint16_t offset;  // position of the name in bytes_; the value follows, both may wrap
    uint16_t name_length;
    uint16_t value_length;
  };

  const Entry& entry(size_t index) const;
  void evict_oldest();
  void copy_out(size_t offset, size_t length, uint8_t* out) const;
  void copy_in(size_t offset, std::span<const uint8_t> bytes);

  uint8_t bytes_[kMaxCapacity];
  Entry entries_[kMaxEntries];
  size_t oldest_entry_ = 0;  // slot of the oldest entry in entries_
  size_t entry_count_ = 0;
  size_t oldest_byte_ = 0;  // offset of the oldest entry's bytes in bytes_
  size_t bytes_used_ = 0;   // name and value bytes of all entries
  size_t size_ = 0;
  size_t capacity_ = kMaxCapacity;
};

}  // namespace wirl::h2
