// Open addressing with linear probing and backward-shift deletion: no
// tombstones, so lookups stay short however many streams come and go over a
// connection's life.
#include "h2/stream_table.h"

#include <new>
#include <utility>

namespace wirl::h2 {

namespace {
constexpr unsigned kInitialCapacityBits = 4;
}  // namespace

size_t StreamTable::home_slot(uint32_t id) const {
  // Fibonacci hashing: stream ids arrive in runs of consecutive odd (or even)
  // numbers, which the multiplication spreads over the whole table.
  return static_cast<size_t>((id * 2654435769u) >> (32 - capacity_bits_));
}

size_t StreamTable::find_slot(uint32_t id) const {
  if (capacity_ == 0 || id == 0) return capacity_;
  const size_t mask = capacity_ - 1;
  for (size_t slot = home_slot(id);; slot = (slot + 1) & mask) {
    if (slots_[slot].id == id) return slot;
    if (slots_[slot].id == 0) return capacity_;
  }
}

H2StreamState* StreamTable::find(uint32_t id) {
  const size_t slot = find_slot(id);
  return slot == capacity_ ? nullptr : &slots_[slot];
}

const H2StreamState* StreamTable::find(uint32_t id) const {
  const size_t slot = find_slot(id);
  return slot == capacity_ ? nullptr : &slots_[slot];
}

bool StreamTable::reserve_one() {
  // Keep the load at most one half so that probe runs stay short.
  if ((size_ + 1) * 2 <= capacity_) return true;
  return grow();
}

bool StreamTable::grow() {
  const unsigned bits = capacity_ == 0 ? kInitialCapacityBits : capacity_bits_ + 1;
  const size_t capacity = size_t{1} << bits;
  auto* slots = new (std::nothrow) H2StreamState[capacity];
  if (slots == nullptr) return false;
  H2StreamState* old_slots = slots_;
  const size_t old_capacity = capacity_;
  slots_ = slots;
  capacity_ = capacity;
  capacity_bits_ = bits;
  const size_t mask = capacity_ - 1;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old_slots[i].id == 0) continue;
    size_t slot = home_slot(old_slots[i].id);
    while (slots_[slot].id != 0) slot = (slot + 1) & mask;
    slots_[slot] = std::move(old_slots[i]);
  }
  delete[] old_slots;
  return true;
}

H2StreamState* StreamTable::insert(uint32_t id) {
  if (!reserve_one()) return nullptr;
  const size_t mask = capacity_ - 1;
  size_t slot = home_slot(id);
  while (slots_[slot].id != 0) slot = (slot + 1) & mask;
  H2StreamState& stream = slots_[slot];
  stream = H2StreamState{};
  stream.id = id;
  stream.state = StreamState::Open;
  ++size_;
  ++active_count_;
  return &stream;
}

void StreamTable::remove(uint32_t id) {
  const size_t slot = find_slot(id);
  if (slot != capacity_) remove_slot(slot);
}

void StreamTable::remove_slot(size_t slot) {
  if (slots_[slot].state != StreamState::Closed) --active_count_;
  --size_;
  const size_t mask = capacity_ - 1;
  size_t hole = slot;
  for (size_t next = (hole + 1) & mask; slots_[next].id != 0; next = (next + 1) & mask) {
    // A record may fill the hole only if its home slot does not lie
    // cyclically in (hole, next]; otherwise moving it would put it before
    // its home, where lookups would never find it.
    const size_t home = home_slot(slots_[next].id);
    const bool home_in_range = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (home_in_range) continue;
    slots_[hole] = std::move(slots_[next]);
    hole = next;
  }
  slots_[hole] = H2StreamState{};
}

void StreamTable::set_state(H2StreamState& stream, StreamState state) {
  const bool was_active = stream.state != StreamState::Closed;
  const bool is_active = state != StreamState::Closed;
  if (was_active && !is_active) {
    --active_count_;
    ++closed_normally_;
  }
  if (!was_active && is_active) ++active_count_;
  stream.state = state;
}

}  // namespace wirl::h2
