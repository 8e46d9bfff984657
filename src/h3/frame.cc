// HTTP/3 frame headers and the frames this library writes.
#include "h3/frame.h"

#include "common/varint.h"

namespace wirl::h3 {

namespace {

bool put_varint(ByteBuffer& out, uint64_t value) { return append_varint(out, value) == Error::None; }

}  // namespace

// The length is decoded from where the type ended. For the bytes 07 01 04 the result is type 7,
// length 1 and header_size 2, with the payload starting at 04.
std::optional<FrameHeader> parse_frame_header(std::span<const uint8_t> bytes) {
  Result<DecodedVarint> type = decode_varint(bytes);
  if (!type.ok()) return std::nullopt;
  Result<DecodedVarint> length = decode_varint(bytes.subspan(type.value().length));
  if (!length.ok()) return std::nullopt;
  return FrameHeader{type.value().value, length.value().value, type.value().length + length.value().length};
}

bool write_frame_header(ByteBuffer& out, uint64_t type, uint64_t length) {
  return put_varint(out, type) && put_varint(out, length);
}

// The length field is the encoded size of value: GOAWAY with id 4 becomes 07 01 04, while id 300
// needs two bytes and gets length 2.
bool write_varint_frame(ByteBuffer& out, uint64_t type, uint64_t value) {
  return write_frame_header(out, type, varint_length(value)) && put_varint(out, value);
}

// On failure, out may keep part of the frame, so the caller must discard its contents.
bool write_settings_frame(ByteBuffer& out, std::span<const Setting> settings) {
  // The length precedes the payload, so the pairs are measured first; identifier 1 with value 4096
  // adds 1 + 2 bytes.
  uint64_t length = 0;
  for (const Setting& setting : settings) length += varint_length(setting.id) + varint_length(setting.value);
  if (!write_frame_header(out, kFrameSettings, length)) return false;
  for (const Setting& setting : settings)
    if (!put_varint(out, setting.id) || !put_varint(out, setting.value)) return false;
  return true;
}

// An empty payload is Malformed, and value is written only when the result is Valid.
VarintPayload read_varint_payload(std::span<const uint8_t> payload, uint64_t& value) {
  Result<DecodedVarint> decoded = decode_varint(payload);
  if (!decoded.ok()) return VarintPayload::Malformed;
  if (decoded.value().length != payload.size()) return VarintPayload::TrailingBytes;
  value = decoded.value().value;
  return VarintPayload::Valid;
}

}  // namespace wirl::h3
