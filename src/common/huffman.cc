// Table-driven Huffman decoding: the input is consumed four bits at a time by
// an automaton whose states are the internal nodes of the code tree. The tables
// are generated from the RFC by tools/gen_hpack_tables.py.
#include "common/huffman.h"

namespace wirl {

namespace {

// One step of the automaton (see huffman_tables.inc).
struct HuffmanTransition {
  uint8_t next_state;
  uint8_t symbol;
  uint8_t flags;
};

constexpr uint8_t kEmitsSymbol = 1;
// The four bits completed the EOS code, which must never appear inside a
// string (RFC 7541 §5.2).
constexpr uint8_t kFails = 2;
// The bits read since the last completed symbol are at most seven one-bits: a
// valid end of string.
constexpr uint8_t kAcceptsEnd = 4;

#include "common/huffman_tables.inc"

}  // namespace

HuffmanCode huffman_code(uint16_t symbol) { return kHuffmanCodes[symbol]; }

Result<size_t> huffman_decode(std::span<const uint8_t> input, uint8_t* output) {
  uint8_t state = 0;
  // An empty string is valid; so is any string that ends on a symbol boundary.
  uint8_t flags = kAcceptsEnd;
  size_t length = 0;
  for (uint8_t byte : input) {
    const HuffmanTransition& high = kHuffmanDecodeTable[state][byte >> 4];
    if (high.flags & kFails) return Error::EncodingError;
    if (high.flags & kEmitsSymbol) {
      if (output != nullptr) output[length] = high.symbol;
      ++length;
    }
    const HuffmanTransition& low = kHuffmanDecodeTable[high.next_state][byte & 0x0F];
    if (low.flags & kFails) return Error::EncodingError;
    if (low.flags & kEmitsSymbol) {
      if (output != nullptr) output[length] = low.symbol;
      ++length;
    }
    state = low.next_state;
    flags = low.flags;
  }
  if ((flags & kAcceptsEnd) == 0) return Error::EncodingError;
  return length;
}

}  // namespace wirl
