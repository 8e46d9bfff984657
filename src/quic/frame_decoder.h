// Decoding of QUIC frames (RFC 9000 §12.4, §19) from a decrypted packet
// payload, one frame per call. The decoder checks the syntax and the value
// ranges the wire format fixes; what a frame means for the connection, and
// whether the packet type may carry it (frame_admission.h), is decided by the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "quic/frame.h"

namespace wirl::quic {

struct DecodedFrame {
  Frame frame;
  size_t length = 0;  // bytes of the payload the frame occupies
};

// Decodes the frame at the start of `payload` (non-empty). The frame type may
// use any varint length. A PADDING frame takes the whole run of zero bytes
// that follows its type; a STREAM frame without the LEN bit takes the rest of
// the payload. Views in the frame point into `payload`.
// Errors:
// - Truncated: a field, or the data a length announces, runs past the end.
// - UnknownFrameType: a type this version does not define (0x1f and above).
// - FrameEncodingError: a CRYPTO or STREAM frame whose offset + length
//   reaches 2^62; an empty NEW_TOKEN token; a NEW_CONNECTION_ID whose Retire
//   Prior To exceeds its Sequence Number or whose ID length is not 1..20; a
//   MAX_STREAMS or STREAMS_BLOCKED count above 2^60.
Result<DecodedFrame> decode_frame(std::span<const uint8_t> payload);

}  // namespace wirl::quic
