// HPACK decoding: the RFC 7541 Appendix C sequences with their table sizes,
// one table of single-block cases (every representation, every refusal), the
// header-list limit, and the size update required after a lowered limit.
#include "h2/hpack/decoder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "h2_hpack_test_support.h"
#include "test_bytes.h"

namespace wirl::h2 {
namespace {

using test::Bytes;
using test::from_hex;
using test_support::Fields;
using test_support::fields_of;

struct SequenceStep {
  const char* hex;
  Fields fields;
  size_t table_size;
};

// RFC 7541 C.3: requests sharing one decoder, no Huffman coding.
const std::vector<SequenceStep> kRequestSequence = {
    {"828684410f7777772e6578616d706c652e636f6d",
     {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}},
     57},
    {"828684be58086e6f2d6361636865",
     {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"},
      {"cache-control", "no-cache"}},
     110},
    {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565",
     {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"}, {":authority", "www.example.com"},
      {"custom-key", "custom-value"}},
     164},
};

// RFC 7541 C.5: responses with a 256-byte table, so that entries are evicted.
const std::vector<SequenceStep> kResponseSequence = {
    {"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e1768747470733a2f2f"
     "7777772e6578616d706c652e636f6d",
     {{":status", "302"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"location", "https://www.example.com"}},
     222},
    {"4803333037c1c0bf",
     {{":status", "307"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"location", "https://www.example.com"}},
     222},
    {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d4153444a4b48514b425a"
     "584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31",
     {{":status", "200"}, {"cache-control", "private"}, {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
      {"location", "https://www.example.com"}, {"content-encoding", "gzip"},
      {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}},
     215},
};

// Steps must run in order on one decoder, because later blocks refer to entries that earlier ones
// inserted.
void run_sequence(HpackDecoder& decoder, const std::vector<SequenceStep>& steps) {
  HeaderList list;
  for (const SequenceStep& step : steps) {
    SCOPED_TRACE(step.hex);
    ASSERT_EQ(decoder.decode_block(from_hex(step.hex), list), Error::None);
    EXPECT_EQ(fields_of(list), step.fields);
    // With 256 bytes, the second response inserts a 42-byte :status entry into a table of 222.
    // That would make 264, so the oldest entry, also 42 bytes, is evicted and the size is 222
    // again.
    EXPECT_EQ(decoder.dynamic_table().size(), step.table_size);
  }
}

TEST(HpackDecoderTest, RfcRequestSequence) {
  HpackDecoder decoder;
  run_sequence(decoder, kRequestSequence);
}

TEST(HpackDecoderTest, RfcResponseSequenceWithEviction) {
  HpackDecoder decoder;
  // The update 3fe101 below reads as 31 from the full five-bit prefix, plus 0x61 = 97, plus 1 *
  // 128, which is 256. It may not exceed the limit set here.
  decoder.set_max_table_size_allowed(256);
  HeaderList list;
  // The peer acknowledges the lowered limit with a lone size update.
  ASSERT_EQ(decoder.decode_block(from_hex("3fe101"), list), Error::None);
  // A size update alone produces no header field.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(decoder.dynamic_table().capacity(), 256u);
  run_sequence(decoder, kResponseSequence);
}

// Marks a case without an expected entry count. The failing cases keep it, since their table is
// not examined.
constexpr size_t kAny = std::numeric_limits<size_t>::max();

// One block decoded on a fresh decoder after its setup blocks. Fields and entries_after matter
// only when error is None.
struct BlockCase {
  const char* name;
  std::vector<const char*> setup;  // blocks decoded first, each must succeed
  const char* hex;
  Error error;
  Fields fields = {};
  size_t entries_after = kAny;
};

// The static table ends at index 61, so be (0x80 + 62) names the newest dynamic entry and bf the
// one before it. Size updates add to 31: 3f03 is 34, room for exactly one a/b entry of 1 + 1 + 32,
// and 3f09 is 40, one short of the 41 bytes that a with eight b's needs. 3f0d is 44, which a with
// eleven b's fills exactly, so inserting c/d evicts it. 3fe11f is 4096, the default limit, and
// 3fe21f is 4097 and refused.
const BlockCase kBlockCases[] = {
    {"indexed_static_entries", {}, "8284bd", Error::None,
     {{":method", "GET"}, {":path", "/"}, {"www-authenticate", ""}}, 0},
    {"index_zero", {}, "80", Error::CompressionError},
    {"index_62_with_empty_table", {}, "be", Error::CompressionError},
    {"name_index_past_table", {}, "7e0161", Error::CompressionError},
    {"literal_with_indexing_then_referenced", {}, "400161026262be", Error::None, {{"a", "bb"}, {"a", "bb"}}, 1},
    {"literal_with_indexing_static_name", {}, "44012fbe", Error::None, {{":path", "/"}, {":path", "/"}}, 1},
    {"literal_without_indexing_not_inserted", {}, "0001610162" "040178", Error::None, {{"a", "b"}, {":path", "x"}}, 0},
    {"never_indexed_decoded_alike", {}, "1001610162" "140178", Error::None, {{"a", "b"}, {":path", "x"}}, 0},
    {"dynamic_name_reference", {"4001610162"}, "7e0163", Error::None, {{"a", "c"}}, 2},
    {"empty_name_and_value", {}, "000000", Error::None, {{"", ""}}, 0},
    {"huffman_value", {}, "418cf1e3c2e5f23a6ba0ab90f4ff", Error::None, {{":authority", "www.example.com"}}, 1},
    {"huffman_name_and_value", {}, "408825a849e95ba97d7f8925a849e95bb8e8b4bf", Error::None,
     {{"custom-key", "custom-value"}}, 1},
    {"huffman_ending_on_byte_boundary", {}, "000161850000000000", Error::None, {{"a", "00000000"}}, 0},
    {"huffman_padding_eight_ones", {}, "00016181ff", Error::CompressionError},
    {"huffman_padding_with_zero_bit", {}, "0001618105", Error::CompressionError},
    {"huffman_eos", {}, "00016184ffffffff", Error::CompressionError},
    {"truncated_index", {}, "ff", Error::CompressionError},
    {"truncated_name_index", {}, "0f", Error::CompressionError},
    {"string_past_end_of_block", {}, "04052f", Error::CompressionError},
    {"string_length_overflows", {}, "047fffffffffffffffffff01", Error::CompressionError},
    {"value_missing", {}, "000161", Error::CompressionError},
    {"two_size_updates_then_field", {}, "203fe11f82", Error::None, {{":method", "GET"}}, 0},
    {"size_update_after_field", {}, "8220", Error::CompressionError},
    {"size_update_above_allowed", {}, "3fe21f", Error::CompressionError},
    {"size_update_evicts_oldest", {"40016101624001630164"}, "3f03be", Error::None, {{"c", "d"}}, 1},
    {"size_update_to_zero_empties", {"40016101624001630164"}, "20", Error::None, {}, 0},
    {"evicted_entry_is_gone", {"40016101624001630164"}, "3f03bf", Error::CompressionError},
    {"entry_larger_than_capacity_empties_table", {"3f094001610162"}, "400161086262626262626262", Error::None,
     {{"a", "bbbbbbbb"}}, 0},
    {"reference_after_oversized_entry", {"3f094001610162"}, "400161086262626262626262be", Error::CompressionError},
    {"insertions_after_size_zero_are_dropped", {}, "204001610162", Error::None, {{"a", "b"}}, 0},
    {"field_from_entry_evicted_later_in_block", {"3f0d4001610b6262626262626262626262"}, "be4001630164be", Error::None,
     {{"a", "bbbbbbbbbbb"}, {"c", "d"}, {"c", "d"}}, 1},
};

TEST(HpackDecoderTest, SingleBlocks) {
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case, so table contents and errors do not carry over.
    HpackDecoder decoder;
    HeaderList list;
    for (const char* setup : c.setup) ASSERT_EQ(decoder.decode_block(from_hex(setup), list), Error::None) << setup;
    ASSERT_EQ(decoder.decode_block(from_hex(c.hex), list), c.error);
    // After an expected error, neither the list nor the table is checked.
    if (c.error != Error::None) continue;
    EXPECT_EQ(fields_of(list), c.fields);
    if (c.entries_after != kAny) {
      EXPECT_EQ(decoder.dynamic_table().entry_count(), c.entries_after);
    }
  }
}

// Joins count copies of one encoded field into a single block. The unit 00016100 is a literal
// without indexing, so repeating it leaves the dynamic table empty.
Bytes repeated(const char* hex, size_t count) {
  const Bytes unit = from_hex(hex);
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

TEST(HpackDecoderTest, HeaderListLimitCountsEachBlockSeparately) {
  // Each field "a" with an empty value costs 1 + 0 + 32 = 33.
  HpackDecoder decoder;
  HeaderList list;
  // 2048 * 33 = 67584 is over the default limit, while 1024 * 33 = 33792 is within it. Two blocks
  // of 1024 add up to the refused total, so the second one passes only if counting restarts. The
  // refusal here must also leave the decoder usable.
  EXPECT_EQ(decoder.decode_block(repeated("00016100", 2048), list), Error::MessageTooLong);
  ASSERT_EQ(decoder.decode_block(repeated("00016100", 1024), list), Error::None);
  EXPECT_EQ(list.size(), 1024u);
  ASSERT_EQ(decoder.decode_block(repeated("00016100", 1024), list), Error::None);
  EXPECT_EQ(list.size(), 1024u) << "the list is cleared for each block";
}

TEST(HpackDecoderTest, HeaderListLimitIsInclusive) {
  // Exactly two fields of 33; a third makes 99.
  HpackDecoder decoder(66);
  HeaderList list;
  EXPECT_EQ(decoder.decode_block(repeated("00016100", 2), list), Error::None);
  EXPECT_EQ(decoder.decode_block(repeated("00016100", 3), list), Error::MessageTooLong);
  // Fields taken from a table count the same way: "www-authenticate" costs 16 + 32.
  EXPECT_EQ(decoder.decode_block(from_hex("bd"), list), Error::None);
  // Two of them make 96, above 66, although each block is only one byte per field.
  EXPECT_EQ(decoder.decode_block(from_hex("bdbd"), list), Error::MessageTooLong);
}

TEST(HpackDecoderTest, LoweredLimitRequiresSizeUpdate) {
  HpackDecoder decoder;
  HeaderList list;
  ASSERT_EQ(decoder.decode_block(from_hex("4001610162"), list), Error::None);
  // The table holds just 34 bytes and would fit within 100, yet the next block must still start
  // with a size update.
  decoder.set_max_table_size_allowed(100);
  // 82 is a valid block by itself, :method GET; it fails here only because no size update comes
  // first.
  EXPECT_EQ(decoder.decode_block(from_hex("82"), list), Error::CompressionError);

  // A fresh decoder, since the first one has ended in an error.
  HpackDecoder acknowledging;
  ASSERT_EQ(acknowledging.decode_block(from_hex("4001610162"), list), Error::None);
  acknowledging.set_max_table_size_allowed(100);
  EXPECT_EQ(acknowledging.decode_block(from_hex("3f46"), list), Error::CompressionError) << "101 is above the limit";
  // 31 + 0x45 = 100, exactly the limit. The refused update before it has neither met the
  // requirement nor removed the entry.
  ASSERT_EQ(acknowledging.decode_block(from_hex("3f45be"), list), Error::None);  // 100, then the kept entry
  EXPECT_EQ(fields_of(list), (Fields{{"a", "b"}}));
  // Raising the limit again needs no update: the encoder may keep its size.
  acknowledging.set_max_table_size_allowed(4096);
  EXPECT_EQ(acknowledging.decode_block(from_hex("82"), list), Error::None);
  // 4096 is above the earlier limit of 100 and is accepted because the limit was raised.
  EXPECT_EQ(acknowledging.decode_block(from_hex("3f e1 1f"), list), Error::None);
}

}  // namespace
}  // namespace wirl::h2
