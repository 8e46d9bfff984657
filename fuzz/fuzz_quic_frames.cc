// Fuzzes QUIC frame decoding, frame admission and the frame writers.
//
// The payload is decoded frame by frame as a packet of a fuzzer-chosen type
// would be. Every decoded frame must lie inside the payload, respect the
// value rules the decoder promises, and be admitted (or refused) exactly as
// the packet-type table below says; ACK ranges are walked. Then the frame is
// written again with its writer, which must decode to the same record (up to
// what the writer cannot express: ECN counts, a transport close's frame
// type), and writing that record once more must give the same bytes. The
// capacity helpers are checked against the writers with fuzzer-chosen
// budgets.
//
// Input layout:
//   byte 0      packet type: 0 Initial, 1 0-RTT, 2 Handshake, 3 1-RTT (mod 4)
//   bytes 1-2   capacity check: budget
//   bytes 3-4   capacity check: available data (mod 2048)
//   bytes 5-12  capacity check: offset
//   bytes 13-20 capacity check: stream ID
//   the rest    the frame payload
#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "common/byte_buffer.h"
#include "common/varint.h"
#include "fuzz_support.h"
#include "quic/frame.h"
#include "quic/frame_admission.h"
#include "quic/frame_decoder.h"
#include "quic/frame_writer.h"

