// Received packet numbers as acknowledgement ranges. Ranges are kept sorted
// newest first, the order in which an ACK frame lists them, so writing an
// ACK is a straight walk and a new packet (normally the newest) is placed
// after looking at the first range or two.
#include "quic/received_packets.h"

#include <algorithm>

#include "quic/frame_writer.h"

namespace wirl::quic {

bool ReceivedPackets::contains(uint64_t packet_number) const {
  if (packet_number < floor_) return true;
  for (size_t i = 0; i < count_; ++i) {
    if (packet_number > ranges_[i].largest) return false;
    if (packet_number >= ranges_[i].smallest) return true;
  }
  return false;
}

void ReceivedPackets::record(uint64_t packet_number, Time now) {
  if (!largest_ || packet_number > *largest_) {
    largest_ = packet_number;
    largest_time_ = now;
  }
  size_t i = 0;
  for (; i < count_; ++i) {
    AckRange& range = ranges_[i];
    if (packet_number > range.largest + 1) break;  // a new range before this one
    if (packet_number == range.largest + 1) {
      range.largest = packet_number;
      // The range now touches the newer one: merge them.
      if (i > 0 && ranges_[i - 1].smallest == packet_number + 1) {
        ranges_[i - 1].smallest = range.smallest;
        std::copy(ranges_.begin() + i + 1, ranges_.begin() + count_, ranges_.begin() + i);
        --count_;
      }
      return;
    }
    if (packet_number >= range.smallest) return;  // already held
    if (packet_number + 1 == range.smallest) {
      range.smallest = packet_number;
      if (i + 1 < count_ && ranges_[i + 1].largest + 1 == packet_number) {
        range.smallest = ranges_[i + 1].smallest;
        std::copy(ranges_.begin() + i + 2, ranges_.begin() + count_, ranges_.begin() + i + 1);
        --count_;
      }
      return;
    }
  }
  // Older than every range while the list is full: the floor covers it.
  if (i == kMaxAckRanges) return;
  insert(i, packet_number);
}

void ReceivedPackets::insert(size_t index, uint64_t packet_number) {
  if (count_ == kMaxAckRanges) --count_;  // forget the oldest range
  std::copy_backward(ranges_.begin() + index, ranges_.begin() + count_, ranges_.begin() + count_ + 1);
  ranges_[index] = AckRange{packet_number, packet_number};
  ++count_;
  if (count_ == kMaxAckRanges) floor_ = std::max(floor_, ranges_[count_ - 1].smallest);
}

Error ReceivedPackets::append_ack_frame(ByteBuffer& out, const EcnCounts* ecn) const {
  return quic::append_ack_frame(out, ranges(), 0, ecn);
}

}  // namespace wirl::quic
