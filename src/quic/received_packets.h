// The packet numbers received in one packet number space, kept as the
// acknowledgement ranges the next ACK frame reports (RFC 9000 §13.2).
//
// At most kMaxAckRanges disjoint ranges are held, newest (highest) first.
// When a new range is needed while the list is full, the oldest range is
// forgotten, and a floor rises to the bottom of the oldest range still held:
// every packet number below the floor counts as already received, so an old
// duplicate can never be processed twice even after its range was dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/frame.h"
#include "quic/time.h"

namespace wirl::quic {

inline constexpr size_t kMaxAckRanges = 32;

class ReceivedPackets {
 public:
  // Whether `packet_number` was already received (or lies below the floor).
  bool contains(uint64_t packet_number) const;

  // Records a packet number that was not yet received, received at `now`.
  // A number older than every held range while the list is full is not
  // recorded (the floor already covers it).
  void record(uint64_t packet_number, Time now);

  std::optional<uint64_t> largest() const { return largest_; }
  Time largest_received_time() const { return largest_time_; }

  // Newest first; empty before the first packet.
  std::span<const AckRange> ranges() const { return {ranges_.data(), count_}; }

  // Appends an ACK frame (ACK Delay 0) for the held ranges, with the ECN
  // counts when given (type 0x03). EncodingError when nothing was
  // received; OutOfMemory.
  [[nodiscard]] Error append_ack_frame(ByteBuffer& out, const EcnCounts* ecn = nullptr) const;

  // Set when an ack-eliciting packet arrives, cleared when an ACK is sent.
  bool ack_needed = false;

 private:
  void insert(size_t index, uint64_t packet_number);

  std::array<AckRange, kMaxAckRanges> ranges_{};
  size_t count_ = 0;
  uint64_t floor_ = 0;
  std::optional<uint64_t> largest_;
  Time largest_time_ = 0;
};

}  // namespace wirl::quic
