// QUIC variable-length integers (RFC 9000 §16), shared by QUIC, HTTP/3 and
// QPACK. The two high bits of the first byte give the encoded length (1, 2, 4
// or 8 bytes); the remaining bits, big-endian, give the value.
//
// Decoding accepts every length for every value: peers may send non-minimal
// encodings, including for frame types (RFC 9000 §12.4). Encoding always
// writes the shortest form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"

namespace wirl {

inline constexpr uint64_t kVarintMax = (uint64_t{1} << 62) - 1;

// Length in bytes of the shortest encoding of `value`, or 0 when the value
// exceeds kVarintMax and cannot be encoded at all.
constexpr size_t varint_length(uint64_t value) {
  if (value <= 63) return 1;
  if (value <= 16383) return 2;
  if (value <= 1073741823) return 4;
  if (value <= kVarintMax) return 8;
  return 0;
}

// Total encoded length announced by the first byte of a varint.
constexpr size_t varint_length_from_first_byte(uint8_t first) { return size_t{1} << (first >> 6); }

struct DecodedVarint {
  uint64_t value = 0;
  size_t length = 0;  // bytes consumed
};

// Decodes the varint at the start of `bytes`. Fails with Truncated when the
// input is empty or shorter than the length the first byte announces; never
// reads past `bytes`.
inline Result<DecodedVarint> decode_varint(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Error::Truncated;
  size_t length = varint_length_from_first_byte(bytes[0]);
  if (bytes.size() < length) return Error::Truncated;
  uint64_t value = bytes[0] & 0x3f;
  for (size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
  return DecodedVarint{value, length};
}

// Writes the shortest encoding of `value` to `out`, which must have room for
// varint_length(value) bytes; `value` must be at most kVarintMax. Returns the
// number of bytes written.
inline size_t write_varint(uint8_t* out, uint64_t value) {
  size_t length = varint_length(value);
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (size_t i = length; i-- > 0;) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  out[0] |= kPrefix[length];
  return length;
}

// Appends the shortest encoding of `value`. Fails with TooLarge above
// kVarintMax (nothing is written) or OutOfMemory.
[[nodiscard]] inline Error append_varint(ByteBuffer& out, uint64_t value) {
  size_t length = varint_length(value);
  if (length == 0) return Error::TooLarge;
  uint8_t* at = out.extend(length);
  if (at == nullptr) return Error::OutOfMemory;
  write_varint(at, value);
  return Error::None;
}

}  // namespace wirl
