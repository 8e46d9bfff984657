// Reading and writing RFC 7541 §5.1 prefixed integers.
#include "common/prefixed_int.h"

namespace wirl {

namespace {
constexpr uint64_t prefix_mask(unsigned prefix_bits) { return (uint64_t{1} << prefix_bits) - 1; }
}  // namespace

Result<uint64_t> read_prefixed_int(const uint8_t** cursor, const uint8_t* end, unsigned prefix_bits) {
  const uint8_t* p = *cursor;
  if (p == end) return Error::Truncated;
  const uint64_t mask = prefix_mask(prefix_bits);
  const uint64_t prefix_value = *p++ & mask;
  if (prefix_value < mask) {
    *cursor = p;
    return prefix_value;
  }
  // All prefix bits set: the rest of the value follows, least significant
  // seven bits first, with the top bit of each byte saying "more follows".
  uint64_t rest = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (p == end) return Error::Truncated;
    const uint8_t byte = *p++;
    if (shift == 63) {
      // The tenth continuation byte can only hold bit 63 and must end the integer.
      if (byte > 1) return Error::TooLarge;
      rest |= uint64_t{byte} << 63;
      break;
    }
    rest |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (rest > UINT64_MAX - mask) return Error::TooLarge;
  *cursor = p;
  return mask + rest;
}

size_t write_prefixed_int(uint8_t* out, uint8_t high_bits, unsigned prefix_bits, uint64_t value) {
  const uint64_t mask = prefix_mask(prefix_bits);
  const uint8_t flags = static_cast<uint8_t>(high_bits & ~mask);
  if (value < mask) {
    out[0] = static_cast<uint8_t>(flags | value);
    return 1;
  }
  out[0] = static_cast<uint8_t>(flags | mask);
  value -= mask;
  size_t length = 1;
  while (value >= 0x80) {
    out[length++] = static_cast<uint8_t>(0x80 | (value & 0x7F));
    value >>= 7;
  }
  out[length++] = static_cast<uint8_t>(value);
  return length;
}

size_t prefixed_int_size(unsigned prefix_bits, uint64_t value) {
  const uint64_t mask = prefix_mask(prefix_bits);
  if (value < mask) return 1;
  value -= mask;
  size_t length = 2;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

bool append_prefixed_int(ByteBuffer& out, uint8_t high_bits, unsigned prefix_bits, uint64_t value) {
  uint8_t encoded[kMaxPrefixedIntBytes];
  return out.append(encoded, write_prefixed_int(encoded, high_bits, prefix_bits, value));
}

}  // namespace wirl
