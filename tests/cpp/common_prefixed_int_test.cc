// RFC 7541 §5.1 prefixed integers: known encodings, malformed input, and
// write/read round trips at every prefix width.
#include "common/prefixed_int.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace wirl {
namespace {

using test::Bytes;
using test::from_hex;

// One input for the reader. The name becomes part of the generated test name, so it must be unique
// and use only letters, digits and underscores.
struct DecodeCase {
  const char* name;
  unsigned prefix_bits;
  const char* hex;
  Error error;       // None for a valid integer
  uint64_t value;    // when valid
  size_t consumed;   // when valid
};

// Worked example: in 1f9a0a the 5-bit prefix gives 31, 9a adds 26 and 0a adds 10 * 128, making
// 1337. At the upper limit the continuation bytes sum to 2^64 - 128 and the 7-bit prefix adds 127,
// exactly UINT64_MAX; starting them with 81 instead of 80 adds one more and overflows.
const DecodeCase kDecodeCases[] = {
    {"rfc_c_1_1_ten_in_5_bits", 5, "0a", Error::None, 10, 1},
    {"rfc_c_1_2_1337_in_5_bits", 5, "1f9a0a", Error::None, 1337, 3},
    {"rfc_c_1_3_42_in_8_bits", 8, "2a", Error::None, 42, 1},
    {"flag_bits_above_prefix_ignored", 5, "ea", Error::None, 10, 1},
    {"prefix_all_ones_then_zero", 5, "1f00", Error::None, 31, 2},
    {"redundant_continuation_bytes", 5, "1f8000", Error::None, 31, 3},
    {"stops_at_last_byte_trailing_untouched", 7, "7f0105", Error::None, 128, 2},
    {"one_bit_prefix_zero", 1, "fe", Error::None, 0, 1},
    {"max_uint64_in_eleven_bytes", 7, "7f80ffffffffffffffff01", Error::None, UINT64_MAX, 11},
    {"empty_input", 5, "", Error::Truncated, 0, 0},
    {"prefix_full_without_continuation", 5, "1f", Error::Truncated, 0, 0},
    {"continuation_flag_on_last_byte", 5, "1f9a", Error::Truncated, 0, 0},
    {"bit_64_set", 7, "7f80ffffffffffffffff02", Error::TooLarge, 0, 0},
    {"eleventh_byte_continues", 7, "7f80ffffffffffffffff81", Error::TooLarge, 0, 0},
    {"sum_with_prefix_overflows", 7, "7f81ffffffffffffffff01", Error::TooLarge, 0, 0},
};

class PrefixedIntDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PrefixedIntDecodeTest, DecodesOrRefuses) {
  const DecodeCase& c = GetParam();
  const Bytes input = from_hex(c.hex);
  const uint8_t* cursor = input.data();
  const Result<uint64_t> result = read_prefixed_int(&cursor, input.data() + input.size(), c.prefix_bits);
  // Fatal on mismatch, so the value below is read only from a result whose error is None.
  ASSERT_EQ(result.error(), c.error);
  if (c.error == Error::None) {
    EXPECT_EQ(result.value(), c.value);
    // Trailing input must stay unread: 7f0105 consumes two bytes and leaves 05.
    EXPECT_EQ(static_cast<size_t>(cursor - input.data()), c.consumed);
  } else {
    EXPECT_EQ(cursor, input.data()) << "the cursor must not move on error";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PrefixedIntDecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrefixedIntTest, WriteMatchesKnownEncodings) {
  uint8_t out[kMaxPrefixedIntBytes];
  ASSERT_EQ(write_prefixed_int(out, 0xE0, 5, 1337), 3u);
  EXPECT_EQ(test::to_hex({out, 3}), "ff9a0a");  // flags kept above the prefix
  // The five prefix bits are all ones, 1f, and combine with the flags e0 into ff.
  ASSERT_EQ(write_prefixed_int(out, 0x80, 7, UINT64_MAX), kMaxPrefixedIntBytes);
  // UINT64_MAX - 127 has seven zero low bits, hence the 80 after the prefix. The encoding fills
  // the array, so all of it can be compared.
  EXPECT_EQ(test::to_hex(out), "ff80ffffffffffffffff01");
}

TEST(PrefixedIntTest, RoundTripsAtEveryPrefixWidth) {
  for (unsigned prefix_bits = 1; prefix_bits <= 8; ++prefix_bits) {
    const uint64_t mask = (uint64_t{1} << prefix_bits) - 1;
    // The bits above the prefix, all set: a 5-bit prefix has mask 1f and flags e0, while an 8-bit
    // prefix leaves no flags.
    const uint8_t flags = static_cast<uint8_t>(0xFF & ~mask);
    // These values straddle each change of length: mask - 1 is the last to fit in the prefix, mask
    // needs a following zero byte, mask + 127 is the last with one continuation byte and mask +
    // 128 needs two.
    for (uint64_t value : {uint64_t{0}, mask - 1, mask, mask + 1, mask + 127, mask + 128, uint64_t{1} << 32,
                           UINT64_MAX - mask, UINT64_MAX}) {
      SCOPED_TRACE(testing::Message() << "prefix " << prefix_bits << " value " << value);
      ByteBuffer buffer;
      ASSERT_TRUE(append_prefixed_int(buffer, flags, prefix_bits, value));
      EXPECT_EQ(buffer.size(), prefixed_int_size(prefix_bits, value));
      EXPECT_EQ(buffer.data()[0] & flags, flags);
      const uint8_t* cursor = buffer.data();
      const Result<uint64_t> decoded = read_prefixed_int(&cursor, buffer.data() + buffer.size(), prefix_bits);
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(decoded.value(), value);
      // The reader must stop exactly where the writer did, so neither leaves a byte over.
      EXPECT_EQ(cursor, buffer.data() + buffer.size());
    }
  }
}

}  // namespace
}  // namespace wirl
