// The HTTP/2 receive-side framing rules: preface recognition, frame splitting,
// per-type length and stream-identifier checks, header-block continuity, and
// padding removal.
#include "h2/frame_parser.h"

#include <algorithm>
#include <cstring>

namespace wirl::h2 {

namespace {

constexpr size_t kPriorityFieldsSize = 5;  // stream dependency (4) + weight (1)

// Lengths fixed by the layout of each type (RFC 9113 §6); a mismatch is a
// FRAME_SIZE_ERROR. Types not listed have variable payloads.
bool has_valid_length(const FrameHeader& header) {
  switch (header.type) {
    case FrameType::Priority:
      return header.length == 5;
    case FrameType::RstStream:
    case FrameType::WindowUpdate:
      return header.length == 4;
    case FrameType::Settings:
      return header.has_flag(frame_flags::kAck) ? header.length == 0 : header.length % 6 == 0;
    case FrameType::Ping:
      return header.length == 8;
    case FrameType::Goaway:
      return header.length >= 8;
    default:
      return true;
  }
}

// Whether the type may (or must) address stream 0 (RFC 9113 §6).
bool has_valid_stream_id(const FrameHeader& header) {
  switch (header.type) {
    case FrameType::Data:
    case FrameType::Headers:
    case FrameType::RstStream:
    case FrameType::Continuation:
      return header.stream_id != 0;
    case FrameType::Settings:
    case FrameType::Ping:
    case FrameType::Goaway:
      return header.stream_id == 0;
    default:
      // WINDOW_UPDATE addresses the connection on 0 and a stream otherwise;
      // PRIORITY is ignored whatever its stream; unknown types are skipped.
      return true;
  }
}

}  // namespace

FrameHeader read_frame_header(const uint8_t* bytes) {
  FrameHeader header;
  header.length = (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | uint32_t{bytes[2]};
  header.type = static_cast<FrameType>(bytes[3]);
  header.flags = bytes[4];
  header.stream_id = read_u32(bytes + 5) & kStreamIdMask;
  return header;
}

FrameParser::FrameParser(bool is_server, uint32_t max_frame_size)
    : max_frame_size_(max_frame_size),
      preface_state_(is_server ? PrefaceState::AwaitingClientPreface : PrefaceState::AwaitingSettings) {}

Result<ParseStep> FrameParser::next_preface(std::span<const uint8_t> input) {
  // Compare what has arrived so far, so that a client speaking HTTP/1.1 (or
  // anything else) is refused at its first differing byte rather than after
  // 24 bytes that may never come.
  const size_t available = std::min(input.size(), kClientPreface.size());
  if (available == 0) return ParseStep{};
  if (std::memcmp(input.data(), kClientPreface.data(), available) != 0) return Error::ProtocolViolation;
  if (available < kClientPreface.size()) return ParseStep{};
  preface_state_ = PrefaceState::AwaitingSettings;
  ParseStep step;
  step.status = ParseStatus::ClientPreface;
  step.size = kClientPreface.size();
  return step;
}

Result<ParseStep> FrameParser::next(std::span<const uint8_t> input) {
  if (preface_state_ == PrefaceState::AwaitingClientPreface) return next_preface(input);
  if (input.size() < kFrameHeaderSize) return ParseStep{};

  const FrameHeader header = read_frame_header(input.data());
  // Refuse an oversized frame before its payload arrives, so that a peer
  // cannot make us buffer it (RFC 9113 §4.2).
  if (header.length > max_frame_size_) return Error::FrameSizeError;
  if (input.size() - kFrameHeaderSize < header.length) return ParseStep{};

  if (Error error = check_frame(header); error != Error::None) return error;

  ParseStep step;
  step.status = ParseStatus::Frame;
  step.size = kFrameHeaderSize + header.length;
  step.frame.header = header;
  step.frame.payload = input.subspan(kFrameHeaderSize, header.length);
  step.frame.content = step.frame.payload;
  if (Error error = strip_padding_and_priority(step.frame); error != Error::None) return error;

  advance_state(header);
  return step;
}

Error FrameParser::check_frame(const FrameHeader& header) const {
  if (!has_valid_length(header)) return Error::FrameSizeError;

  // RFC 9113 §3.4: the first frame from the peer must be SETTINGS (an ACK
  // included, which is then simply out of order but harmless).
  if (preface_state_ == PrefaceState::AwaitingSettings && header.type != FrameType::Settings)
    return Error::ProtocolViolation;

  // RFC 9113 §6.10: a header block must not be interleaved with any other
  // frame, of any type or stream.
  if (header_block_open()) {
    if (header.type != FrameType::Continuation || header.stream_id != header_block_stream_id_)
      return Error::ProtocolViolation;
  } else if (header.type == FrameType::Continuation) {
    return Error::ProtocolViolation;
  }

  // This endpoint never enables push, so a PUSH_PROMISE is never legitimate
  // (RFC 9113 §8.4).
  if (header.type == FrameType::PushPromise) return Error::ProtocolViolation;

  if (!has_valid_stream_id(header)) return Error::ProtocolViolation;
  return Error::None;
}

Error FrameParser::strip_padding_and_priority(Frame& frame) const {
  const FrameHeader& header = frame.header;
  if (header.type != FrameType::Data && header.type != FrameType::Headers) return Error::None;

  if (header.has_flag(frame_flags::kPadded)) {
    // RFC 9113 §6.1: the pad length byte itself must be present, and padding
    // must leave room for it.
    if (frame.content.empty()) return Error::FrameSizeError;
    const size_t pad_length = frame.content[0];
    if (pad_length >= frame.content.size()) return Error::ProtocolViolation;
    frame.content = frame.content.subspan(1, frame.content.size() - 1 - pad_length);
  }
  if (header.type == FrameType::Headers && header.has_flag(frame_flags::kPriority)) {
    // The deprecated priority fields (RFC 9113 §6.2) are skipped unread.
    if (frame.content.size() < kPriorityFieldsSize) return Error::FrameSizeError;
    frame.content = frame.content.subspan(kPriorityFieldsSize);
  }
  return Error::None;
}

void FrameParser::advance_state(const FrameHeader& header) {
  if (preface_state_ == PrefaceState::AwaitingSettings) preface_state_ = PrefaceState::Open;
  const bool ends_block = header.has_flag(frame_flags::kEndHeaders);
  if (header.type == FrameType::Headers && !ends_block) header_block_stream_id_ = header.stream_id;
  if (header.type == FrameType::Continuation && ends_block) header_block_stream_id_ = 0;
}

}  // namespace wirl::h2
