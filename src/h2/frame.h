// HTTP/2 frame layout (RFC 9113 §4): the 9-byte frame header, the frame types,
// flags and error codes this engine knows, the parsed-frame view shared by the
// parser and the connection, and readers for the fixed-layout payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace wirl::h2 {

inline constexpr size_t kFrameHeaderSize = 9;
// Length is a 24-bit field (RFC 9113 §4.1).
inline constexpr uint32_t kMaxFramePayloadLength = 0xFFFFFF;
// The initial SETTINGS_MAX_FRAME_SIZE and the smallest value a peer may
// advertise (RFC 9113 §6.5.2); this engine receives and sends frames up to it.
inline constexpr uint32_t kDefaultMaxFrameSize = 16384;
// Stream identifiers are 31 bits; the top bit is reserved (RFC 9113 §4.1).
inline constexpr uint32_t kStreamIdMask = 0x7FFFFFFF;

// The client connection preface (RFC 9113 §3.4).
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Frame type codes (RFC 9113 §6). Values above Continuation are unknown types,
// which a receiver skips (RFC 9113 §4.1); they are still representable here.
enum class FrameType : uint8_t {
  Data = 0x0,
  Headers = 0x1,
  Priority = 0x2,
  RstStream = 0x3,
  Settings = 0x4,
  PushPromise = 0x5,
  Ping = 0x6,
  Goaway = 0x7,
  WindowUpdate = 0x8,
  Continuation = 0x9,
};

// Flag bits; the meaning of a bit depends on the frame type.
namespace frame_flags {
inline constexpr uint8_t kEndStream = 0x1;   // DATA, HEADERS
inline constexpr uint8_t kAck = 0x1;         // SETTINGS, PING
inline constexpr uint8_t kEndHeaders = 0x4;  // HEADERS, CONTINUATION
inline constexpr uint8_t kPadded = 0x8;      // DATA, HEADERS
inline constexpr uint8_t kPriority = 0x20;   // HEADERS
}  // namespace frame_flags

// Error codes carried by RST_STREAM and GOAWAY (RFC 9113 §7).
namespace error_codes {
inline constexpr uint32_t kNoError = 0x0;
inline constexpr uint32_t kProtocolError = 0x1;
inline constexpr uint32_t kInternalError = 0x2;
inline constexpr uint32_t kFlowControlError = 0x3;
inline constexpr uint32_t kSettingsTimeout = 0x4;
inline constexpr uint32_t kStreamClosed = 0x5;
inline constexpr uint32_t kFrameSizeError = 0x6;
inline constexpr uint32_t kRefusedStream = 0x7;
inline constexpr uint32_t kCancel = 0x8;
inline constexpr uint32_t kCompressionError = 0x9;
inline constexpr uint32_t kConnectError = 0xA;
inline constexpr uint32_t kEnhanceYourCalm = 0xB;
inline constexpr uint32_t kInadequateSecurity = 0xC;
inline constexpr uint32_t kHttp11Required = 0xD;
}  // namespace error_codes

struct FrameHeader {
  uint32_t length = 0;  // payload length, excluding the 9 header bytes
  FrameType type = FrameType::Data;
  uint8_t flags = 0;
  uint32_t stream_id = 0;  // reserved bit already cleared

  bool has_flag(uint8_t flag) const { return (flags & flag) != 0; }
};

// A received frame, as views into the buffer it was parsed from.
struct Frame {
  FrameHeader header;
  // The whole payload (header.length bytes, padding included). Flow control
  // counts this length.
  std::span<const uint8_t> payload;
  // What the frame carries once framing is removed: DATA bytes without the pad
  // length and padding; a HEADERS fragment without padding and priority; for
  // every other type the whole payload.
  std::span<const uint8_t> content;
};

inline uint32_t read_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Readers for the fixed-layout payloads. They assume the frame came from
// FrameParser, which has checked the payload length of each type.

// RST_STREAM (RFC 9113 §6.4).
inline uint32_t read_rst_stream_error_code(const Frame& frame) { return read_u32(frame.payload.data()); }

// PING (RFC 9113 §6.7): the 8 opaque bytes; the ACK flag is in the header.
inline std::span<const uint8_t, 8> read_ping_data(const Frame& frame) {
  return std::span<const uint8_t, 8>(frame.payload.data(), 8);
}

// GOAWAY (RFC 9113 §6.8). debug_data is a view into the frame's payload.
struct GoawayFields {
  uint32_t last_stream_id = 0;
  uint32_t error_code = 0;
  std::span<const uint8_t> debug_data;
};
inline GoawayFields read_goaway(const Frame& frame) {
  return {read_u32(frame.payload.data()) & kStreamIdMask, read_u32(frame.payload.data() + 4),
          frame.payload.subspan(8)};
}

// WINDOW_UPDATE (RFC 9113 §6.9): the 31-bit increment, reserved bit cleared.
// An increment of 0 is the caller's to judge (stream or connection error).
inline uint32_t read_window_update_increment(const Frame& frame) {
  return read_u32(frame.payload.data()) & kStreamIdMask;
}

}  // namespace wirl::h2
