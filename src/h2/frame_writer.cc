// Serialisation of outgoing HTTP/2 frames into the connection's output buffer.
#include "h2/frame_writer.h"

#include <algorithm>
#include <cstring>

namespace wirl::h2 {

namespace {

// Stores the value most significant byte first whatever the host's byte order, mirroring read_u32:
// 0x00010203 becomes 00 01 02 03. Needs four writable bytes at `out`.
void put_u32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Writes a frame header at `out`; the caller has checked the length.
void put_frame_header(uint8_t* out, uint32_t length, FrameType type, uint8_t flags, uint32_t stream_id) {
  // Only the low 24 bits are stored: 16384 (0x4000) becomes 00 40 00. A longer length would lose
  // its top byte, and the peer would look for the next frame header in the wrong place.
  out[0] = static_cast<uint8_t>(length >> 16);
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length);
  out[3] = static_cast<uint8_t>(type);
  out[4] = flags;
  put_u32(out + 5, stream_id & kStreamIdMask);
}

}  // namespace

Error write_frame(ByteBuffer& out, FrameType type, uint8_t flags, uint32_t stream_id,
                  std::span<const uint8_t> payload) {
  if (payload.size() > kMaxFramePayloadLength) return Error::LocalProtocol;
  // Header and payload are claimed in one call, so running out of memory cannot leave a header
  // without its payload.
  uint8_t* frame = out.extend(kFrameHeaderSize + payload.size());
  if (frame == nullptr) return Error::OutOfMemory;
  put_frame_header(frame, static_cast<uint32_t>(payload.size()), type, flags, stream_id);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(frame + kFrameHeaderSize, payload.data(), payload.size());
  return Error::None;
}

// The length announced here is a promise: unless exactly that many bytes follow before the next
// frame, the peer reads later frame headers as DATA or payload bytes as a header.
Error write_data_frame_header(ByteBuffer& out, uint8_t flags, uint32_t stream_id, size_t length) {
  if (length > kMaxFramePayloadLength) return Error::LocalProtocol;
  uint8_t* header = out.extend(kFrameHeaderSize);
  if (header == nullptr) return Error::OutOfMemory;
  put_frame_header(header, static_cast<uint32_t>(length), FrameType::Data, flags, stream_id);
  return Error::None;
}

Error write_client_preface(ByteBuffer& out) {
  return out.append(kClientPreface.data(), kClientPreface.size()) ? Error::None : Error::OutOfMemory;
}

Error write_settings(ByteBuffer& out, std::span<const SettingsEntry> entries) {
  const size_t length = entries.size() * kSettingsEntrySize;
  if (length > kMaxFramePayloadLength) return Error::LocalProtocol;
  uint8_t* frame = out.extend(kFrameHeaderSize + length);
  if (frame == nullptr) return Error::OutOfMemory;
  put_frame_header(frame, static_cast<uint32_t>(length), FrameType::Settings, 0, 0);
  uint8_t* entry = frame + kFrameHeaderSize;
  for (const SettingsEntry& setting : entries) {
    // Entries are encoded straight into the space just claimed, so no temporary payload is needed.
    // With no entries the loop is skipped and a bare header, a valid empty SETTINGS, goes out.
    write_settings_entry(entry, setting);
    entry += kSettingsEntrySize;
  }
  return Error::None;
}

Error write_settings_ack(ByteBuffer& out) { return write_frame(out, FrameType::Settings, frame_flags::kAck, 0, {}); }

Error write_ping_ack(ByteBuffer& out, std::span<const uint8_t, 8> opaque_data) {
  return write_frame(out, FrameType::Ping, frame_flags::kAck, 0, opaque_data);
}

Error write_window_update(ByteBuffer& out, uint32_t stream_id, uint32_t increment) {
  uint8_t payload[4];
  // The top bit is dropped, not refused: 0x80000005 goes out as 5.
  put_u32(payload, increment & kStreamIdMask);
  return write_frame(out, FrameType::WindowUpdate, 0, stream_id, payload);
}

Error write_goaway(ByteBuffer& out, uint32_t last_stream_id, uint32_t error_code) {
  uint8_t payload[8];
  // Same layout that read_goaway expects: stream identifier at offset 0, error code at offset 4.
  put_u32(payload, last_stream_id & kStreamIdMask);
  put_u32(payload + 4, error_code);
  return write_frame(out, FrameType::Goaway, 0, 0, payload);
}

Error write_rst_stream(ByteBuffer& out, uint32_t stream_id, uint32_t error_code) {
  uint8_t payload[4];
  put_u32(payload, error_code);
  return write_frame(out, FrameType::RstStream, 0, stream_id, payload);
}

Error write_header_block(ByteBuffer& out, uint32_t stream_id, std::span<const uint8_t> block, bool end_stream,
                         uint32_t max_frame_size) {
  // The lower bound of 1 keeps the division below from dividing by zero and makes each pass of the
  // loop advance.
  const size_t fragment_limit = std::max<uint32_t>(std::min(max_frame_size, kMaxFramePayloadLength), 1);
  // Reserve the whole output at once so that a failure leaves nothing behind.
  const size_t frame_count = block.empty() ? 1 : (block.size() + fragment_limit - 1) / fragment_limit;
  // A 40000-byte block with a limit of 16384 needs 3 frames (16384, 16384 and 7232 bytes), so 27 +
  // 40000 bytes are reserved.
  if (!out.reserve_more(frame_count * kFrameHeaderSize + block.size())) return Error::OutOfMemory;

  FrameType type = FrameType::Headers;
  uint8_t flags = end_stream ? frame_flags::kEndStream : 0;
  size_t offset = 0;
  // The body runs before the test so that an empty block still yields one HEADERS frame with
  // END_HEADERS, matching the frame count of 1 above.
  do {
    const size_t fragment_length = std::min(fragment_limit, block.size() - offset);
    const bool last = offset + fragment_length == block.size();
    const Error error = write_frame(out, type, last ? flags | frame_flags::kEndHeaders : flags, stream_id,
                                    block.subspan(offset, fragment_length));
    if (error != Error::None) return error;  // cannot happen after the reservation
    offset += fragment_length;
    type = FrameType::Continuation;
    flags = 0;
  } while (offset < block.size());
  return Error::None;
}

}  // namespace wirl::h2
