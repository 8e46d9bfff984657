// Reading and writing QPACK string literals; the integers are RFC 7541 §5.1's.
#include "h3/qpack/string_literal.h"

#include <cstring>

#include "common/prefixed_int.h"

namespace wirl::h3 {

Result<StringLiteralHeader> read_string_literal_header(const uint8_t** cursor, const uint8_t* end,
                                                       unsigned prefix_bits) {
  if (*cursor == end) return Error::Truncated;
  const bool huffman = (**cursor >> prefix_bits) & 1;
  const Result<uint64_t> length = read_prefixed_int(cursor, end, prefix_bits);
  if (!length.ok()) return length.error();
  return StringLiteralHeader{huffman, length.value()};
}

size_t raw_string_literal_size(unsigned prefix_bits, size_t length) {
  return prefixed_int_size(prefix_bits, length) + length;
}

uint8_t* write_raw_string_literal(uint8_t* out, uint8_t high_bits, unsigned prefix_bits,
                                  std::span<const uint8_t> bytes) {
  // The H flag sits just above the prefix; clearing it marks the string raw.
  const uint8_t flags = static_cast<uint8_t>(high_bits & ~(1u << prefix_bits));
  out += write_prefixed_int(out, flags, prefix_bits, bytes.size());
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace wirl::h3
