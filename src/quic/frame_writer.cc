// Frame writers (RFC 9000 §19). Most frames are a type and a few fields;
// they are described as a field list, sized first and then written in one
// piece, which keeps every writer all-or-nothing.
#include "quic/frame_writer.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "common/varint.h"
#include "quic/connection_id.h"

namespace wirl::quic {

namespace {

// One field of a frame waiting to be encoded: `kind` tells whether `value` or `bytes` holds the
// content. `bytes` is only a view, so the memory behind it has to stay valid until append_fields
// returns. The writers below build their lists inside the call itself, which satisfies this.
struct FrameField {
  enum class Kind : uint8_t { Varint, Byte, Bytes } kind;
  uint64_t value = 0;
  std::span<const uint8_t> bytes;

  static FrameField varint(uint64_t value) { return {Kind::Varint, value, {}}; }
  static FrameField byte(uint8_t value) { return {Kind::Byte, value, {}}; }
  static FrameField raw(std::span<const uint8_t> bytes) { return {Kind::Bytes, 0, bytes}; }

  // Encoded size, or 0 for a varint that cannot be encoded.
  size_t size() const {
    switch (kind) {
      case Kind::Varint: return varint_length(value);
      case Kind::Byte: return 1;
      case Kind::Bytes: return bytes.size();
    }
    return 0;
  }
};

// Runs over the list twice: the first pass rejects unencodable integers and adds up the sizes, the
// second writes into one reservation of exactly that size. The write pass has no bounds check, so
// size() and the switch below must agree for every kind. A RESET_STREAM with stream 4, error 0 and
// final size 100 reserves 1 + 1 + 1 + 2 = 5 bytes, since 100 needs a two-byte varint.
Error append_fields(ByteBuffer& out, std::initializer_list<FrameField> fields) {
  size_t total = 0;
  for (const FrameField& field : fields) {
    // size() reports 0 for such a value, so the total would not reveal it. Returning before
    // extend() leaves `out` as it was.
    if (field.kind == FrameField::Kind::Varint && field.value > kVarintMax) return Error::TooLarge;
    total += field.size();
  }
  uint8_t* at = out.extend(total);
  if (at == nullptr) return Error::OutOfMemory;
  for (const FrameField& field : fields) {
    switch (field.kind) {
      case FrameField::Kind::Varint: at += write_varint(at, field.value); break;
      case FrameField::Kind::Byte: *at++ = static_cast<uint8_t>(field.value); break;
      case FrameField::Kind::Bytes:
        // An empty span may hold a null pointer, which memcpy must not receive even for a length
        // of 0.
        if (!field.bytes.empty()) std::memcpy(at, field.bytes.data(), field.bytes.size());
        at += field.bytes.size();
        break;
    }
  }
  return Error::None;
}

// The largest n <= available with fixed + varint_length(n) + n <= budget.
// Trying the Length field sizes from the smallest finds it: a larger field
// only ever leaves less room for data.
size_t fit_length_prefixed_data(size_t budget, size_t fixed, size_t available) {
  // With budget 70, fixed 2 and plenty of data, a one-byte length leaves 67 bytes, which need a
  // two-byte length; the second try leaves 66, which fits.
  for (size_t length_field : {1, 2, 4, 8}) {
    // Also keeps the unsigned subtraction on the next line from wrapping.
    if (fixed + length_field > budget) return 0;
    size_t data = std::min(available, budget - fixed - length_field);
    // The comparison is <= because the reduced size may need a shorter length than the one tried.
    // With budget 67 and fixed 2, the second try yields 63, which encodes in one byte; the frame
    // then takes 66 bytes and one stays unused.
    if (varint_length(data) <= length_field) return data;
  }
  return 0;
}

}  // namespace

Error append_padding(ByteBuffer& out, size_t count) {
  uint8_t* at = out.extend(count);
  // A count of 0 succeeds whatever extend() returns, and memset is skipped for it as well.
  if (at == nullptr && count != 0) return Error::OutOfMemory;
  if (count != 0) std::memset(at, 0, count);
  return Error::None;
}

Error append_ping_frame(ByteBuffer& out) { return append_fields(out, {FrameField::byte(0x01)}); }

Error append_ack_frame(ByteBuffer& out, std::span<const AckRange> ranges, uint64_t ack_delay, const EcnCounts* ecn) {
  // Has to come first: the sizing below reads ranges[0] and subtracts 1 from the range count.
  if (ranges.empty()) return Error::EncodingError;
  // Validate and size in one pass, then write.
  size_t total = 1 + varint_length(ranges[0].largest) + varint_length(ack_delay) + varint_length(ranges.size() - 1);
  // Only the first `largest` needs a range check, because the loop proves that all later numbers
  // and differences are smaller. The result is kept until after the loop, so badly ordered ranges
  // yield EncodingError even when a value is also too large.
  bool too_large = ranges[0].largest > kVarintMax || ack_delay > kVarintMax;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const AckRange& range = ranges[i];
    if (range.smallest > range.largest) return Error::EncodingError;
    if (i > 0) {
      // Ranges must leave at least one unacknowledged number between them,
      // since a Gap of g encodes g + 1 missing numbers (RFC 9000 §19.3.1).
      if (range.largest >= ranges[i - 1].smallest || ranges[i - 1].smallest - range.largest < 2)
        return Error::EncodingError;
      // The test above ensures a difference of at least 2, so neither this subtraction nor its
      // twin in the write loop can wrap.
      total += varint_length(ranges[i - 1].smallest - range.largest - 2);
    }
    total += varint_length(range.largest - range.smallest);
  }
  if (ecn != nullptr) {
    total += varint_length(ecn->ect0) + varint_length(ecn->ect1) + varint_length(ecn->ecn_ce);
    // The ECN counts are independent of the packet numbers, so each one needs its own check.
    too_large = too_large || ecn->ect0 > kVarintMax || ecn->ect1 > kVarintMax || ecn->ecn_ce > kVarintMax;
  }
  if (too_large) return Error::TooLarge;

