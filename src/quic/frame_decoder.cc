// Frame decoding (RFC 9000 §19). Each frame type has one small function that
// reads its fields from a cursor positioned after the type.
#include "quic/frame_decoder.h"

#include "common/byte_reader.h"
#include "common/varint.h"
#include "quic/connection_id.h"

namespace wirl::quic {

namespace {

// Offsets and lengths of stream and crypto data are bounded by the varint
// range: the end of any byte range must stay representable (RFC 9000 §19.6,
// §19.8).
constexpr uint64_t kMaxDataEnd = uint64_t{1} << 62;

// Reads a list of varints in order; Truncated at the first that is missing.
template <typename... Fields>
Error read_varints(ByteReader& reader, Fields&... fields) {
  return (reader.read_varint(fields) && ...) ? Error::None : Error::Truncated;
}

Error read_length_prefixed(ByteReader& reader, std::span<const uint8_t>& out) {
  uint64_t length = 0;
  if (!reader.read_varint(length)) return Error::Truncated;
  if (length > reader.remaining() || !reader.read_bytes(length, out)) return Error::Truncated;
  return Error::None;
}

// A cumulative stream count (MAX_STREAMS, STREAMS_BLOCKED) above 2^60 would
// allow stream IDs beyond the varint range (RFC 9000 §19.11, §19.14).
constexpr uint64_t kMaxStreamCount = uint64_t{1} << 60;

Error read_stream_count(ByteReader& reader, uint64_t& count) {
  if (!reader.read_varint(count)) return Error::Truncated;
  return count <= kMaxStreamCount ? Error::None : Error::FrameEncodingError;
}

bool data_end_in_range(uint64_t offset, size_t length) { return length < kMaxDataEnd && offset < kMaxDataEnd - length; }

Error decode_padding(ByteReader& reader, PaddingFrame& frame) {
  // RFC 9000 §19.1: every PADDING byte is a frame of its own; a run of them
  // is reported as one so that a padded packet costs one call.
  std::span<const uint8_t> rest = reader.rest();
  size_t zeros = 0;
  while (zeros < rest.size() && rest[zeros] == 0) ++zeros;
  (void)reader.skip(zeros);
  frame.length = reader.position();
  return Error::None;
}

Error decode_ack(ByteReader& reader, bool with_ecn, AckFrame& frame) {
  if (Error error = read_varints(reader, frame.largest_acknowledged, frame.ack_delay, frame.range_count,
                                 frame.first_range);
      error != Error::None)
    return error;
  // Each (Gap, ACK Range Length) pair takes at least two bytes, so a count
  // beyond half of what remains cannot be satisfied; refusing it up front
  // keeps the loop bounded by the payload rather than by the peer's number.
  if (frame.range_count > reader.remaining() / 2) return Error::Truncated;
  size_t ranges_start = reader.position();
  for (uint64_t i = 0; i < frame.range_count; ++i) {
    uint64_t gap = 0, length = 0;
    if (Error error = read_varints(reader, gap, length); error != Error::None) return error;
  }
  frame.encoded_ranges = reader.consumed().subspan(ranges_start);
  if (with_ecn) {
    EcnCounts counts;
    if (Error error = read_varints(reader, counts.ect0, counts.ect1, counts.ecn_ce); error != Error::None) return error;
    frame.ecn = counts;
  }
  return Error::None;
}

Error decode_crypto(ByteReader& reader, CryptoFrame& frame) {
  if (!reader.read_varint(frame.offset)) return Error::Truncated;
  if (Error error = read_length_prefixed(reader, frame.data); error != Error::None) return error;
  return data_end_in_range(frame.offset, frame.data.size()) ? Error::None : Error::FrameEncodingError;
}

Error decode_new_token(ByteReader& reader, NewTokenFrame& frame) {
  uint64_t length = 0;
  if (!reader.read_varint(length)) return Error::Truncated;
  // RFC 9000 §19.7: an empty token is a FRAME_ENCODING_ERROR.
  if (length == 0) return Error::FrameEncodingError;
  if (length > reader.remaining() || !reader.read_bytes(length, frame.token)) return Error::Truncated;
  return Error::None;
}

Error decode_stream(ByteReader& reader, uint64_t type, StreamFrame& frame) {
  constexpr uint64_t kOffsetBit = 0x04, kLengthBit = 0x02, kFinBit = 0x01;
  if (!reader.read_varint(frame.stream_id)) return Error::Truncated;
  if ((type & kOffsetBit) != 0 && !reader.read_varint(frame.offset)) return Error::Truncated;
  if ((type & kLengthBit) != 0) {
    if (Error error = read_length_prefixed(reader, frame.data); error != Error::None) return error;
  } else {
    // Without LEN the data runs to the end of the packet (RFC 9000 §19.8).
    (void)reader.read_bytes(reader.remaining(), frame.data);
  }
  frame.fin = (type & kFinBit) != 0;
  return data_end_in_range(frame.offset, frame.data.size()) ? Error::None : Error::FrameEncodingError;
}

Error decode_new_connection_id(ByteReader& reader, NewConnectionIdFrame& frame) {
  if (Error error = read_varints(reader, frame.sequence_number, frame.retire_prior_to); error != Error::None)
    return error;
  // RFC 9000 §19.15: Retire Prior To above the sequence number, and an ID
  // length outside 1..20, are FRAME_ENCODING_ERRORs.
  if (frame.retire_prior_to > frame.sequence_number) return Error::FrameEncodingError;
  uint8_t length = 0;
  if (!reader.read_u8(length)) return Error::Truncated;
  if (length == 0 || length > kMaxConnectionIdLength) return Error::FrameEncodingError;
  if (!reader.read_bytes(length, frame.connection_id) ||
      !reader.read_bytes(kStatelessResetTokenLength, frame.stateless_reset_token))
    return Error::Truncated;
  return Error::None;
}

Error decode_connection_close(ByteReader& reader, bool is_application, ConnectionCloseFrame& frame) {
  frame.is_application = is_application;
  if (!reader.read_varint(frame.error_code)) return Error::Truncated;
  if (!is_application && !reader.read_varint(frame.frame_type)) return Error::Truncated;
  return read_length_prefixed(reader, frame.reason);
}

// Decodes the body of a frame of `type` into the record of its kind.
Error decode_body(ByteReader& reader, uint64_t type, Frame& frame) {
  if (type >= 0x08 && type <= 0x0f) return decode_stream(reader, type, frame.emplace<StreamFrame>());
  switch (type) {
    case 0x00: return decode_padding(reader, frame.emplace<PaddingFrame>());
    case 0x01: frame.emplace<PingFrame>(); return Error::None;
    case 0x02:
    case 0x03: return decode_ack(reader, type == 0x03, frame.emplace<AckFrame>());
    case 0x04: {
      auto& f = frame.emplace<ResetStreamFrame>();
      return read_varints(reader, f.stream_id, f.application_error_code, f.final_size);
    }
    case 0x05: {
      auto& f = frame.emplace<StopSendingFrame>();
      return read_varints(reader, f.stream_id, f.application_error_code);
    }
    case 0x06: return decode_crypto(reader, frame.emplace<CryptoFrame>());
    case 0x07: return decode_new_token(reader, frame.emplace<NewTokenFrame>());
    case 0x10: return read_varints(reader, frame.emplace<MaxDataFrame>().maximum_data);
    case 0x11: {
      auto& f = frame.emplace<MaxStreamDataFrame>();
      return read_varints(reader, f.stream_id, f.maximum_stream_data);
    }
    case 0x12:
    case 0x13: {
      auto& f = frame.emplace<MaxStreamsFrame>();
      f.bidirectional = type == 0x12;
      return read_stream_count(reader, f.maximum_streams);
    }
    case 0x14: return read_varints(reader, frame.emplace<DataBlockedFrame>().maximum_data);
    case 0x15: {
      auto& f = frame.emplace<StreamDataBlockedFrame>();
      return read_varints(reader, f.stream_id, f.maximum_stream_data);
    }
    case 0x16:
    case 0x17: {
      auto& f = frame.emplace<StreamsBlockedFrame>();
      f.bidirectional = type == 0x16;
      return read_stream_count(reader, f.maximum_streams);
    }
    case 0x18: return decode_new_connection_id(reader, frame.emplace<NewConnectionIdFrame>());
    case 0x19: return read_varints(reader, frame.emplace<RetireConnectionIdFrame>().sequence_number);
    case 0x1a:
      return reader.read_bytes(kPathDataLength, frame.emplace<PathChallengeFrame>().data) ? Error::None
                                                                                          : Error::Truncated;
    case 0x1b:
      return reader.read_bytes(kPathDataLength, frame.emplace<PathResponseFrame>().data) ? Error::None
                                                                                         : Error::Truncated;
    case 0x1c:
    case 0x1d: return decode_connection_close(reader, type == 0x1d, frame.emplace<ConnectionCloseFrame>());
    case 0x1e: frame.emplace<HandshakeDoneFrame>(); return Error::None;
    // RFC 9000 §12.4: a type this version does not define.
    default: return Error::UnknownFrameType;
  }
}

}  // namespace

Result<DecodedFrame> decode_frame(std::span<const uint8_t> payload) {
  ByteReader reader(payload);
  uint64_t type = 0;
  if (!reader.read_varint(type)) return Error::Truncated;
  DecodedFrame decoded;
  if (Error error = decode_body(reader, type, decoded.frame); error != Error::None) return error;
  decoded.length = reader.position();
  return decoded;
}

Result<std::optional<AckRange>> AckRangeReader::next() {
  if (ranges_read_ == 0) {
    if (frame_.first_range > frame_.largest_acknowledged) return Error::FrameEncodingError;
    ranges_read_ = 1;
    previous_smallest_ = frame_.largest_acknowledged - frame_.first_range;
    return std::optional<AckRange>(AckRange{previous_smallest_, frame_.largest_acknowledged});
  }
  if (ranges_read_ > frame_.range_count) return std::optional<AckRange>();
  ByteReader reader(encoded_);
  uint64_t gap = 0, length = 0;
  // The decoder already checked that every pair is present.
  if (read_varints(reader, gap, length) != Error::None) return Error::FrameEncodingError;
  encoded_ = reader.rest();
  ++ranges_read_;
  // RFC 9000 §19.3.1: largest = previous smallest - gap - 2, smallest =
  // largest - length; either going below zero is an invalid frame.
  if (gap > previous_smallest_ || previous_smallest_ - gap < 2) return Error::FrameEncodingError;
  uint64_t largest = previous_smallest_ - gap - 2;
  if (length > largest) return Error::FrameEncodingError;
  previous_smallest_ = largest - length;
  return std::optional<AckRange>(AckRange{previous_smallest_, largest});
}

}  // namespace wirl::quic
