// Which frames each packet type may carry, and which make a packet
// ack-eliciting (RFC 9000 §12.4, §12.5, Table 3).
#pragma once

#include "common/error.h"
#include "quic/frame.h"
#include "quic/packet_number.h"

namespace wirl::quic {

// Admits a frame of `kind` found in a packet of `space`; `long_header`
// distinguishes 0-RTT (long) from 1-RTT (short) in the application space, and
// `application_close` marks a CONNECTION_CLOSE of type 0x1d. Returns whether
// the frame makes its packet ack-eliciting, or ProtocolViolation when the
// packet type may not carry it.
Result<bool> admit_frame(FrameKind kind, bool application_close, PacketNumberSpace space, bool long_header);

// The same for a decoded frame.
Result<bool> admit_frame(const Frame& frame, PacketNumberSpace space, bool long_header);

}  // namespace wirl::quic
