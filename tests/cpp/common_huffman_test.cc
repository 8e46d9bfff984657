// The table-driven Huffman decoder against RFC 7541 examples, against a
// bit-by-bit reference decoder built from the code table (on arbitrary bits
// and on randomly damaged encodings), and on the inputs RFC 7541 §5.2 requires
// it to refuse.
#include "common/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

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

constexpr uint8_t kCanary = 0xAA;

std::optional<Bytes> table_decode(const Bytes& input) {
  const Result<size_t> measured = huffman_decode(input, nullptr);
  Bytes out(huffman_decoded_length_bound(input.size()) + 1, kCanary);
  const Result<size_t> decoded = huffman_decode(input, out.data());
  EXPECT_EQ(measured.error(), decoded.error()) << "measuring and decoding must agree";
  if (!decoded.ok()) return std::nullopt;
  EXPECT_EQ(measured.value(), decoded.value());
  EXPECT_LE(decoded.value(), huffman_decoded_length_bound(input.size()));
  // A caller that measures first sizes the output exactly, so nothing may be
  // written past the decoded length (AddressSanitizer builds also catch it on
  // the exactly sized buffer below).
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(decoded.value()), out.end(),
                          [](uint8_t byte) { return byte == kCanary; }))
      << "wrote past the decoded length: " << test::to_hex(input);
  out.resize(decoded.value());
  if (!out.empty()) {
    Bytes exact(out.size());
    const Result<size_t> again = huffman_decode(input, exact.data());
    EXPECT_TRUE(again.ok() && again.value() == out.size());
    EXPECT_EQ(exact, out);
  }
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

// The randomized differential test: symbol strings encoded bit by bit by a
// reference encoder, then damaged in the ways RFC 7541 §5.2 cares about, and
// decoded by both decoders.

// A Huffman string as bits, most significant first.
using Bits = std::vector<bool>;

void append_code(Bits& bits, uint16_t symbol) {
  const HuffmanCode code = huffman_code(symbol);
  for (int position = code.length - 1; position >= 0; --position) bits.push_back(((code.bits >> position) & 1) != 0);
}

// The reference encoder: the codes back to back, no padding yet.
Bits encode_bits(const std::vector<uint16_t>& symbols) {
  Bits bits;
  for (uint16_t symbol : symbols) append_code(bits, symbol);
  return bits;
}

// Fills the last byte with ones, the one valid padding (RFC 7541 §5.2).
size_t pad_with_ones(Bits& bits) {
  const size_t padding = (8 - bits.size() % 8) % 8;
  bits.insert(bits.end(), padding, true);
  return padding;
}

