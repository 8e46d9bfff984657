// Variable-length integers (RFC 9000 §16) and the byte cursor built on them.
#include <gtest/gtest.h>

#include <vector>

#include "common/byte_reader.h"
#include "common/varint.h"

namespace wirl {
namespace {

struct VarintCase {
  std::vector<uint8_t> bytes;
  uint64_t value;
};

// RFC 9000 Appendix A.1 examples, then each length at its boundaries.
const VarintCase kMinimalCases[] = {
    {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
    {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
    {{0x7b, 0xbd}, 15293},
    {{0x25}, 37},
    {{0x00}, 0},
    {{0x3f}, 63},
    {{0x40, 0x40}, 64},
    {{0x7f, 0xff}, 16383},
    {{0x80, 0x00, 0x40, 0x00}, 16384},
    {{0xbf, 0xff, 0xff, 0xff}, 1073741823},
    {{0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}, 1073741824},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kVarintMax},
};

TEST(Varint, DecodesAndEncodesShortestForms) {
  for (const VarintCase& c : kMinimalCases) {
    SCOPED_TRACE(c.value);
    Result<DecodedVarint> decoded = decode_varint(c.bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().value, c.value);
    EXPECT_EQ(decoded.value().length, c.bytes.size());

    ByteBuffer out;
    ASSERT_EQ(append_varint(out, c.value), Error::None);
    EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size()), c.bytes);
    EXPECT_EQ(varint_length(c.value), c.bytes.size());
  }
}

TEST(Varint, AcceptsNonMinimalEncodings) {
  // RFC 9000 Appendix A.1: 0x4025 also decodes to 37.
  const VarintCase cases[] = {
      {{0x40, 0x25}, 37},
      {{0x80, 0x00, 0x00, 0x25}, 37},
      {{0xc0, 0, 0, 0, 0, 0, 0, 0x25}, 37},
      {{0x40, 0x01}, 1},
  };
  for (const VarintCase& c : cases) {
    Result<DecodedVarint> decoded = decode_varint(c.bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().value, c.value);
    EXPECT_EQ(decoded.value().length, c.bytes.size());
  }
}

TEST(Varint, RefusesValuesAbove62Bits) {
  for (uint64_t value : {kVarintMax + 1, UINT64_MAX}) {
    ByteBuffer out;
    EXPECT_EQ(append_varint(out, value), Error::TooLarge);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(varint_length(value), 0u);
  }
}

TEST(Varint, EveryShortPrefixIsTruncated) {
  // Each prefix is copied to a buffer of exactly its size, so that a read past
  // it shows up under the sanitizer build.
  for (const VarintCase& c : kMinimalCases) {
    for (size_t size = 0; size < c.bytes.size(); ++size) {
      std::vector<uint8_t> prefix(c.bytes.begin(), c.bytes.begin() + size);
      EXPECT_EQ(decode_varint(prefix).error(), Error::Truncated) << c.value << " cut at " << size;
    }
  }
}

TEST(ByteReader, FailedReadsLeaveTheCursorInPlace) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x80};
  ByteReader reader(bytes);
  uint8_t first = 0;
  ASSERT_TRUE(reader.read_u8(first));
  EXPECT_EQ(first, 1);

  uint32_t word = 0;
  uint64_t varint = 0;
  std::span<const uint8_t> slice;
  EXPECT_FALSE(reader.read_u32(word));
  EXPECT_FALSE(reader.read_bytes(4, slice));
  EXPECT_FALSE(reader.skip(4));
  EXPECT_EQ(reader.position(), 1u);

  uint64_t pair = 0;
  ASSERT_TRUE(reader.read_big_endian(2, pair));
  EXPECT_EQ(pair, 0x0203u);
  // 0x80 announces a 4-byte varint but only one byte is left.
  EXPECT_FALSE(reader.read_varint(varint));
  EXPECT_EQ(reader.remaining(), 1u);
  EXPECT_EQ(reader.consumed().size(), 3u);
}

}  // namespace
}  // namespace wirl
