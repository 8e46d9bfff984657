// The admission table of frames per packet type (RFC 9000 §12.4 Table 3, with
// this library's reading of it for 0-RTT).
#include "quic/frame_admission.h"

#include <cstdint>

namespace wirl::quic {

namespace {

constexpr uint32_t bit(FrameKind kind) { return uint32_t{1} << static_cast<uint32_t>(kind); }
// An application CONNECTION_CLOSE (0x1d) is admitted separately from the
// transport one: it is only meaningful once the handshake has authenticated
// the application protocol, so only 1-RTT packets may carry it.
constexpr uint32_t kApplicationClose = uint32_t{1} << kFrameKindCount;
constexpr uint32_t kEveryFrame = (uint32_t{1} << (kFrameKindCount + 1)) - 1;

// Initial and Handshake packets carry only what the handshake needs.
constexpr uint32_t kInitialOrHandshake =
    bit(FrameKind::Padding) | bit(FrameKind::Ping) | bit(FrameKind::Ack) | bit(FrameKind::Crypto) |
    bit(FrameKind::ConnectionClose);

// 0-RTT packets may not carry what only makes sense after the handshake or
// as a reply to the server (ACK, CRYPTO, NEW_TOKEN, PATH_RESPONSE,
// HANDSHAKE_DONE), nor an application close.
constexpr uint32_t kZeroRtt =
    bit(FrameKind::Padding) | bit(FrameKind::Ping) | bit(FrameKind::ResetStream) | bit(FrameKind::StopSending) |
    bit(FrameKind::Stream) | bit(FrameKind::MaxData) | bit(FrameKind::MaxStreamData) | bit(FrameKind::MaxStreams) |
    bit(FrameKind::DataBlocked) | bit(FrameKind::StreamDataBlocked) | bit(FrameKind::StreamsBlocked) |
    bit(FrameKind::NewConnectionId) | bit(FrameKind::RetireConnectionId) | bit(FrameKind::PathChallenge) |
    bit(FrameKind::ConnectionClose);

constexpr uint32_t kOneRtt = kEveryFrame;

// RFC 9000 §13.2.1: every frame but ACK, PADDING and CONNECTION_CLOSE
// requires an acknowledgement.
constexpr uint32_t kNotAckEliciting =
    bit(FrameKind::Padding) | bit(FrameKind::Ack) | bit(FrameKind::ConnectionClose) | kApplicationClose;

uint32_t admitted_frames(PacketNumberSpace space, bool long_header) {
  if (!long_header) return kOneRtt;
  return space == PacketNumberSpace::Application ? kZeroRtt : kInitialOrHandshake;
}

}  // namespace

Result<bool> admit_frame(FrameKind kind, bool application_close, PacketNumberSpace space, bool long_header) {
  uint32_t frame_bit = (kind == FrameKind::ConnectionClose && application_close) ? kApplicationClose : bit(kind);
  if ((admitted_frames(space, long_header) & frame_bit) == 0) return Error::ProtocolViolation;
  return (kNotAckEliciting & frame_bit) == 0;
}

Result<bool> admit_frame(const Frame& frame, PacketNumberSpace space, bool long_header) {
  const auto* close = std::get_if<ConnectionCloseFrame>(&frame);
  return admit_frame(kind_of(frame), close != nullptr && close->is_application, space, long_header);
}

}  // namespace wirl::quic
