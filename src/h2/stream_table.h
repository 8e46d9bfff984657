// The table of live HTTP/2 streams, keyed by stream identifier: an
// open-addressing hash table with linear probing that stores the stream
// records in its slots, so a lookup per frame touches one or two cache lines
// and never allocates. It also keeps the counts the connection's limits need
// (streams not yet closed, closed streams waiting to be swept), which is why
// every state change goes through set_state().
//
// Pointers returned by find() and insert() stay valid until the next insert
// or removal; callers do not hold them across either.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h2/stream_state.h"

namespace wirl::h2 {

class StreamTable {
 public:
  StreamTable() = default;
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;
  ~StreamTable() { delete[] slots_; }

  H2StreamState* find(uint32_t id);
  const H2StreamState* find(uint32_t id) const;

  // Makes room so that the next insert() cannot fail. False on allocation failure.
  [[nodiscard]] bool reserve_one();
  // Adds an open stream with this (absent, non-zero) id. nullptr on allocation failure.
  H2StreamState* insert(uint32_t id);
  // Removes the stream if present, discarding its parked bytes.
  void remove(uint32_t id);

  void set_state(H2StreamState& stream, StreamState state);
  void apply(H2StreamState& stream, StreamEvent event) { set_state(stream, next_stream_state(stream.state, event)); }

  size_t size() const { return size_; }
  // Streams in the open and half-closed states (RFC 9113 §5.1.2 counts these
  // against SETTINGS_MAX_CONCURRENT_STREAMS).
  size_t active_count() const { return active_count_; }
  size_t closed_count() const { return size_ - active_count_; }
  // Streams that reached the closed state by END_STREAM in both directions,
  // over the table's life (resets remove records without closing them).
  uint64_t closed_normally() const { return closed_normally_; }

  // Calls visit(H2StreamState&) for every stream in table order. `visit` may
  // change a stream's fields and state but must not insert or remove.
  template <typename Visit>
  void for_each(Visit&& visit) {
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].id != 0) visit(slots_[i]);
  }
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].id != 0) visit(static_cast<const H2StreamState&>(slots_[i]));
  }

  // Removes every stream for which should_remove(const H2StreamState&) holds.
  template <typename Predicate>
  void remove_if(Predicate&& should_remove) {
    // A removal shifts later records of the same probe run back into the
    // freed slot, so the slot is examined again before moving on. A record
    // that wraps from the start of the array to its end has been examined
    // already, and the predicate answers the same the second time.
    for (size_t i = 0; i < capacity_;) {
      if (slots_[i].id != 0 && should_remove(static_cast<const H2StreamState&>(slots_[i]))) {
        remove_slot(i);
        continue;
      }
      ++i;
    }
  }

 private:
  size_t home_slot(uint32_t id) const;
  size_t find_slot(uint32_t id) const;  // capacity_ when absent
  bool grow();
  void remove_slot(size_t slot);

  H2StreamState* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0 before the first insert
  unsigned capacity_bits_ = 0;
  size_t size_ = 0;
  size_t active_count_ = 0;
  uint64_t closed_normally_ = 0;
};

}  // namespace wirl::h2
