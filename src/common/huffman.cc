// Table-driven Huffman decoding. The input is read through a 64-bit buffer
// refilled up to eight bytes at a time; the next kHuffmanLookupBits bits index
// one table that gives the one or two symbols they start with and the bits
// those take, and the rare longer codes are decoded from the canonical order
// of the code. The tables are generated from the RFC by
// tools/gen_hpack_tables.py.
#include "common/huffman.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace wirl {

namespace {

// What the next kHuffmanLookupBits bits start with (see huffman_tables.inc).
struct HuffmanLookupEntry {
  uint8_t first_symbol;
  // Equal to first_symbol when only one code fits in the lookup bits.
  uint8_t second_symbol;
  // 1 or 2; 0 when the first code is longer than kHuffmanLookupBits.
  uint8_t symbol_count;
  // The length of the symbols' codes together.
  uint8_t bit_length;
};

// All codes of one length longer than kHuffmanLookupBits, left-aligned in 32
// bits: they fill [first_code, end), in the order of kHuffmanLongSymbols.
struct HuffmanLongCodes {
  uint8_t length;
  uint32_t first_code;
  uint64_t end;
  uint16_t first_index;
};

#include "common/huffman_tables.inc"

constexpr unsigned kShortestCode = 5;
// A string may end in at most seven bits of padding (RFC 7541 §5.2).
constexpr unsigned kLongestPadding = 7;
// A refill that does not run out of input leaves at least this many bits.
constexpr unsigned kRefilledBits = 56;
// Lookups per refill in the bulk loop: each takes at most kHuffmanLookupBits
// bits, so all of them have those bits buffered.
constexpr int kLookupsPerRefill = 4;
static_assert(kLookupsPerRefill * kHuffmanLookupBits <= kRefilledBits);
// The index taken after those lookups, before the refill, must still lie
// within the 64 bits the previous refill filled.
static_assert((kLookupsPerRefill + 1) * kHuffmanLookupBits <= 64);
static_assert(kHuffmanLongestCode <= 32, "long codes are matched in a 32-bit window");

uint64_t load_big_endian(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

uint32_t load_big_endian32(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
  return word;
}

// The input as a stream of bits. `bits` holds the next `count` input bits in
// its most significant bits; below them it holds either zeros or copies of the
// input bits that follow (a later refill ORs the same bits in again), and
// zeros past the end of the input. So once the input is exhausted, a lookup
// that looks past `count` sees zeros.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> input) : next_(input.data()), end_(input.data() + input.size()) {
    // A string shorter than eight bytes is buffered whole now; refill() then
    // only ever loads eight bytes that lie inside the input.
    const size_t size = input.size();
    if (size < sizeof(uint64_t)) {
      // Overlapping loads that together cover the string and nothing past it:
      // the bytes they share land on the same bits.
      const uint8_t* const bytes = input.data();
      if (size >= 4) {
        bits = uint64_t{load_big_endian32(bytes)} << 32 | uint64_t{load_big_endian32(end_ - 4)} << (64 - 8 * size);
      } else if (size > 0) {
        bits = uint64_t{bytes[0]} << 56 | uint64_t{bytes[size / 2]} << (56 - 8 * (size / 2)) |
               uint64_t{bytes[size - 1]} << (64 - 8 * size);
      }
      count = static_cast<unsigned>(8 * size);
      next_ = end_;
    }
  }

  // Buffers as many whole bytes as fit: afterwards count >= kRefilledBits,
  // unless the input is exhausted.
  void refill() {
    const size_t remaining = static_cast<size_t>(end_ - next_);
    if (remaining == 0) return;
    // The last few bytes come from the input's last eight bytes, shifted so
    // that zeros follow them.
    const uint64_t word = remaining >= sizeof(uint64_t)
                              ? load_big_endian(next_)
                              : load_big_endian(end_ - sizeof(uint64_t)) << (8 * (sizeof(uint64_t) - remaining));
    bits |= word >> count;
    const size_t taken = std::min<size_t>((63 - count) / 8, remaining);
    next_ += taken;
    count += static_cast<unsigned>(8 * taken);
  }

  size_t lookup_index() const { return static_cast<size_t>(bits >> (64 - kHuffmanLookupBits)); }

  void consume(unsigned length) {
    bits <<= length;
    count -= length;
  }

  uint64_t bits = 0;
  unsigned count = 0;

 private:
  const uint8_t* next_;
  const uint8_t* const end_;
};

struct LongCode {
  uint16_t symbol;
  unsigned length;
};

