// QPACK string literals (RFC 9204 §4.1.2): an H (Huffman) flag followed by a
// length with an N-bit prefix and that many bytes, the flag and prefix
// sharing a byte with whatever bits come before them. Shared by the field
// section decoder and the encoder-stream reader; both encoders of this
// library write only raw strings (H clear).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace wirl::h3 {

// The header of a string literal: the flag and the encoded length.
struct StringLiteralHeader {
  bool huffman = false;
  uint64_t length = 0;  // encoded bytes that follow
};

// Reads the flag (`huffman_flag`, the bit of the first byte just above the
// length prefix) and the `prefix_bits`-bit length at *cursor, moving *cursor
// past them. Errors, with *cursor unchanged: Truncated (the input ends inside
// the header), TooLarge (the length does not fit 64 bits).
Result<StringLiteralHeader> read_string_literal_header(const uint8_t** cursor, const uint8_t* end,
                                                       unsigned prefix_bits);

// The fewest bytes that `encoded_length` bytes of a string literal can decode
// to: the length itself for a raw string; for a Huffman string, every code is
// at most 30 bits and the padding at most 7, so at least (8L - 7) / 30
// symbols, rounded up.
constexpr uint64_t min_decoded_length(const StringLiteralHeader& header) {
  if (!header.huffman || header.length == 0) return header.length;
  if (header.length > UINT64_MAX / 8) return UINT64_MAX / 30;
  return (header.length * 8 - 7 + 29) / 30;
}

// Size in bytes of a raw string literal of `length` bytes with a
// `prefix_bits`-bit length prefix.
size_t raw_string_literal_size(unsigned prefix_bits, size_t length);

// Writes a raw string literal (H clear) at `out`, OR-ing `high_bits` (the bits
// above the flag) into the first byte; returns the byte after it. `out` must
// have room for raw_string_literal_size bytes.
uint8_t* write_raw_string_literal(uint8_t* out, uint8_t high_bits, unsigned prefix_bits,
                                  std::span<const uint8_t> bytes);

}  // namespace wirl::h3
