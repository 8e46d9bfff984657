// The packets sent in one packet number space and not yet acknowledged or
// declared lost (RFC 9002 §A.1): number, send time, size, whether it was
// ack-eliciting and in flight, and what it carried.
//
// Records live in a ring in packet-number order, so an ACK range finds its
// records by binary search and the oldest records leave from the front.
// Records removed from the middle stay as tombstones until they reach the
// front. The ring grows by doubling up to kMaxSentPackets; past that, packets
// that carried nothing to deliver (ACK-only and close packets, which the
// peer never has a reason to acknowledge) are dropped to make room, so a
// long one-way transfer cannot grow it. In-flight packets are bounded by the
// congestion window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/error.h"
#include "quic/sent_frame.h"
#include "quic/time.h"

namespace wirl::quic {

struct SentPacket {
  uint64_t packet_number = 0;
  Time time_sent = 0;
  uint32_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool removed = false;  // tombstone: acknowledged or lost
  bool ecn_marked = false;  // sent in a datagram the caller was asked to mark ECT(0)
  bool untimed = false;     // sent before the caller's clock was known: no RTT sample
  bool probed = false;      // a probe already sent what it carried again
  SentFrame frame;
};

inline constexpr size_t kMaxSentPackets = 8192;

class SentPackets {
 public:
  SentPackets() = default;
  SentPackets(const SentPackets&) = delete;
  SentPackets& operator=(const SentPackets&) = delete;
  ~SentPackets() { std::free(ring_); }

  // Appends a record; packet numbers must increase. OutOfMemory when the
  // ring cannot grow, or is full of in-flight packets.
  [[nodiscard]] Error add(const SentPacket& packet);

  // Removes every live record numbered within [smallest, largest] and calls
  // `on_removed(const SentPacket&)` for each, oldest first.
  template <typename Fn>
  void remove_range(uint64_t smallest, uint64_t largest, Fn&& on_removed) {
    for (size_t i = lower_bound(smallest); i < count_; ++i) {
      SentPacket& packet = at(i);
      if (packet.packet_number > largest) break;
      if (packet.removed) continue;
      packet.removed = true;
      --live_;
      on_removed(static_cast<const SentPacket&>(packet));
    }
    pop_removed_front();
  }

  // Calls `fn(SentPacket&)` for each live record, oldest first; `fn` returns
  // true to remove the record.
  template <typename Fn>
  void remove_if(Fn&& fn) {
    for (size_t i = 0; i < count_; ++i) {
      SentPacket& packet = at(i);
      if (packet.removed) continue;
      if (fn(packet)) {
        packet.removed = true;
        --live_;
      }
    }
    pop_removed_front();
  }

  // Drops every record.
  void clear() { head_ = count_ = live_ = 0; }
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

 private:
  SentPacket& at(size_t index) { return ring_[(head_ + index) & (capacity_ - 1)]; }
  size_t lower_bound(uint64_t packet_number);
  void pop_removed_front();
  // Removes tombstones and records that carry nothing to deliver.
  void compact();
  bool grow();

  SentPacket* ring_ = nullptr;
  size_t capacity_ = 0;  // a power of two
  size_t head_ = 0;
  size_t count_ = 0;  // records in the ring, tombstones included
  size_t live_ = 0;
};

}  // namespace wirl::quic
