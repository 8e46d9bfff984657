// How the parts of a connection that produce frames (streams, flow control,
// connection IDs) hand them to the packet builder: one packet at a time,
// frames written straight into the outgoing datagram buffer, then sealed and
// queued with the record of what the packet carried. Most frames travel in a
// packet of their own, so a producer typically begins a packet, appends one
// frame, and finishes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/sent_frame.h"

namespace wirl::quic {

class PacketSink {
 public:
  // Starts an application-space packet (1-RTT, or 0-RTT before 1-RTT keys).
  // On success `payload` is the buffer the frames are appended to and
  // `budget` how many frame bytes the packet may carry. Errors: those of
  // sending (AmplificationLimited when the outgoing queue is full or the
  // congestion window leaves no room, the stored fatal error,
  // ProtocolViolation once closed, OutOfMemory).
  [[nodiscard]] virtual Error begin_packet(ByteBuffer*& payload, size_t& budget) = 0;
  // Seals and queues the packet begun last: pads the frames to `min_payload`
  // bytes, records `frame` for acknowledgement and loss. Errors:
  // AmplificationLimited (nothing is queued), OutOfMemory.
  [[nodiscard]] virtual Error finish_packet(const SentFrame& frame, bool ack_eliciting, size_t min_payload) = 0;
  // Drops the packet begun last.
  virtual void abandon_packet() = 0;
  // Bytes the congestion controller lets leave now: the congestion window
  // minus the bytes in flight (RFC 9002 §7), 0 when none.
  virtual uint64_t congestion_room() const = 0;

 protected:
  ~PacketSink() = default;
};

}  // namespace wirl::quic