namespace {

using namespace wirl::quic;
using wirl::ByteBuffer;
using wirl::Error;
using wirl::Result;
using wirl::fuzz::Bytes;
using wirl::fuzz::same_bytes;

// The values serve as column numbers in the carried-by strings and as indexes into kSpace in
// check_admission, and they match the input byte modulo 4. Reordering them would change all three.
enum class PacketKind : uint8_t { Initial, ZeroRtt, Handshake, OneRtt };

// Which packet types may carry each frame kind (RFC 9000 §12.4, Table 3),
// as "Initial, 0-RTT, Handshake, 1-RTT". An application CONNECTION_CLOSE
// (0x1d) is checked separately below.
constexpr std::array<const char*, kFrameKindCount> kCarriedBy = {
    "I0H1",  // PADDING
    "I0H1",  // PING
    "I_H1",  // ACK
    "_0_1",  // RESET_STREAM
    "_0_1",  // STOP_SENDING
    "I_H1",  // CRYPTO
    "___1",  // NEW_TOKEN
    "_0_1",  // STREAM
    "_0_1",  // MAX_DATA
    "_0_1",  // MAX_STREAM_DATA
    "_0_1",  // MAX_STREAMS
    "_0_1",  // DATA_BLOCKED
    "_0_1",  // STREAM_DATA_BLOCKED
    "_0_1",  // STREAMS_BLOCKED
    "_0_1",  // NEW_CONNECTION_ID
    "_0_1",  // RETIRE_CONNECTION_ID
    "_0_1",  // PATH_CHALLENGE
    "___1",  // PATH_RESPONSE
    "I0H1",  // CONNECTION_CLOSE (0x1c)
    "___1",  // HANDSHAKE_DONE
};
// The application close belongs to the application space; this library
// takes it only once the handshake is complete, so in 1-RTT packets alone.
constexpr const char* kApplicationCloseCarriedBy = "___1";

// Picks the row by frame kind and the column by packet type; any character but '_' means allowed.
// STREAM has "_0_1", so column 1 (0-RTT) is admitted and column 0 (Initial) is refused. The rows
// must therefore stay in the order of FrameKind. An application close shares its kind with the
// transport close, so its row is chosen first.
bool expected_admission(const Frame& frame, PacketKind packet) {
  const auto* close = std::get_if<ConnectionCloseFrame>(&frame);
  const char* row = (close && close->is_application) ? kApplicationCloseCarriedBy
                                                    : kCarriedBy[static_cast<size_t>(kind_of(frame))];
  return row[static_cast<size_t>(packet)] != '_';
}

// Applies to both forms of CONNECTION_CLOSE, which share one kind, so no frame record is needed to
// decide.
bool expected_ack_eliciting(FrameKind kind) {
  return kind != FrameKind::Padding && kind != FrameKind::Ack && kind != FrameKind::ConnectionClose;
}

// An empty view passes whatever its pointer is, since it refers to no bytes.
bool inside(std::span<const uint8_t> view, std::span<const uint8_t> payload) {
  return view.empty() || wirl::fuzz::lies_within(view.data(), view.size(), payload.data(), payload.size());
}

// The ranges of an ACK frame, or nullopt when they reach below zero.
std::optional<std::vector<AckRange>> ack_ranges(const AckFrame& ack) {
  // Walks the ranges with the library's reader and checks each against the frame's own header
  // fields. It is used for value checks, for writing and for comparing, so the same rules are
  // tested on input frames and on rewritten ones.
  AckRangeReader reader(ack);
  std::vector<AckRange> ranges;
  for (;;) {
    Result<std::optional<AckRange>> next = reader.next();
    if (!next.ok()) {
      FUZZ_CHECK(next.error() == Error::FrameEncodingError, "ACK range error other than FrameEncodingError");
      // Ranges that fall below zero are found only while walking, so a frame can decode and still
      // have no valid ranges. The caller decides what that means.
      return std::nullopt;
    }
    if (!next.value()) break;
    const AckRange& range = *next.value();
    FUZZ_CHECK(range.smallest <= range.largest, "inverted ACK range");
    if (ranges.empty()) {
      FUZZ_CHECK(range.largest == ack.largest_acknowledged && range.largest - range.smallest == ack.first_range,
                 "first ACK range");
    } else {
      // Two ranges that touched would have been one, so at least one number must be missing
      // between them. If the previous range ends at 10, the next may start at 8 at most, because 8
      // + 2 <= 10; 9 would be adjacent.
      FUZZ_CHECK(range.largest + 2 <= ranges.back().smallest, "ACK ranges not descending with a gap");
    }
    ranges.push_back(range);
    // Tested inside the loop so that a reader that never finishes is stopped early. The extra one
    // is the first range, which range_count does not include.
    FUZZ_CHECK(ranges.size() <= ack.range_count + 1, "more ACK ranges than announced");
  }
  FUZZ_CHECK(ranges.size() == ack.range_count + 1, "fewer ACK ranges than announced");
  return ranges;
}

// Writes `frame` with the library's writer. False when the frame has no
// writer form (an ACK whose ranges are invalid).
bool write_frame(const Frame& frame, ByteBuffer& out) {
  // Each case stores its result here and a single check after the switch judges them all, so a new
  // case must assign it too. The std::get calls rely on kind_of naming the alternative that the
  // variant holds.
  Error error = Error::None;
  switch (kind_of(frame)) {
    case FrameKind::Padding: error = append_padding(out, std::get<PaddingFrame>(frame).length); break;
    case FrameKind::Ping: error = append_ping_frame(out); break;
    case FrameKind::Ack: {
      const auto& f = std::get<AckFrame>(frame);
      std::optional<std::vector<AckRange>> ranges = ack_ranges(f);
      if (!ranges) return false;
      // The writer gets the decoded ranges rather than the encoded bytes, so it has to compute the
      // gaps and range lengths anew.
      error = append_ack_frame(out, *ranges, f.ack_delay);
      break;
    }
    case FrameKind::ResetStream: {
      const auto& f = std::get<ResetStreamFrame>(frame);
      error = append_reset_stream_frame(out, f.stream_id, f.application_error_code, f.final_size);
      break;
    }
    case FrameKind::StopSending: {
      const auto& f = std::get<StopSendingFrame>(frame);
      error = append_stop_sending_frame(out, f.stream_id, f.application_error_code);
      break;
    }
    case FrameKind::Crypto: {
      const auto& f = std::get<CryptoFrame>(frame);
      error = append_crypto_frame(out, f.offset, f.data);
      break;
    }
    case FrameKind::NewToken: error = append_new_token_frame(out, std::get<NewTokenFrame>(frame).token); break;
    case FrameKind::Stream: {
      const auto& f = std::get<StreamFrame>(frame);
      error = append_stream_frame(out, f.stream_id, f.offset, f.data, f.fin);
      break;
    }
    case FrameKind::MaxData: error = append_max_data_frame(out, std::get<MaxDataFrame>(frame).maximum_data); break;
    case FrameKind::MaxStreamData: {
      const auto& f = std::get<MaxStreamDataFrame>(frame);
      error = append_max_stream_data_frame(out, f.stream_id, f.maximum_stream_data);
      break;
    }
    case FrameKind::MaxStreams: {
      const auto& f = std::get<MaxStreamsFrame>(frame);
      error = append_max_streams_frame(out, f.bidirectional, f.maximum_streams);
      break;
    }
    case FrameKind::DataBlocked:
      error = append_data_blocked_frame(out, std::get<DataBlockedFrame>(frame).maximum_data);
      break;
    case FrameKind::StreamDataBlocked: {
      const auto& f = std::get<StreamDataBlockedFrame>(frame);
      error = append_stream_data_blocked_frame(out, f.stream_id, f.maximum_stream_data);
      break;
    }
    case FrameKind::StreamsBlocked: {
      const auto& f = std::get<StreamsBlockedFrame>(frame);
      error = append_streams_blocked_frame(out, f.bidirectional, f.maximum_streams);
      break;
    }
    case FrameKind::NewConnectionId: {
      const auto& f = std::get<NewConnectionIdFrame>(frame);
      // first<N>() turns the view into a fixed-size span and needs at least N bytes.
      // check_frame_values has tested the size before the first writing, so it has to run ahead of
      // check_round_trip; the path frames below depend on the same order.
      error = append_new_connection_id_frame(out, f.sequence_number, f.retire_prior_to, f.connection_id,
                                             f.stateless_reset_token.first<kStatelessResetTokenLength>());
      break;
    }
    case FrameKind::RetireConnectionId:
      error = append_retire_connection_id_frame(out, std::get<RetireConnectionIdFrame>(frame).sequence_number);
      break;
    case FrameKind::PathChallenge:
      error = append_path_challenge_frame(out, std::get<PathChallengeFrame>(frame).data.first<kPathDataLength>());
      break;
    case FrameKind::PathResponse:
      error = append_path_response_frame(out, std::get<PathResponseFrame>(frame).data.first<kPathDataLength>());
      break;
    case FrameKind::ConnectionClose: {
      const auto& f = std::get<ConnectionCloseFrame>(frame);
      error = append_connection_close_frame(out, f.is_application, f.error_code, f.reason);
      break;
    }
    case FrameKind::HandshakeDone: error = append_handshake_done_frame(out); break;
  }
  // Having decoded, the frame's values all fit their fields, so a refusal by the writer counts as
  // a failure here rather than as a normal outcome.
  FUZZ_CHECK(error == Error::None, "a decoded frame cannot be written");
  return true;
}

// Equality of two records up to what the writers leave out.
bool same_frame(const Frame& a, const Frame& b) {
  // Once both hold the same alternative, the kind of the first also selects the right std::get for
  // the second.
  if (a.index() != b.index()) return false;
  switch (kind_of(a)) {
    case FrameKind::Padding: return std::get<PaddingFrame>(a).length == std::get<PaddingFrame>(b).length;
    case FrameKind::Ping:
    case FrameKind::HandshakeDone: return true;
    case FrameKind::Ack: {
      const auto &x = std::get<AckFrame>(a), &y = std::get<AckFrame>(b);
      if (x.largest_acknowledged != y.largest_acknowledged || x.ack_delay != y.ack_delay ||
          x.range_count != y.range_count || x.first_range != y.first_range)
        return false;
      // The ranges are compared after decoding, not as encoded bytes, because the same gap can be
      // written in varints of different lengths. Invalid ranges on either side make the frames
      // unequal.
      std::optional<std::vector<AckRange>> rx = ack_ranges(x), ry = ack_ranges(y);
      if (!rx || !ry || rx->size() != ry->size()) return false;
      for (size_t i = 0; i < rx->size(); ++i)
        if ((*rx)[i].smallest != (*ry)[i].smallest || (*rx)[i].largest != (*ry)[i].largest) return false;
      return true;
    }
    case FrameKind::ResetStream: {
      const auto &x = std::get<ResetStreamFrame>(a), &y = std::get<ResetStreamFrame>(b);
      return x.stream_id == y.stream_id && x.application_error_code == y.application_error_code &&
             x.final_size == y.final_size;
    }
    case FrameKind::StopSending: {
      const auto &x = std::get<StopSendingFrame>(a), &y = std::get<StopSendingFrame>(b);
      return x.stream_id == y.stream_id && x.application_error_code == y.application_error_code;
    }
    case FrameKind::Crypto: {
      const auto &x = std::get<CryptoFrame>(a), &y = std::get<CryptoFrame>(b);
      return x.offset == y.offset && same_bytes(x.data, y.data);
    }
    case FrameKind::NewToken: return same_bytes(std::get<NewTokenFrame>(a).token, std::get<NewTokenFrame>(b).token);
    case FrameKind::Stream: {
      const auto &x = std::get<StreamFrame>(a), &y = std::get<StreamFrame>(b);
      // The LEN bit is not compared: whether the length was written or implied by the end of the
      // payload does not change the record.
      return x.stream_id == y.stream_id && x.offset == y.offset && x.fin == y.fin && same_bytes(x.data, y.data);
    }
    case FrameKind::MaxData: return std::get<MaxDataFrame>(a).maximum_data == std::get<MaxDataFrame>(b).maximum_data;
    case FrameKind::MaxStreamData: {
      const auto &x = std::get<MaxStreamDataFrame>(a), &y = std::get<MaxStreamDataFrame>(b);
      return x.stream_id == y.stream_id && x.maximum_stream_data == y.maximum_stream_data;
    }
    case FrameKind::MaxStreams: {
      const auto &x = std::get<MaxStreamsFrame>(a), &y = std::get<MaxStreamsFrame>(b);
      return x.bidirectional == y.bidirectional && x.maximum_streams == y.maximum_streams;
    }
    case FrameKind::DataBlocked:
      return std::get<DataBlockedFrame>(a).maximum_data == std::get<DataBlockedFrame>(b).maximum_data;
    case FrameKind::StreamDataBlocked: {
      const auto &x = std::get<StreamDataBlockedFrame>(a), &y = std::get<StreamDataBlockedFrame>(b);
      return x.stream_id == y.stream_id && x.maximum_stream_data == y.maximum_stream_data;
    }
    case FrameKind::StreamsBlocked: {
      const auto &x = std::get<StreamsBlockedFrame>(a), &y = std::get<StreamsBlockedFrame>(b);
      return x.bidirectional == y.bidirectional && x.maximum_streams == y.maximum_streams;
    }
    case FrameKind::NewConnectionId: {
      const auto &x = std::get<NewConnectionIdFrame>(a), &y = std::get<NewConnectionIdFrame>(b);
      return x.sequence_number == y.sequence_number && x.retire_prior_to == y.retire_prior_to &&
             same_bytes(x.connection_id, y.connection_id) && same_bytes(x.stateless_reset_token, y.stateless_reset_token);
    }
    case FrameKind::RetireConnectionId:
      return std::get<RetireConnectionIdFrame>(a).sequence_number ==
             std::get<RetireConnectionIdFrame>(b).sequence_number;
    case FrameKind::PathChallenge:
      return same_bytes(std::get<PathChallengeFrame>(a).data, std::get<PathChallengeFrame>(b).data);
    case FrameKind::PathResponse:
      return same_bytes(std::get<PathResponseFrame>(a).data, std::get<PathResponseFrame>(b).data);
    case FrameKind::ConnectionClose: {
      const auto &x = std::get<ConnectionCloseFrame>(a), &y = std::get<ConnectionCloseFrame>(b);
      // A transport close is always written with Frame Type 0.
      return x.is_application == y.is_application && x.error_code == y.error_code && same_bytes(x.reason, y.reason);
    }
  }
  return false;
}

// The value rules the decoder promises for a frame it returns; `rest` is the
// payload from the frame's first byte on, `length` the bytes it took.
void check_frame_values(const Frame& frame, std::span<const uint8_t> rest, size_t length) {
  // Only the bytes of this frame, so the checks on views below also catch one that runs on into
  // the next frame.
  std::span<const uint8_t> payload = rest.first(length);
  // Data ends are compared with a strict less-than, so the highest end allowed is 2^62 - 1, the
  // largest value a varint can hold. Offsets are varints, so adding a size cannot wrap 64 bits.
  constexpr uint64_t kDataEndLimit = uint64_t{1} << 62;
  switch (kind_of(frame)) {
    case FrameKind::Padding: {
      size_t n = std::get<PaddingFrame>(frame).length;
      FUZZ_CHECK(n == length, "PADDING length differs from the bytes taken");
      // Starts at 1 and skips the bytes covered by the first varint, which leaves room for a type
      // 0 written in a longer form such as 0x40 0x00, whose first byte is not zero.
      for (size_t i = 1; i < n; ++i) FUZZ_CHECK(payload[i] == 0 || i < wirl::varint_length_from_first_byte(payload[0]),
                                                "PADDING run with a non-zero byte");
      // A run of zeros is one record, not one per byte: 00 00 00 01 must give length 3. The size
      // is compared first so that rest[n] is not read past the end.
      FUZZ_CHECK(n == rest.size() || rest[n] != 0, "PADDING run stops before the zeros end");
      break;
    }
    case FrameKind::Ack: {
      const auto& f = std::get<AckFrame>(frame);
      FUZZ_CHECK(inside(f.encoded_ranges, payload), "ACK ranges outside the payload");
      // Each range after the first is a gap and a length, two varints of at least one byte each. A
      // count of 3 therefore needs 6 bytes or more.
      FUZZ_CHECK(f.encoded_ranges.size() >= 2 * f.range_count, "ACK ranges shorter than announced");
      (void)ack_ranges(f);
      break;
    }
    case FrameKind::Crypto: {
      const auto& f = std::get<CryptoFrame>(frame);
      FUZZ_CHECK(inside(f.data, payload), "CRYPTO data outside the payload");
      FUZZ_CHECK(f.offset + f.data.size() < kDataEndLimit, "CRYPTO end reaches 2^62");
      break;
    }
    case FrameKind::NewToken:
      FUZZ_CHECK(!std::get<NewTokenFrame>(frame).token.empty() && inside(std::get<NewTokenFrame>(frame).token, payload),
                 "NEW_TOKEN token");
      break;
    case FrameKind::Stream: {
      const auto& f = std::get<StreamFrame>(frame);
      FUZZ_CHECK(inside(f.data, payload), "STREAM data outside the payload");
      FUZZ_CHECK(f.offset + f.data.size() < kDataEndLimit, "STREAM end reaches 2^62");
      // The type bits can be read from the first byte only when the type is a one-byte varint, so
      // longer forms are left out of this test. Type 0x08 has no length and must take the whole
      // rest, while 0x0a has one and may stop earlier.
      bool has_length = (payload[0] & 0x02) != 0 && payload[0] < 0x40;
      if (payload[0] >= 0x08 && payload[0] <= 0x0f && !has_length)
        FUZZ_CHECK(length == rest.size(), "STREAM without LEN does not take the rest");
      break;
    }
    case FrameKind::NewConnectionId: {
      const auto& f = std::get<NewConnectionIdFrame>(frame);
      FUZZ_CHECK(f.retire_prior_to <= f.sequence_number, "Retire Prior To above the sequence number");
      FUZZ_CHECK(f.connection_id.size() >= 1 && f.connection_id.size() <= kMaxConnectionIdLength, "NCID length");
      FUZZ_CHECK(f.stateless_reset_token.size() == kStatelessResetTokenLength, "reset token length");
      FUZZ_CHECK(inside(f.connection_id, payload) && inside(f.stateless_reset_token, payload), "NCID views");
      break;
    }
    case FrameKind::PathChallenge:
      FUZZ_CHECK(std::get<PathChallengeFrame>(frame).data.size() == kPathDataLength, "PATH_CHALLENGE data");
      break;
    case FrameKind::PathResponse:
      FUZZ_CHECK(std::get<PathResponseFrame>(frame).data.size() == kPathDataLength, "PATH_RESPONSE data");
      break;
    case FrameKind::ConnectionClose:
      FUZZ_CHECK(inside(std::get<ConnectionCloseFrame>(frame).reason, payload), "close reason outside the payload");
      break;
    // The other kinds carry plain numbers or nothing, and no rule on their values is tested here.
    default:
      break;
  }
}

void check_admission(const Frame& frame, PacketKind packet) {
  // 0-RTT and 1-RTT share the application packet number space, so the space alone cannot tell them
  // apart; long_header makes the difference.
  static constexpr PacketNumberSpace kSpace[4] = {PacketNumberSpace::Initial, PacketNumberSpace::Application,
                                                  PacketNumberSpace::Handshake, PacketNumberSpace::Application};
  PacketNumberSpace space = kSpace[static_cast<size_t>(packet)];
  bool long_header = packet != PacketKind::OneRtt;
  Result<bool> admitted = admit_frame(frame, space, long_header);
  const auto* close = std::get_if<ConnectionCloseFrame>(&frame);
  // The form that takes a kind cannot see the record, so the application flag is passed beside it.
  // For frames other than a close the pointer is null and the flag is false.
  Result<bool> by_kind = admit_frame(kind_of(frame), close && close->is_application, space, long_header);
  // The values are compared only when both succeeded, since a refusal has no value to read.
  FUZZ_CHECK(admitted.ok() == by_kind.ok() && (!admitted.ok() || admitted.value() == by_kind.value()),
             "the two admit_frame forms disagree");
  FUZZ_CHECK(admitted.ok() == expected_admission(frame, packet), "admission differs from the packet-type table");
  if (admitted.ok()) {
    FUZZ_CHECK(admitted.value() == expected_ack_eliciting(kind_of(frame)), "ack-eliciting differs");
  } else {
    FUZZ_CHECK(admitted.error() == Error::ProtocolViolation, "refusal other than ProtocolViolation");
  }
}

// Goes from record to bytes, back to a record, and to bytes again. The first writing is not
// compared with the fuzzer's input, which may use longer varints or fields that the writers leave
// out; from the first writing on, nothing may change.
void check_round_trip(const Frame& frame) {
  ByteBuffer first;
  if (!write_frame(frame, first)) return;
  FUZZ_CHECK(first.size() > 0 || (kind_of(frame) == FrameKind::Padding && std::get<PaddingFrame>(frame).length == 0),
             "empty writing");
  Result<DecodedFrame> decoded = decode_frame(first.view());
  FUZZ_CHECK(decoded.ok(), "a written frame does not decode");
  // The decoder must take the whole writing, so no stray bytes may follow the frame.
  FUZZ_CHECK(decoded.value().length == first.size(), "a written frame decodes to another length");
  FUZZ_CHECK(same_frame(frame, decoded.value().frame), "a written frame decodes to another record");
  ByteBuffer second;
  FUZZ_CHECK(write_frame(decoded.value().frame, second), "a decoded writing cannot be written");
  FUZZ_CHECK(same_bytes(first.view(), second.view()), "writing is not stable");
}

// Tests the capacity helpers against real writings: the answer must fit the budget, and one byte
// more must not. The writers therefore serve as the measure, and no size formula is repeated here.
void check_capacity(size_t budget, size_t available, uint64_t offset, uint64_t stream_id) {
  Bytes data(available, 0xAB);
  // Writes a frame with the first n bytes of data and returns its full size, or nullopt when the
  // writer refuses. n must not exceed available, which the callers make sure of.
  auto written_size = [&](bool stream, size_t n) -> std::optional<size_t> {
    ByteBuffer out;
    std::span<const uint8_t> bytes(data.data(), n);
    Error error = stream ? append_stream_frame(out, stream_id, offset, bytes, false) : append_crypto_frame(out, offset, bytes);
    if (error != Error::None) return std::nullopt;
    return out.size();
  };
  for (bool stream : {false, true}) {
    // A varint holds at most 62 bits, so no frame can carry such an offset or stream ID and the
    // only right capacity is 0. The stream ID counts only for STREAM, as CRYPTO has none.
    if (offset > wirl::kVarintMax || (stream && stream_id > wirl::kVarintMax)) {
      size_t n = stream ? stream_frame_capacity(budget, stream_id, offset, available)
                        : crypto_frame_capacity(budget, offset, available);
      FUZZ_CHECK(n == 0, "capacity for an unencodable frame");
      continue;
    }
    size_t n = stream ? stream_frame_capacity(budget, stream_id, offset, available)
                      : crypto_frame_capacity(budget, offset, available);
    FUZZ_CHECK(n <= available, "capacity above the data available");
    std::optional<size_t> with_n = written_size(stream, n);
    FUZZ_CHECK(with_n.has_value(), "a frame of the computed capacity cannot be written");
    // A capacity of 0 can mean that not even the header fits, and then the empty frame may be
    // larger than the budget.
    if (n > 0) FUZZ_CHECK(*with_n <= budget, "a frame of the computed capacity exceeds the budget");
    // One more byte of data can cost two in the frame, when the length grows from a 1-byte to a
    // 2-byte varint at 64. For CRYPTO at offset 0 with shortest varints, 63 bytes of data make 66
    // and 64 make 68, so a budget of 67 gives 63 and leaves a byte unused.
    if (n < available) {
      std::optional<size_t> with_more = written_size(stream, n + 1);
      FUZZ_CHECK(with_more.has_value() && *with_more > budget, "capacity is not the largest that fits");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirl::fuzz::ControlReader control(data, size);
  PacketKind packet = static_cast<PacketKind>(control.byte() % 4);
  size_t budget = control.u16();
  // Keeps the buffer under 2 KiB while the budget can reach 65535, so some inputs are limited by
  // the data and others by the budget.
  size_t available = control.u16() % 2048;
  uint64_t offset = control.u64();
  uint64_t stream_id = control.u64();
  std::span<const uint8_t> payload = control.rest();

  // Shifting each value by its own low six bits spreads the results over all magnitudes, so short
  // varints occur as well as long ones. Low bits of 40 leave at most 24 bits; low bits of 0 keep
  // the full value, which may be too large to encode.
  check_capacity(budget, available, offset >> (offset & 63), stream_id >> (stream_id & 63));

  size_t position = 0;
  while (position < payload.size()) {
    std::span<const uint8_t> rest = payload.subspan(position);
    Result<DecodedFrame> decoded = decode_frame(rest);
    // Without a decoded length there is no way to find the next frame, so the payload ends here.
    // Only the kind of error is checked.
    if (!decoded.ok()) {
      Error e = decoded.error();
      FUZZ_CHECK(e == Error::Truncated || e == Error::FrameEncodingError || e == Error::UnknownFrameType,
                 "decode error outside the documented set");
      break;
    }
    const DecodedFrame& d = decoded.value();
    // A length of 0 would leave position unchanged and the loop would never end, and one beyond
    // rest would break the views taken in the value checks.
    FUZZ_CHECK(d.length > 0 && d.length <= rest.size(), "frame length outside the payload");
    // The value checks come first because writing the frame again relies on the token and path
    // data sizes they confirm. The round trip runs even for frames that are refused in this packet
    // type.
    check_frame_values(d.frame, rest, d.length);
    check_admission(d.frame, packet);
    check_round_trip(d.frame);
    position += d.length;
  }
  return 0;
}
