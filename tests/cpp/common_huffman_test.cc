// The table-driven Huffman decoder against RFC 7541 examples, against a
// bit-by-bit reference decoder built from the code table, and on the inputs
// RFC 7541 §5.2 requires it to refuse.
#include "common/huffman.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <utility>

#include "test_bytes.h"

namespace wirl {
namespace {

using test::Bytes;
using test::from_hex;

// Packs symbols MSB-first; the last byte is filled with `padding_bits` (the
// low bits of `padding`) and then, if still partial, with ones.
Bytes pack_codes(const std::vector<uint16_t>& symbols, unsigned padding_bits = 0, uint32_t padding = 0) {
  Bytes out;
  uint64_t accumulator = 0;
  unsigned pending = 0;
  auto push = [&](uint32_t bits, unsigned length) {
    accumulator = (accumulator << length) | bits;
    pending += length;
    while (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<uint8_t>(accumulator >> pending));
    }
  };
  for (uint16_t symbol : symbols) {
    const HuffmanCode code = huffman_code(symbol);
    push(code.bits, code.length);
  }
  if (padding_bits > 0) push(padding, padding_bits);
  if (pending > 0) push((1u << (8 - pending)) - 1, 8 - pending);
  return out;
}

std::vector<uint16_t> symbols_of(const Bytes& text) { return {text.begin(), text.end()}; }

// Bit-at-a-time decoding straight from the code table, written independently of
// the generated automaton: nullopt where RFC 7541 §5.2 requires an error.
std::optional<Bytes> reference_decode(const Bytes& input) {
  static const std::map<std::pair<unsigned, uint32_t>, uint16_t> codes = [] {
    std::map<std::pair<unsigned, uint32_t>, uint16_t> table;
    for (uint16_t symbol = 0; symbol <= kHuffmanEosSymbol; ++symbol) {
      const HuffmanCode code = huffman_code(symbol);
      table[{code.length, code.bits}] = symbol;
    }
    return table;
  }();
  Bytes out;
  uint32_t code = 0;
  unsigned length = 0;
  for (uint8_t byte : input) {
    for (int bit = 7; bit >= 0; --bit) {
      code = (code << 1) | ((byte >> bit) & 1);
      ++length;
      auto match = codes.find({length, code});
      if (match != codes.end()) {
        if (match->second == kHuffmanEosSymbol) return std::nullopt;
        out.push_back(static_cast<uint8_t>(match->second));
        code = 0;
        length = 0;
      } else if (length > 30) {
        return std::nullopt;
      }
    }
  }
  // Leftover bits must be a run of fewer than eight ones.
  if (length > 7 || code != (1u << length) - 1) return std::nullopt;
  return out;
}

std::optional<Bytes> table_decode(const Bytes& input) {
  const Result<size_t> measured = huffman_decode(input, nullptr);
  Bytes out(huffman_decoded_length_bound(input.size()) + 1, 0xAA);
  const Result<size_t> decoded = huffman_decode(input, out.data());
  EXPECT_EQ(measured.error(), decoded.error()) << "measuring and decoding must agree";
  if (!decoded.ok()) return std::nullopt;
  EXPECT_EQ(measured.value(), decoded.value());
  EXPECT_LE(decoded.value(), huffman_decoded_length_bound(input.size()));
  out.resize(decoded.value());
  return out;
}

struct KnownString {
  const char* text;
  const char* hex;
};

// The Huffman-coded strings of RFC 7541 Appendix C.4 and C.6.
const KnownString kRfcExamples[] = {
    {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
    {"no-cache", "a8eb10649cbf"},
    {"custom-key", "25a849e95ba97d7f"},
    {"custom-value", "25a849e95bb8e8b4bf"},
    {"302", "6402"},
    {"private", "aec3771a4b"},
    {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
    {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
    {"gzip", "9bd9ab"},
    {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
     "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
    {"", ""},
};

TEST(HuffmanTest, DecodesRfcExamples) {
  for (const KnownString& example : kRfcExamples) {
    SCOPED_TRACE(example.text);
    const std::optional<Bytes> decoded = table_decode(from_hex(example.hex));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(test::text_of(*decoded), example.text);
    // The code table reproduces the RFC's encoding bit for bit.
    EXPECT_EQ(test::to_hex(pack_codes(symbols_of(test::bytes_of(example.text)))), example.hex);
  }
}

TEST(HuffmanTest, EverySymbolDecodesAloneAndBetweenOthers) {
  for (uint16_t symbol = 0; symbol < kHuffmanEosSymbol; ++symbol) {
    SCOPED_TRACE(symbol);
    const Bytes alone = {static_cast<uint8_t>(symbol)};
    EXPECT_EQ(table_decode(pack_codes({symbol})), alone);
    // Shifting the symbol across every bit position of a nibble.
    for (uint16_t lead : {'0', 'a', '%', 'Z'}) {
      const Bytes pair = {static_cast<uint8_t>(lead), static_cast<uint8_t>(symbol), static_cast<uint8_t>(lead)};
      EXPECT_EQ(table_decode(pack_codes(symbols_of(pair))), pair);
    }
  }
}

TEST(HuffmanTest, RandomStringsRoundTrip) {
  std::mt19937 random(7541);
  for (int round = 0; round < 2000; ++round) {
    Bytes text(random() % 64);
    for (uint8_t& byte : text) byte = static_cast<uint8_t>(random());
    EXPECT_EQ(table_decode(pack_codes(symbols_of(text))), text);
  }
}

TEST(HuffmanTest, AgreesWithReferenceOnArbitraryBits) {
  // Random bytes are mostly invalid Huffman input: this compares acceptance,
  // refusal and output with the bit-by-bit decoder.
  std::mt19937 random(9113);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes input(1 + random() % 12);
    // Bias towards ones so that long codes, EOS and padding runs come up often.
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(random() | (round % 2 ? random() : 0));
    const std::optional<Bytes> expected = reference_decode(input);
    EXPECT_EQ(table_decode(input), expected) << test::to_hex(input);
    accepted += expected.has_value();
  }
  EXPECT_GT(accepted, 1000) << "the sample should exercise both outcomes";
  EXPECT_LT(accepted, 19000);
}

struct InvalidCase {
  const char* name;
  Bytes input;
};

TEST(HuffmanTest, RefusesWhatRfc7541Forbids) {
  const HuffmanCode eos = huffman_code(kHuffmanEosSymbol);
  ASSERT_EQ(eos.length, 30);
  const InvalidCase cases[] = {
      {"eos_alone", pack_codes({kHuffmanEosSymbol})},
      {"eos_after_symbol", pack_codes({'a', kHuffmanEosSymbol})},
      {"eos_before_symbol", pack_codes({kHuffmanEosSymbol, 'a'})},
      {"eight_one_bits_of_padding", from_hex("ff")},
      {"padding_of_a_full_extra_byte", test::concat({pack_codes({'a'}), from_hex("ff")})},
      {"padding_with_a_zero_bit", pack_codes({'0'}, 3, 0b101)},
      {"padding_all_zero", pack_codes({'0'}, 3, 0b000)},
      {"padding_ending_in_zero", pack_codes({'0'}, 3, 0b110)},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(huffman_decode(c.input, nullptr).error(), Error::EncodingError);
    Bytes out(huffman_decoded_length_bound(c.input.size()));
    EXPECT_EQ(huffman_decode(c.input, out.data()).error(), Error::EncodingError);
    EXPECT_EQ(reference_decode(c.input), std::nullopt) << "the case itself is wrong";
  }
}

TEST(HuffmanTest, AcceptsValidEndings) {
  // '0' has the 5-bit code 00000: eight of them end exactly on a byte boundary.
  EXPECT_EQ(table_decode(from_hex("0000000000")), test::bytes_of("00000000"));
  // Seven one-bits of padding, the longest allowed.
  EXPECT_EQ(table_decode(pack_codes({'0'})), test::bytes_of("0"));
  EXPECT_EQ(test::to_hex(pack_codes({'0'})), "07");
  EXPECT_EQ(table_decode({}), Bytes{});
}

}  // namespace
}  // namespace wirl
