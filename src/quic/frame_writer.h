// Writing the QUIC frames the library sends (RFC 9000 §19), one frame per
// call appended to a packet's frame payload, plus the capacity helpers the
// senders use to fit CRYPTO and STREAM data into a packet budget.
//
// Every writer is all-or-nothing: on error nothing is appended. Errors:
// TooLarge for an integer above 2^62 - 1 or a connection ID above 20 bytes,
// OutOfMemory, and EncodingError for arguments the frame cannot carry at all
// (noted per writer; callers never pass them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/frame.h"

namespace wirl::quic {

// `count` PADDING bytes (zeros).
[[nodiscard]] Error append_padding(ByteBuffer& out, size_t count);
[[nodiscard]] Error append_ping_frame(ByteBuffer& out);

// An ACK frame for `ranges` (type 0x03 with `ecn` counts when given, else
// 0x02), newest (highest) first: Largest Acknowledged = the first range's largest, ACK Delay
// = `ack_delay`, then each further range as Gap = previous smallest - largest
// - 2 and Length = largest - smallest. EncodingError when `ranges` is empty, a
// range is inverted, or ranges are not descending with a gap of at least one
// packet number between them.
[[nodiscard]] Error append_ack_frame(ByteBuffer& out, std::span<const AckRange> ranges, uint64_t ack_delay = 0,
                                    const EcnCounts* ecn = nullptr);

[[nodiscard]] Error append_reset_stream_frame(ByteBuffer& out, uint64_t stream_id, uint64_t application_error_code,
                                              uint64_t final_size);
[[nodiscard]] Error append_stop_sending_frame(ByteBuffer& out, uint64_t stream_id, uint64_t application_error_code);
[[nodiscard]] Error append_crypto_frame(ByteBuffer& out, uint64_t offset, std::span<const uint8_t> data);
// EncodingError for an empty token (RFC 9000 §19.7).
[[nodiscard]] Error append_new_token_frame(ByteBuffer& out, std::span<const uint8_t> token);

// A STREAM frame with the LEN bit always set, the OFF bit only when `offset`
// is not 0, and FIN when `fin`.
[[nodiscard]] Error append_stream_frame(ByteBuffer& out, uint64_t stream_id, uint64_t offset,
                                        std::span<const uint8_t> data, bool fin);

[[nodiscard]] Error append_max_data_frame(ByteBuffer& out, uint64_t maximum_data);
[[nodiscard]] Error append_max_stream_data_frame(ByteBuffer& out, uint64_t stream_id, uint64_t maximum_stream_data);
[[nodiscard]] Error append_max_streams_frame(ByteBuffer& out, bool bidirectional, uint64_t maximum_streams);
[[nodiscard]] Error append_data_blocked_frame(ByteBuffer& out, uint64_t maximum_data);
[[nodiscard]] Error append_stream_data_blocked_frame(ByteBuffer& out, uint64_t stream_id,
                                                     uint64_t maximum_stream_data);
[[nodiscard]] Error append_streams_blocked_frame(ByteBuffer& out, bool bidirectional, uint64_t maximum_streams);

// EncodingError for an empty connection ID or Retire Prior To above the
// sequence number (RFC 9000 §19.15).
[[nodiscard]] Error append_new_connection_id_frame(ByteBuffer& out, uint64_t sequence_number,
                                                   uint64_t retire_prior_to, std::span<const uint8_t> connection_id,
                                                   std::span<const uint8_t, kStatelessResetTokenLength> reset_token);
[[nodiscard]] Error append_retire_connection_id_frame(ByteBuffer& out, uint64_t sequence_number);
[[nodiscard]] Error append_path_challenge_frame(ByteBuffer& out, std::span<const uint8_t, kPathDataLength> data);
[[nodiscard]] Error append_path_response_frame(ByteBuffer& out, std::span<const uint8_t, kPathDataLength> data);

// Type 0x1d (error code, reason) when `is_application`, else type 0x1c with a
// Frame Type field of 0.
[[nodiscard]] Error append_connection_close_frame(ByteBuffer& out, bool is_application, uint64_t error_code,
                                                  std::span<const uint8_t> reason);
[[nodiscard]] Error append_handshake_done_frame(ByteBuffer& out);

// The most data bytes, at most `available`, that one CRYPTO or STREAM frame
// (as the writers above lay it out) can carry within `budget` bytes of frame
// payload; 0 when not even an empty frame fits.
size_t crypto_frame_capacity(size_t budget, uint64_t offset, size_t available);
size_t stream_frame_capacity(size_t budget, uint64_t stream_id, uint64_t offset, size_t available);

}  // namespace wirl::quic