// Packs whole bytes; a partial last byte is completed with ones.
Bytes pack_bits(Bits bits) {
  pad_with_ones(bits);
  Bytes out(bits.size() / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

enum class Alphabet { HeaderText, AnyByte, LongCodes };

// Symbols whose codes are 13 bits or longer, rare in header text.
const std::vector<uint16_t>& long_code_symbols() {
  static const std::vector<uint16_t> symbols = [] {
    std::vector<uint16_t> out;
    for (uint16_t symbol = 0; symbol < kHuffmanEosSymbol; ++symbol) {
      if (huffman_code(symbol).length >= 13) out.push_back(symbol);
    }
    return out;
  }();
  return symbols;
}

uint16_t random_symbol(std::mt19937& random, Alphabet alphabet) {
  constexpr std::string_view kHeaderText = "abcdefghijklmnopqrstuvwxyz0123456789-_.:/=;, %ABCDEFGHXYZ";
  switch (alphabet) {
    case Alphabet::HeaderText:
      if (random() % 16 == 0) return static_cast<uint16_t>(random() % 256);
      return static_cast<uint8_t>(kHeaderText[random() % kHeaderText.size()]);
    case Alphabet::AnyByte:
      return static_cast<uint16_t>(random() % 256);
    case Alphabet::LongCodes:
      // Half long codes, half text, so that both kinds meet at every offset.
      if (random() % 2 == 0) return static_cast<uint8_t>(kHeaderText[random() % kHeaderText.size()]);
      return long_code_symbols()[random() % long_code_symbols().size()];
  }
  return 0;
}

enum class Damage {
  None,              // valid: the codes and the shortest all-ones padding
  PaddingOverAByte,  // 8 to 15 one-bits of padding
  EmbeddedEos,       // the EOS code between two symbols
  ZeroInPadding,     // one bit of the padding cleared
  TruncatedBits,     // cut at any bit, then padded with ones
  TruncatedBytes,    // whole bytes dropped from the end
  RandomTail,        // random bits after the codes, up to two more bytes
  FlippedBit,        // one bit of the valid string flipped
};
constexpr unsigned kDamageKinds = static_cast<unsigned>(Damage::FlippedBit) + 1;

TEST(HuffmanTest, AgreesWithReferenceOnDamagedEncodings) {
  std::mt19937 random(7541'5002);
  int judged_by_reference = 0;
  int accepted_by_reference = 0;
  for (int round = 0; round < 30000; ++round) {
    const auto alphabet = static_cast<Alphabet>(round % 3);
    // Mostly header-sized strings, sometimes long ones for the bulk path.
    const size_t symbol_count = random() % 8 == 0 ? random() % 300 : random() % 40;
    std::vector<uint16_t> symbols(symbol_count);
    for (uint16_t& symbol : symbols) symbol = random_symbol(random, alphabet);
    const Bytes text(symbols.begin(), symbols.end());

    const auto damage = static_cast<Damage>(random() % kDamageKinds);
    Bits bits = encode_bits(symbols);
    std::optional<Bytes> must_give;  // set where the outcome is certain
    bool must_refuse = false;
    switch (damage) {
      case Damage::None:
        must_give = text;
        break;
      case Damage::PaddingOverAByte:
        pad_with_ones(bits);
        bits.insert(bits.end(), 8 + random() % 8, true);
        must_refuse = true;
        break;
      case Damage::EmbeddedEos: {
        Bits before = encode_bits({symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(
                                                                         random() % (symbols.size() + 1))});
        const Bits after(bits.begin() + static_cast<std::ptrdiff_t>(before.size()), bits.end());
        append_code(before, kHuffmanEosSymbol);
        before.insert(before.end(), after.begin(), after.end());
        bits = std::move(before);
        must_refuse = true;
        break;
      }
      case Damage::ZeroInPadding: {
        const size_t padding = pad_with_ones(bits);
        if (padding > 0) bits[bits.size() - 1 - random() % padding] = false;
        if (padding == 0) must_give = text;
        break;
      }
      case Damage::TruncatedBits:
        bits.resize(random() % (bits.size() + 1));
        break;
      case Damage::TruncatedBytes: {
        pad_with_ones(bits);
        const size_t dropped = 1 + random() % 4;
        bits.resize(bits.size() > 8 * dropped ? bits.size() - 8 * dropped : 0);
        break;
      }
      case Damage::RandomTail: {
        const size_t extra = (8 - bits.size() % 8) % 8 + 8 * (random() % 3);
        for (size_t i = 0; i < extra; ++i) bits.push_back(random() % 2 != 0);
        break;
      }
      case Damage::FlippedBit:
        pad_with_ones(bits);
        if (!bits.empty()) bits[random() % bits.size()].flip();
        break;
    }
    const Bytes input = pack_bits(bits);
    SCOPED_TRACE(testing::Message() << "round " << round << ", damage " << static_cast<int>(damage) << ", input "
                                    << test::to_hex(input));
    const std::optional<Bytes> expected = reference_decode(input);
    // The certain outcomes check the reference and the encoder themselves.
    if (must_give) {
      ASSERT_EQ(expected, must_give);
    }
    if (must_refuse) {
      ASSERT_EQ(expected, std::nullopt);
    }
    ASSERT_EQ(table_decode(input), expected);
    if (!must_give && !must_refuse) {
      ++judged_by_reference;
      accepted_by_reference += expected.has_value();
    }
  }
  // The uncertain damages should land on both sides often.
  EXPECT_GT(accepted_by_reference, judged_by_reference / 10);
  EXPECT_LT(accepted_by_reference, judged_by_reference * 9 / 10);
}

}  // namespace
}  // namespace wirl
