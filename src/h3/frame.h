// HTTP/3 frames (RFC 9114 §7): the frame types, the frame header (type and
// length, both QUIC variable-length integers) and the writers of the frames
// this library sends. Payloads are parsed by the stream that carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"

namespace wirl::h3 {

inline constexpr uint64_t kFrameData = 0x0;
inline constexpr uint64_t kFrameHeaders = 0x1;
inline constexpr uint64_t kFrameCancelPush = 0x3;
inline constexpr uint64_t kFrameSettings = 0x4;
inline constexpr uint64_t kFramePushPromise = 0x5;
inline constexpr uint64_t kFrameGoaway = 0x7;
inline constexpr uint64_t kFrameMaxPushId = 0xd;

// Types HTTP/2 defined and HTTP/3 reserves (RFC 9114 §7.2.8): PRIORITY,
// PING, WINDOW_UPDATE, CONTINUATION. Receiving one is a connection error.
constexpr bool is_http2_only_frame(uint64_t type) { return type == 0x2 || type == 0x6 || type == 0x8 || type == 0x9; }

// Unidirectional stream types (RFC 9114 §6.2, RFC 9204 §4.2).
inline constexpr uint64_t kStreamControl = 0x0;
inline constexpr uint64_t kStreamPush = 0x1;
inline constexpr uint64_t kStreamQpackEncoder = 0x2;
inline constexpr uint64_t kStreamQpackDecoder = 0x3;

// Settings identifiers (RFC 9114 §7.2.4.1, RFC 9204 §5).
inline constexpr uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kSettingQpackBlockedStreams = 0x07;
// HTTP/2 settings with no HTTP/3 meaning; receiving one is an error.
constexpr bool is_http2_only_setting(uint64_t id) { return id >= 0x02 && id <= 0x05; }

struct FrameHeader {
  uint64_t type = 0;
  uint64_t length = 0;       // payload bytes
  size_t header_size = 0;    // bytes of the type and length fields
};

// The frame header at the start of `bytes`, or nullopt while it is
// incomplete. Never fails otherwise: any type and length are well formed.
std::optional<FrameHeader> parse_frame_header(std::span<const uint8_t> bytes);

// Appends a frame header. `length` and `type` must be at most kVarintMax.
[[nodiscard]] bool write_frame_header(ByteBuffer& out, uint64_t type, uint64_t length);
// Appends a frame whose payload is one variable-length integer (GOAWAY,
// MAX_PUSH_ID, CANCEL_PUSH).
[[nodiscard]] bool write_varint_frame(ByteBuffer& out, uint64_t type, uint64_t value);

struct Setting {
  uint64_t id;
  uint64_t value;
};
// Appends a SETTINGS frame with `settings` in order.
[[nodiscard]] bool write_settings_frame(ByteBuffer& out, std::span<const Setting> settings);

// Reads a payload made of exactly one variable-length integer.
enum class VarintPayload : uint8_t { Valid, Malformed, TrailingBytes };
VarintPayload read_varint_payload(std::span<const uint8_t> payload, uint64_t& value);

}  // namespace wirl::h3
