// The non-indexing HPACK encoder: exact representations for static-name and
// literal-name fields, multi-byte lengths and indices, and round trips through
// the decoder.
#include "h2/hpack/encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "h2/hpack/decoder.h"
#include "h2/hpack/static_table.h"
#include "h2_hpack_test_support.h"
#include "test_bytes.h"

namespace wirl::h2 {
namespace {

using test::bytes_of;
using test::to_hex;
using test_support::Fields;
using test_support::fields_of;

// A field and its full encoding: the name reference or literal name, then the value length and the
// value.
struct EncodeCase {
  std::string name;
  std::string value;
  std::string expected_hex;
};

std::string hex_text(const std::string& text) { return to_hex(bytes_of(text)); }

// A name index below 15 fits in the first byte; from 15 on, that byte is 0f and the rest follows.
// String lengths do the same at 127: length 127 is 7f00, as a full prefix always needs another
// byte, and 300 is 7fad01, since 300 - 127 = 173 = 45 + 1 * 128.
const EncodeCase kEncodeCases[] = {
    {":status", "200", "0803" + hex_text("200")},
    {":method", "GET", "0203" + hex_text("GET")},
    {":method", "POST", "0204" + hex_text("POST")},  // the first entry named :method, whatever its value
    {":path", "/", "04012f"},                          // the value is sent even though entry 4 holds it
    {":authority", "", "0100"},
    {"content-type", "text/plain", "0f100a" + hex_text("text/plain")},  // index 31: 15 + 16
    {"www-authenticate", "x", "0f2e0178"},                              // index 61, the last
    {"abc", "d", "0003" + hex_text("abc") + "01" + hex_text("d")},
    {"Content-Type", "x", "000c" + hex_text("Content-Type") + "0178"},  // names match byte for byte only
    {"x-long", std::string(127, 'v'), "0006" + hex_text("x-long") + "7f00" + hex_text(std::string(127, 'v'))},
    {"x-long", std::string(300, 'v'), "0006" + hex_text("x-long") + "7fad01" + hex_text(std::string(300, 'v'))},
};

TEST(HpackEncoderTest, EncodesLiteralsWithoutIndexing) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    ASSERT_EQ(hpack_encode_field(out, bytes_of(c.name), bytes_of(c.value)), Error::None);
    EXPECT_EQ(to_hex(out.view()), c.expected_hex);
  }
}

// All cases go into one block, so a wrong length in any field would throw off the reading of those
// after it.
TEST(HpackEncoderTest, DecoderReadsBackEveryCase) {
  ByteBuffer block;
  Fields expected;
  for (const EncodeCase& c : kEncodeCases) {
    ASSERT_EQ(hpack_encode_field(block, bytes_of(c.name), bytes_of(c.value)), Error::None);
    expected.emplace_back(c.name, c.value);
  }
  HpackDecoder decoder;
  HeaderList list;
  ASSERT_EQ(decoder.decode_block(block.view(), list), Error::None);
  EXPECT_EQ(fields_of(list), expected);
  EXPECT_EQ(decoder.dynamic_table().entry_count(), 0u) << "the encoder never indexes";
}

TEST(HpackEncoderTest, RandomFieldsRoundTrip) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(1337);
  // The raised list limit leaves room for the largest round: 19 fields of at most 39 + 4999 + 32
  // bytes come to 96330.
  HpackDecoder decoder(1 << 20);
  HeaderList list;
  for (int round = 0; round < 300; ++round) {
    ByteBuffer block;
    Fields expected;
    // May be 0, in which case an empty block must decode to an empty list.
    const size_t field_count = random() % 20;
    for (size_t i = 0; i < field_count; ++i) {
      std::string name;
      if (random() % 2) {
        // Static indices start at 1, so the random offset is added to 1 and reaches the last
        // entry.
        name = std::string(hpack_static_entry(1 + random() % kHpackStaticTableSize).name);
      } else {
        name.resize(random() % 40);
        // Any byte value may occur, zero included, so names must be carried by length and not end
        // at a terminator.
        for (char& c : name) c = static_cast<char>(random());
      }
      // About a third of the values may be long, which exercises lengths of more than one byte.
      std::string value(random() % 3 == 0 ? random() % 5000 : random() % 20, '\0');
      for (char& c : value) c = static_cast<char>(random());
      ASSERT_EQ(hpack_encode_field(block, bytes_of(name), bytes_of(value)), Error::None);
      expected.emplace_back(name, value);
    }
    ASSERT_EQ(decoder.decode_block(block.view(), list), Error::None);
    ASSERT_EQ(fields_of(list), expected) << "round " << round;
  }
}

}  // namespace
}  // namespace wirl::h2