  // Nothing is reserved until every argument has passed. The writes below must match the terms
  // summed above one for one, as `at` is not checked against the end.
  uint8_t* at = out.extend(total);
  if (at == nullptr) return Error::OutOfMemory;
  *at++ = ecn != nullptr ? 0x03 : 0x02;
  at += write_varint(at, ranges[0].largest);
  at += write_varint(at, ack_delay);
  at += write_varint(at, ranges.size() - 1);
  at += write_varint(at, ranges[0].largest - ranges[0].smallest);
  // For the ranges 90..100 and 80..85, the first range length is 10, then the gap is 90 - 85 - 2 =
  // 3, standing for the four missing numbers 86..89, and the length is 5.
  for (size_t i = 1; i < ranges.size(); ++i) {
    at += write_varint(at, ranges[i - 1].smallest - ranges[i].largest - 2);
    at += write_varint(at, ranges[i].largest - ranges[i].smallest);
  }
  if (ecn != nullptr) {
    at += write_varint(at, ecn->ect0);
    at += write_varint(at, ecn->ect1);
    at += write_varint(at, ecn->ecn_ce);
  }
  return Error::None;
}

Error append_reset_stream_frame(ByteBuffer& out, uint64_t stream_id, uint64_t application_error_code,
                                uint64_t final_size) {
  return append_fields(out, {FrameField::byte(0x04), FrameField::varint(stream_id), FrameField::varint(application_error_code),
                             FrameField::varint(final_size)});
}

Error append_stop_sending_frame(ByteBuffer& out, uint64_t stream_id, uint64_t application_error_code) {
  return append_fields(out, {FrameField::byte(0x05), FrameField::varint(stream_id), FrameField::varint(application_error_code)});
}

Error append_crypto_frame(ByteBuffer& out, uint64_t offset, std::span<const uint8_t> data) {
  return append_fields(out,
                       {FrameField::byte(0x06), FrameField::varint(offset), FrameField::varint(data.size()), FrameField::raw(data)});
}

Error append_new_token_frame(ByteBuffer& out, std::span<const uint8_t> token) {
  if (token.empty()) return Error::EncodingError;
  return append_fields(out, {FrameField::byte(0x07), FrameField::varint(token.size()), FrameField::raw(token)});
}

Error append_stream_frame(ByteBuffer& out, uint64_t stream_id, uint64_t offset, std::span<const uint8_t> data,
                          bool fin) {
  // 0x08 is the STREAM base type, 0x02 is LEN and 0x01 is FIN; a nonzero offset adds 0x04 below. A
  // final frame at offset 0 thus gets 0x0b, a non-final one at a later offset 0x0e. Because the
  // length is explicit, other frames may follow in the same packet.
  uint8_t type = 0x08 | 0x02 | (fin ? 0x01 : 0x00);
  if (offset == 0)
    return append_fields(out,
                         {FrameField::byte(type), FrameField::varint(stream_id), FrameField::varint(data.size()), FrameField::raw(data)});
  return append_fields(out, {FrameField::byte(type | 0x04), FrameField::varint(stream_id), FrameField::varint(offset),
                             FrameField::varint(data.size()), FrameField::raw(data)});
}

