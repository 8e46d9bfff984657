// QUIC version 1 frames (RFC 9000 §19) as decoded records. A Frame is a
// tagged record whose alternative index is its FrameKind; byte fields are
// views into the decrypted payload the frame was decoded from and live as
// long as that payload buffer is left untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "common/error.h"
#include "quic/connection_id.h"

namespace wirl::quic {

// Frame kinds, numbered as the admission table in frame_admission.cc uses them.
enum class FrameKind : uint8_t {
  Padding = 0,
  Ping = 1,
  Ack = 2,
  ResetStream = 3,
  StopSending = 4,
  Crypto = 5,
  NewToken = 6,
  Stream = 7,
  MaxData = 8,
  MaxStreamData = 9,
  MaxStreams = 10,
  DataBlocked = 11,
  StreamDataBlocked = 12,
  StreamsBlocked = 13,
  NewConnectionId = 14,
  RetireConnectionId = 15,
  PathChallenge = 16,
  PathResponse = 17,
  ConnectionClose = 18,
  HandshakeDone = 19,
};
inline constexpr size_t kFrameKindCount = 20;

inline constexpr size_t kPathDataLength = 8;

struct PaddingFrame {
  size_t length = 0;  // the run of 0x00 bytes, the type byte included
};

struct PingFrame {};

// ECN counts of an ACK frame of type 0x03 (RFC 9000 §19.3.2).
struct EcnCounts {
  uint64_t ect0 = 0;
  uint64_t ect1 = 0;
  uint64_t ecn_ce = 0;
};

// An acknowledged range [smallest, largest] of packet numbers.
struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;
};

struct AckFrame {
  uint64_t largest_acknowledged = 0;
  uint64_t ack_delay = 0;  // still scaled by the peer's ack_delay_exponent
  uint64_t range_count = 0;  // ranges after the first
  uint64_t first_range = 0;
  // The range_count (Gap, ACK Range Length) pairs, still encoded; their
  // syntax was checked by the decoder. Walk them with AckRangeReader.
  std::span<const uint8_t> encoded_ranges;
  std::optional<EcnCounts> ecn;  // type 0x03 only
};

// Walks the ranges of an ACK frame from the largest down, turning the
// relative encoding into absolute packet numbers (RFC 9000 §19.3.1).
class AckRangeReader {
 public:
  explicit AckRangeReader(const AckFrame& frame) : frame_(frame), encoded_(frame.encoded_ranges) {}
  // The reader copies the frame's numbers; the encoded ranges stay a view
  // into the payload.

  // The next range, newest first; nullopt after the last. FrameEncodingError
  // (RFC 9000 §19.3.1) when a range would reach below packet number 0 (First ACK Range above
  // Largest Acknowledged, or a Gap or Range Length too large).
  Result<std::optional<AckRange>> next();

 private:
  AckFrame frame_;
  std::span<const uint8_t> encoded_;
  uint64_t ranges_read_ = 0;
  uint64_t previous_smallest_ = 0;
};

struct ResetStreamFrame {
  uint64_t stream_id = 0;
  uint64_t application_error_code = 0;
  uint64_t final_size = 0;
};

struct StopSendingFrame {
  uint64_t stream_id = 0;
  uint64_t application_error_code = 0;
};

struct CryptoFrame {
  uint64_t offset = 0;
  std::span<const uint8_t> data;
};

struct NewTokenFrame {
  std::span<const uint8_t> token;  // never empty
};

struct StreamFrame {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  std::span<const uint8_t> data;
  bool fin = false;
};

struct MaxDataFrame {
  uint64_t maximum_data = 0;
};

struct MaxStreamDataFrame {
  uint64_t stream_id = 0;
  uint64_t maximum_stream_data = 0;
};

struct MaxStreamsFrame {
  bool bidirectional = true;  // type 0x12; false for 0x13
  uint64_t maximum_streams = 0;
};

struct DataBlockedFrame {
  uint64_t maximum_data = 0;
};

struct StreamDataBlockedFrame {
  uint64_t stream_id = 0;
  uint64_t maximum_stream_data = 0;
};

struct StreamsBlockedFrame {
  bool bidirectional = true;  // type 0x16; false for 0x17
  uint64_t maximum_streams = 0;
};

struct NewConnectionIdFrame {
  uint64_t sequence_number = 0;
  uint64_t retire_prior_to = 0;
  std::span<const uint8_t> connection_id;  // 1..20 bytes
  std::span<const uint8_t> stateless_reset_token;  // 16 bytes
};

struct RetireConnectionIdFrame {
  uint64_t sequence_number = 0;
};

struct PathChallengeFrame {
  std::span<const uint8_t> data;  // 8 bytes
};

struct PathResponseFrame {
  std::span<const uint8_t> data;  // 8 bytes
};

struct ConnectionCloseFrame {
  bool is_application = false;  // type 0x1d
  uint64_t error_code = 0;
  uint64_t frame_type = 0;  // the offending frame type; 0x1c only
  std::span<const uint8_t> reason;
};

struct HandshakeDoneFrame {};

// Alternatives in FrameKind order, so that index() is the kind.
using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIdFrame,
                           RetireConnectionIdFrame, PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame,
                           HandshakeDoneFrame>;
static_assert(std::variant_size_v<Frame> == kFrameKindCount);

inline FrameKind kind_of(const Frame& frame) { return static_cast<FrameKind>(frame.index()); }

}  // namespace wirl::quic
