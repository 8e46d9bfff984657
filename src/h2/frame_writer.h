// Appends HTTP/2 frames to a connection's outgoing bytes: the generic frame
// writer, the builders of the control frames this engine sends, and the
// splitting of an encoded header block into HEADERS and CONTINUATION frames.
//
// Every function either appends its whole output or, on failure, leaves `out`
// as it was. Callers are trusted to pass valid stream identifiers and flags;
// only what would corrupt the framing itself is refused.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "h2/frame.h"
#include "h2/settings.h"

namespace wirl::h2 {

// Appends one frame: the 9-byte header (stream identifier masked to 31 bits,
// reserved bit 0) and the payload. Errors: LocalProtocol if the payload is
// longer than 2^24 - 1 bytes; OutOfMemory.
Error write_frame(ByteBuffer& out, FrameType type, uint8_t flags, uint32_t stream_id,
                  std::span<const uint8_t> payload);

// Appends only the 9-byte header of a DATA frame whose `length` payload
// bytes the caller queues right after it (by reference). Errors:
// LocalProtocol if `length` does not fit the 24-bit field; OutOfMemory.
Error write_data_frame_header(ByteBuffer& out, uint8_t flags, uint32_t stream_id, size_t length);

// Appends the 24-byte client connection preface (RFC 9113 §3.4). OutOfMemory.
Error write_client_preface(ByteBuffer& out);

// SETTINGS on stream 0 carrying `entries` in order. LocalProtocol if they do
// not fit one frame; OutOfMemory.
Error write_settings(ByteBuffer& out, std::span<const SettingsEntry> entries);

// SETTINGS with ACK and an empty payload. OutOfMemory.
Error write_settings_ack(ByteBuffer& out);

// PING with ACK echoing the 8 opaque bytes of the PING being answered. OutOfMemory.
Error write_ping_ack(ByteBuffer& out, std::span<const uint8_t, 8> opaque_data);

// WINDOW_UPDATE for `stream_id` (0: the connection); the increment is masked
// to 31 bits. OutOfMemory.
Error write_window_update(ByteBuffer& out, uint32_t stream_id, uint32_t increment);

// GOAWAY on stream 0 with `last_stream_id` masked to 31 bits and no debug
// data. OutOfMemory.
Error write_goaway(ByteBuffer& out, uint32_t last_stream_id, uint32_t error_code);

// RST_STREAM for `stream_id`. OutOfMemory.
Error write_rst_stream(ByteBuffer& out, uint32_t stream_id, uint32_t error_code);

// Writes an encoded header block as one HEADERS frame followed by as many
// CONTINUATION frames as needed, each payload at most `max_frame_size` bytes
// (taken as 1 if smaller). END_HEADERS goes on the last frame only;
// END_STREAM, when requested, on the HEADERS frame only (RFC 9113 §8.1).
// Padding and priority are never sent. OutOfMemory.
Error write_header_block(ByteBuffer& out, uint32_t stream_id, std::span<const uint8_t> block, bool end_stream,
                         uint32_t max_frame_size = kDefaultMaxFrameSize);

}  // namespace wirl::h2