Error append_max_data_frame(ByteBuffer& out, uint64_t maximum_data) {
  return append_fields(out, {FrameField::byte(0x10), FrameField::varint(maximum_data)});
}

Error append_max_stream_data_frame(ByteBuffer& out, uint64_t stream_id, uint64_t maximum_stream_data) {
  return append_fields(out, {FrameField::byte(0x11), FrameField::varint(stream_id), FrameField::varint(maximum_stream_data)});
}

Error append_max_streams_frame(ByteBuffer& out, bool bidirectional, uint64_t maximum_streams) {
  return append_fields(out, {FrameField::byte(bidirectional ? 0x12 : 0x13), FrameField::varint(maximum_streams)});
}

Error append_data_blocked_frame(ByteBuffer& out, uint64_t maximum_data) {
  return append_fields(out, {FrameField::byte(0x14), FrameField::varint(maximum_data)});
}

Error append_stream_data_blocked_frame(ByteBuffer& out, uint64_t stream_id, uint64_t maximum_stream_data) {
  return append_fields(out, {FrameField::byte(0x15), FrameField::varint(stream_id), FrameField::varint(maximum_stream_data)});
}

Error append_streams_blocked_frame(ByteBuffer& out, bool bidirectional, uint64_t maximum_streams) {
  return append_fields(out, {FrameField::byte(bidirectional ? 0x16 : 0x17), FrameField::varint(maximum_streams)});
}

Error append_new_connection_id_frame(ByteBuffer& out, uint64_t sequence_number, uint64_t retire_prior_to,
                                     std::span<const uint8_t> connection_id,
                                     std::span<const uint8_t, kStatelessResetTokenLength> reset_token) {
  // This bound also makes the narrowing of the size to a single length byte lossless. The reset
  // token has a fixed size, so it is written without a length.
  if (connection_id.size() > kMaxConnectionIdLength) return Error::TooLarge;
  if (connection_id.empty() || retire_prior_to > sequence_number) return Error::EncodingError;
  return append_fields(out, {FrameField::byte(0x18), FrameField::varint(sequence_number), FrameField::varint(retire_prior_to),
                             FrameField::byte(static_cast<uint8_t>(connection_id.size())), FrameField::raw(connection_id),
                             FrameField::raw(reset_token)});
}

Error append_retire_connection_id_frame(ByteBuffer& out, uint64_t sequence_number) {
  return append_fields(out, {FrameField::byte(0x19), FrameField::varint(sequence_number)});
}

Error append_path_challenge_frame(ByteBuffer& out, std::span<const uint8_t, kPathDataLength> data) {
  return append_fields(out, {FrameField::byte(0x1a), FrameField::raw(data)});
}

Error append_path_response_frame(ByteBuffer& out, std::span<const uint8_t, kPathDataLength> data) {
  return append_fields(out, {FrameField::byte(0x1b), FrameField::raw(data)});
}

Error append_connection_close_frame(ByteBuffer& out, bool is_application, uint64_t error_code,
                                    std::span<const uint8_t> reason) {
  // The application form has no Frame Type field, matching decode_connection_close, which reads
  // one only for the transport form.
  if (is_application)
    return append_fields(out, {FrameField::byte(0x1d), FrameField::varint(error_code), FrameField::varint(reason.size()),
                               FrameField::raw(reason)});
  return append_fields(out, {FrameField::byte(0x1c), FrameField::varint(error_code), FrameField::varint(0),
                             FrameField::varint(reason.size()), FrameField::raw(reason)});
}

Error append_handshake_done_frame(ByteBuffer& out) { return append_fields(out, {FrameField::byte(0x1e)}); }

// Mirrors the layout of append_crypto_frame, where the offset is written even when it is 0. An
// unencodable offset is refused first, because its varint size of 0 would make the header look too
// small.
size_t crypto_frame_capacity(size_t budget, uint64_t offset, size_t available) {
  if (offset > kVarintMax) return 0;
  return fit_length_prefixed_data(budget, 1 + varint_length(offset), available);
}

// Must follow the layout of append_stream_frame, including the omitted zero offset. With budget 20
// and stream 4, offset 0 leaves 20 - 2 - 1 = 17 data bytes, while offset 100 leaves 15. A result
// of 0 can also mean that just an empty frame fits, or that `available` is 0.
size_t stream_frame_capacity(size_t budget, uint64_t stream_id, uint64_t offset, size_t available) {
  if (stream_id > kVarintMax || offset > kVarintMax) return 0;
  size_t fixed = 1 + varint_length(stream_id) + (offset != 0 ? varint_length(offset) : 0);
  return fit_length_prefixed_data(budget, fixed, available);
}

}  // namespace wirl::quic
