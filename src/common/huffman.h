// The static Huffman code of RFC 7541 Appendix B, shared by HPACK and QPACK
// (RFC 9204 §4.1.2 reuses it). This library only decodes Huffman strings; it
// always sends string literals raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace wirl {

inline constexpr uint16_t kHuffmanEosSymbol = 256;

// One code of the table: `bits` holds the code in its low `length` bits.
struct HuffmanCode {
  uint32_t bits;
  uint8_t length;
};

// The code of `symbol` (0..255, or kHuffmanEosSymbol).
HuffmanCode huffman_code(uint16_t symbol);

// Upper bound on the decoded length of `encoded_length` input bytes: every code
// is at least five bits long.
constexpr size_t huffman_decoded_length_bound(size_t encoded_length) { return encoded_length * 8 / 5; }

// Decodes a Huffman-coded string. With `output` null nothing is written and only
// the decoded length is computed; otherwise `output` must have room for that
// length (huffman_decoded_length_bound(input.size()) is always enough) and
// receives the decoded bytes. Returns the decoded length, or EncodingError if
// the input contains the EOS code, or ends in padding that is longer than seven
// bits or not all ones (RFC 7541 §5.2). After an error, `output` holds garbage
// up to the bound.
Result<size_t> huffman_decode(std::span<const uint8_t> input, uint8_t* output);

}  // namespace wirl
