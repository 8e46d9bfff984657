// The sent-packet ring of one packet number space.
#include "quic/sent_packets.h"

#include <algorithm>

namespace wirl::quic {

namespace {
// A power of two, because at() wraps indices by masking with capacity_ - 1. Nine doublings take 16
// to exactly 8192, so the equality test against kMaxSentPackets in add() is reached.
constexpr size_t kInitialSentCapacity = 16;
}

Error SentPackets::add(const SentPacket& packet) {
  if (count_ == capacity_) {
    if (capacity_ == kMaxSentPackets) {
      compact();
      if (count_ == capacity_) return Error::OutOfMemory;
    } else if (!grow()) {
      return Error::OutOfMemory;
    }
  }
  at(count_) = packet;
  at(count_).removed = false;
  ++count_;
  ++live_;
  return Error::None;
}

// Tombstones keep their packet numbers, so the ring stays sorted and the search can land on one;
// remove_range() skips it.
size_t SentPackets::lower_bound(uint64_t packet_number) {
  size_t low = 0;
  size_t high = count_;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (at(middle).packet_number < packet_number) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

void SentPackets::pop_removed_front() {
  while (count_ > 0 && at(0).removed) {
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
  }
  if (count_ == 0) head_ = 0;
}

void SentPackets::compact() {
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    SentPacket& packet = at(i);
    if (packet.removed) continue;
    if (!packet.in_flight && packet.frame.kind == SentFrameKind::None) {
      // Tombstones left live_ when they were marked, so only a record dropped while still live is
      // subtracted here.
      --live_;
      continue;
    }
    if (kept != i) at(kept) = packet;
    ++kept;
  }
  count_ = kept;
}

bool SentPackets::grow() {
  size_t capacity = capacity_ == 0 ? kInitialSentCapacity : capacity_ * 2;
  auto* ring = static_cast<SentPacket*>(std::malloc(capacity * sizeof(SentPacket)));
  if (ring == nullptr) return false;
  // Unwraps the ring so the oldest record lands at index 0. This must precede the updates below,
  // since at() still needs the old ring, capacity and head.
  for (size_t i = 0; i < count_; ++i) ring[i] = at(i);
  std::free(ring_);
  ring_ = ring;
  capacity_ = capacity;
  head_ = 0;
  return true;
}

}  // namespace wirl::quic