// Decodes a code longer than kHuffmanLookupBits from the top of `bits`. The
// code is canonical (RFC 7541 Appendix B numbers the codes of each length
// consecutively, shorter lengths first), so the length is that of the first
// range holding the next 32 bits, and the symbol follows from the offset.
LongCode decode_long_code(uint64_t bits) {
  const uint64_t window = bits >> 32;
  constexpr size_t kRows = std::size(kHuffmanLongCodes);
  size_t row = 0;
  // The last range ends at 2^32, so it holds whatever the others do not.
  while (row + 1 < kRows && window >= kHuffmanLongCodes[row].end) ++row;
  const HuffmanLongCodes& codes = kHuffmanLongCodes[row];
  const uint64_t offset = (window - codes.first_code) >> (32 - codes.length);
  return {kHuffmanLongSymbols[codes.first_index + offset], codes.length};
}

// RFC 7541 §5.2: what is left after the last symbol must be at most seven
// bits, and those must be the most significant bits of EOS, that is all ones.
// Anything longer either holds a whole code or is more padding than allowed.
Result<size_t> check_padding(const BitReader& reader, size_t length) {
  if (reader.count > kLongestPadding) return Error::EncodingError;
  if (reader.count > 0 && (~reader.bits >> (64 - reader.count)) != 0) return Error::EncodingError;
  return length;
}

template <bool kWrite>
Result<size_t> decode(std::span<const uint8_t> input, uint8_t* output) {
  BitReader reader(input);
  size_t length = 0;
  // Both bytes of an entry are stored unconditionally, the second at the
  // position of the entry's last symbol: with one symbol it lands on the
  // first, so nothing is written past the decoded length (a caller may size
  // `output` from a measuring pass).
  auto emit = [&](const HuffmanLookupEntry& entry) {
    if constexpr (kWrite) {
      output[length] = entry.first_symbol;
      output[length + entry.symbol_count - 1] = entry.second_symbol;
    }
    length += entry.symbol_count;
  };
  auto emit_one = [&](uint8_t symbol) {
    if constexpr (kWrite) output[length] = symbol;
    ++length;
  };

  // Bulk: every lookup reads bits that are all input, so no end checks. The
  // next index is taken before each refill, so that the refill's OR is not on
  // the chain of dependent lookups (a refill fills all 64 bits of the buffer,
  // and what it adds below `count` leaves the buffered bits as they were).
  reader.refill();
  size_t index = reader.lookup_index();
  while (reader.count >= kRefilledBits) {
#pragma GCC unroll 4
    for (int lookup = 0; lookup < kLookupsPerRefill; ++lookup) {
      const HuffmanLookupEntry& entry = kHuffmanLookup[index];
      if (entry.symbol_count == 0) [[unlikely]] {
        // After three lookups a long code may not be buffered whole yet; the
        // refill below comes first then.
        if (reader.count >= kHuffmanLongestCode) {
          const LongCode code = decode_long_code(reader.bits);
          // RFC 7541 §5.2: EOS inside a string is an error.
          if (code.symbol == kHuffmanEosSymbol) return Error::EncodingError;
          emit_one(static_cast<uint8_t>(code.symbol));
          reader.consume(code.length);
          reader.refill();
          index = reader.lookup_index();
        }
        break;
      }
      emit(entry);
      reader.consume(entry.bit_length);
      index = reader.lookup_index();
    }
    reader.refill();
  }

  // The end: the input is exhausted and fewer than kRefilledBits bits are
  // left, followed by zeros. A code the lookup finds but that is longer than
  // what is left means the rest is not a code, only possibly padding.
  while (reader.count >= kShortestCode) {
    const HuffmanLookupEntry& entry = kHuffmanLookup[reader.lookup_index()];
    if (entry.symbol_count == 0) {
      const LongCode code = decode_long_code(reader.bits);
      if (code.length > reader.count) break;
      if (code.symbol == kHuffmanEosSymbol) return Error::EncodingError;
      emit_one(static_cast<uint8_t>(code.symbol));
      reader.consume(code.length);
    } else if (entry.bit_length <= reader.count) {
      emit(entry);
      reader.consume(entry.bit_length);
    } else {
      const unsigned first_length = kHuffmanCodes[entry.first_symbol].length;
      if (first_length > reader.count) break;
      emit_one(entry.first_symbol);
      reader.consume(first_length);
    }
  }
  return check_padding(reader, length);
}

}  // namespace

HuffmanCode huffman_code(uint16_t symbol) { return kHuffmanCodes[symbol]; }

Result<size_t> huffman_decode(std::span<const uint8_t> input, uint8_t* output) {
  return output != nullptr ? decode<true>(input, output) : decode<false>(input, output);
}

}  // namespace wirl
