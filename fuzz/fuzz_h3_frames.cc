// Fuzzes the HTTP/3 frame header parser, the one-integer payload reader and
// the frame writers. The input is read as a sequence of frames; every header
// the parser returns is checked against a direct reading of the two
// variable-length integers (RFC 9000 §16), written again and parsed back.
// Peers may use longer encodings than needed, so the round trip compares
// values, and the rewritten header must be the shortest form. Payloads of
// the frames that carry one integer (CANCEL_PUSH, GOAWAY, MAX_PUSH_ID) go
// through read_varint_payload and, when valid, through write_varint_frame
// and back; well-formed SETTINGS payloads go through write_settings_frame
// and back.
//
// Input: the frames themselves. The first sixteen bytes double as two
// 64-bit values (type, length) given to write_frame_header unchecked, which
// must refuse exactly the values above 2^62 - 1.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_buffer.h"
#include "common/varint.h"
#include "fuzz_support.h"
#include "h3/frame.h"

namespace {

using namespace wirl::h3;
using wirl::ByteBuffer;
using wirl::kVarintMax;

// A direct reading of one variable-length integer: the two high bits of
// the first byte give 1, 2, 4 or 8 bytes.
struct Plain {
  bool complete = false;
  uint64_t value = 0;
  size_t length = 0;
};

Plain plain_varint(std::span<const uint8_t> bytes) {
  Plain out;
  if (bytes.empty()) return out;
  static constexpr size_t kLengths[4] = {1, 2, 4, 8};
  out.length = kLengths[bytes[0] >> 6];
  if (bytes.size() < out.length) return out;
  out.value = bytes[0] & 0x3f;
  for (size_t i = 1; i < out.length; ++i) out.value = out.value * 256 + bytes[i];
  out.complete = true;
  return out;
}

size_t shortest(uint64_t value) { return value < 64 ? 1 : value < 16384 ? 2 : value < (uint64_t{1} << 30) ? 4 : 8; }

bool carries_one_integer(uint64_t type) {
  return type == kFrameCancelPush || type == kFrameGoaway || type == kFrameMaxPushId;
}

void check_varint_payload(uint64_t type, std::span<const uint8_t> payload) {
  uint64_t value = 0;
  const VarintPayload got = read_varint_payload(payload, value);
  const Plain plain = plain_varint(payload);
  if (!plain.complete) {
    FUZZ_CHECK(got == VarintPayload::Malformed, "an empty or truncated integer is malformed");
    return;
  }
  if (plain.length != payload.size()) {
    FUZZ_CHECK(got == VarintPayload::TrailingBytes, "bytes after the integer are trailing bytes");
    return;
  }
  FUZZ_CHECK(got == VarintPayload::Valid, "exactly one integer is valid");
  FUZZ_CHECK(value == plain.value, "the payload's integer");

  ByteBuffer out;
  FUZZ_CHECK(write_varint_frame(out, type, value), "a valid integer can be written");
  std::optional<FrameHeader> header = parse_frame_header(out.view());
  FUZZ_CHECK(header.has_value(), "a written frame has a header");
  FUZZ_CHECK(header->type == type && header->length == shortest(value), "written integer frame header");
  FUZZ_CHECK(header->header_size + header->length == out.size(), "written integer frame size");
  uint64_t back = 0;
  FUZZ_CHECK(read_varint_payload(out.view().subspan(header->header_size), back) == VarintPayload::Valid &&
                 back == value,
             "a written integer reads back");
}

void check_settings(std::span<const uint8_t> payload) {
  std::vector<Setting> pairs;
  size_t at = 0;
  while (at < payload.size()) {
    Plain id = plain_varint(payload.subspan(at));
    if (!id.complete) return;
    Plain value = plain_varint(payload.subspan(at + id.length));
    if (!value.complete) return;
    pairs.push_back({id.value, value.value});
    at += id.length + value.length;
  }
  ByteBuffer out;
  FUZZ_CHECK(write_settings_frame(out, pairs), "settings can be written");
  std::optional<FrameHeader> header = parse_frame_header(out.view());
  FUZZ_CHECK(header.has_value() && header->type == kFrameSettings, "written SETTINGS header");
  FUZZ_CHECK(header->header_size + header->length == out.size(), "written SETTINGS length");
  FUZZ_CHECK(header->length <= payload.size(), "written SETTINGS use the shortest integers");
  std::span<const uint8_t> written = out.view().subspan(header->header_size);
  size_t index = 0;
  at = 0;
  while (at < written.size()) {
    Plain id = plain_varint(written.subspan(at));
    FUZZ_CHECK(id.complete && id.length == shortest(id.value), "written setting id");
    Plain value = plain_varint(written.subspan(at + id.length));
    FUZZ_CHECK(value.complete && value.length == shortest(value.value), "written setting value");
    FUZZ_CHECK(index < pairs.size() && pairs[index].id == id.value && pairs[index].value == value.value,
               "written settings in order");
    at += id.length + value.length;
    ++index;
  }
  FUZZ_CHECK(index == pairs.size(), "every setting written");
}

// Two raw 64-bit values through write_frame_header: refused exactly above
// the largest integer, and parsed back otherwise.
void check_writer_limits(std::span<const uint8_t> input) {
  if (input.size() < 16) return;
  uint64_t type = 0, length = 0;
  for (size_t i = 0; i < 8; ++i) type = type << 8 | input[i];
  for (size_t i = 8; i < 16; ++i) length = length << 8 | input[i];
  // Both the raw values and the same values brought into range.
  for (int round = 0; round < 2; ++round) {
    ByteBuffer out;
    const bool written = write_frame_header(out, type, length);
    FUZZ_CHECK(written == (type <= kVarintMax && length <= kVarintMax), "write_frame_header's range");
    if (written) {
      std::optional<FrameHeader> header = parse_frame_header(out.view());
      FUZZ_CHECK(header && header->type == type && header->length == length &&
                     header->header_size == out.size() && out.size() == shortest(type) + shortest(length),
                 "a raw header reads back");
    }
    type &= kVarintMax;
    length &= kVarintMax;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  check_writer_limits(input);

  size_t at = 0;
  while (at < input.size()) {
    std::span<const uint8_t> rest = input.subspan(at);
    std::optional<FrameHeader> header = parse_frame_header(rest);
    const Plain type = plain_varint(rest);
    const Plain length = type.complete ? plain_varint(rest.subspan(type.length)) : Plain{};
    if (!type.complete || !length.complete) {
      FUZZ_CHECK(!header.has_value(), "an incomplete header parses as incomplete");
      break;
    }
    FUZZ_CHECK(header.has_value(), "a complete header parses");
    FUZZ_CHECK(header->type == type.value && header->length == length.value, "the header's values");
    FUZZ_CHECK(header->header_size == type.length + length.length, "the header's size");

    ByteBuffer rewritten;
    FUZZ_CHECK(write_frame_header(rewritten, header->type, header->length), "a parsed header can be written");
    std::optional<FrameHeader> back = parse_frame_header(rewritten.view());
    FUZZ_CHECK(back && back->type == header->type && back->length == header->length, "the header round-trips");
    FUZZ_CHECK(back->header_size == rewritten.size() && back->header_size <= header->header_size,
               "the rewritten header is the shortest form");
    FUZZ_CHECK(back->header_size == shortest(header->type) + shortest(header->length), "shortest integers");
    // A header cut anywhere short is incomplete.
    for (size_t cut = 0; cut < rewritten.size(); ++cut)
      FUZZ_CHECK(!parse_frame_header(rewritten.view().first(cut)).has_value(), "a cut header is incomplete");

    at += header->header_size;
    const size_t available = input.size() - at;
    const size_t payload_size = header->length < available ? static_cast<size_t>(header->length) : available;
    std::span<const uint8_t> payload = input.subspan(at, payload_size);
    if (payload_size == header->length) {
      if (carries_one_integer(header->type)) check_varint_payload(header->type, payload);
      if (header->type == kFrameSettings) check_settings(payload);
    }
    at += payload_size;
  }
  return 0;
}
