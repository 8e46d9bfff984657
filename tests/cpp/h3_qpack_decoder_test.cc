// QpackDecoder: the RFC 9204 Appendix B exchange, every field line form and
// the malformed sections around them, the size limit, blocked sections
// (blocking, resumption order, the limit, cancellation), the encoder stream
// in pieces and its errors, eviction and capacity changes, the decoder-stream
// instructions produced, and where the decoded views point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/prefixed_int.h"
#include "h3/qpack/decoder.h"
#include "h3_qpack_test_support.h"
#include "test_bytes.h"

namespace wirl::h3 {
namespace {

using test::Bytes;
using test::concat;
using test::from_hex;
using test_support::feed_encoder_stream;
using test_support::Fields;
using test_support::fields_of;
using test_support::huffman_encode;
using test_support::huffman_literal;
using test_support::take_decoder_stream;

// A prefixed integer as bytes, for building inputs.
Bytes integer(uint8_t high_bits, unsigned prefix_bits, uint64_t value) {
  Bytes out(kMaxPrefixedIntBytes);
  out.resize(write_prefixed_int(out.data(), high_bits, prefix_bits, value));
  return out;
}

class QpackDecoderTest : public ::testing::Test {
 protected:
  // Applies encoder-stream bytes that must be consumed whole.
  void encoder_stream(const Bytes& bytes) {
    const Result<size_t> consumed = decoder_.process_encoder_stream(bytes);
    ASSERT_TRUE(consumed.ok()) << failure_text();
    ASSERT_EQ(consumed.value(), bytes.size());
  }
  void encoder_stream(std::string_view hex) { encoder_stream(from_hex(hex)); }

  Result<SectionStatus> section(uint64_t stream_id, const Bytes& payload) {
    return decoder_.decode_section(stream_id, payload, list_);
  }
  Result<SectionStatus> section(uint64_t stream_id, std::string_view hex) { return section(stream_id, from_hex(hex)); }

  // Decodes a section that must decode at once and returns its fields.
  Fields decoded(uint64_t stream_id, const Bytes& payload) {
    const Result<SectionStatus> status = section(stream_id, payload);
    EXPECT_TRUE(status.ok()) << failure_text();
    EXPECT_EQ(status.ok() ? status.value() : SectionStatus::Blocked, SectionStatus::Decoded);
    return fields_of(list_);
  }
  Fields decoded(uint64_t stream_id, std::string_view hex) { return decoded(stream_id, from_hex(hex)); }

  std::string failure_text() const {
    return std::to_string(decoder_.failure().code) + " " + std::string(decoder_.failure().reason);
  }

  void expect_failure(uint64_t code, std::string_view reason) {
    EXPECT_EQ(decoder_.failure().code, code);
    EXPECT_EQ(decoder_.failure().reason, reason);
  }

  QpackDecoder decoder_;
  QpackFieldList list_;
};

// --- RFC 9204 Appendix B -----------------------------------------------------

// The encoder-stream bytes and field sections of RFC 9204 Appendix B.
constexpr std::string_view kB1Section = "0000 510b 2f69 6e64 6578 2e68 746d 6c";
constexpr std::string_view kB2Encoder =
    "3fbd01 c00f 7777 772e 6578 616d 706c 652e 636f 6d c10c 2f73 616d 706c 652f 7061 7468";
constexpr std::string_view kB2Section = "0381 10 11";
constexpr std::string_view kB3Encoder = "4a63 7573 746f 6d2d 6b65 790c 6375 7374 6f6d 2d76 616c 7565";
constexpr std::string_view kB4Encoder = "02";
constexpr std::string_view kB4Section = "0500 80 c1 81";
constexpr std::string_view kB5Encoder = "810d 6375 7374 6f6d 2d76 616c 7565 32";

TEST_F(QpackDecoderTest, AppendixBExchangeWithCancellation) {
  // B.1: a static name reference; nothing to acknowledge.
  EXPECT_EQ(decoded(0, kB1Section), (Fields{{":path", "/index.html"}}));
  EXPECT_EQ(take_decoder_stream(decoder_), "");

  // B.2: capacity 220 and two inserts, then a section using post-base
  // indices. This decoder reports each batch of inserts at once (02), then
  // acknowledges the section (84).
  encoder_stream(kB2Encoder);
  EXPECT_EQ(decoder_.table().capacity(), 220u);
  EXPECT_EQ(decoder_.table().size(), 106u);
  EXPECT_EQ(take_decoder_stream(decoder_), "02");
  EXPECT_EQ(decoded(4, kB2Section), (Fields{{":authority", "www.example.com"}, {":path", "/sample/path"}}));
  EXPECT_EQ(take_decoder_stream(decoder_), "84");

  // B.3: a speculative insert with a literal name.
  encoder_stream(kB3Encoder);
  EXPECT_EQ(decoder_.table().size(), 160u);
  EXPECT_EQ(take_decoder_stream(decoder_), "01");

  // B.4: the section arrives before the Duplicate it needs and blocks; the
  // stream is cancelled before the insert arrives.
  const Result<SectionStatus> status = section(8, kB4Section);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), SectionStatus::Blocked);
  EXPECT_TRUE(decoder_.is_blocked(8));
  ASSERT_EQ(decoder_.cancel_stream(8), Error::None);
  EXPECT_EQ(take_decoder_stream(decoder_), "48");
  EXPECT_FALSE(decoder_.is_blocked(8));
  encoder_stream(kB4Encoder);
  EXPECT_EQ(decoder_.table().size(), 217u);
  EXPECT_EQ(take_decoder_stream(decoder_), "01");
  EXPECT_FALSE(decoder_.decode_unblocked(list_).value().found);

  // B.5: an insert with a dynamic name reference evicts the oldest entry.
  encoder_stream(kB5Encoder);
  EXPECT_EQ(decoder_.table().size(), 215u);
  EXPECT_EQ(decoder_.table().first_index(), 1u);
  const Field newest = decoder_.table().entry(4);
  EXPECT_EQ(newest.name.view(), "custom-key");
  EXPECT_EQ(newest.value.view(), "custom-value2");
  EXPECT_EQ(take_decoder_stream(decoder_), "01");
}

TEST_F(QpackDecoderTest, AppendixBBlockedSectionResumesWhenTheDuplicateArrives) {
  encoder_stream(kB2Encoder);
  ASSERT_EQ(decoded(4, kB2Section).size(), 2u);
  encoder_stream(kB3Encoder);
  take_decoder_stream(decoder_);

  // Section 8 was sent blocked and is decoded only when the Duplicate lands.
  ASSERT_TRUE(section(8, kB4Section).ok());
  EXPECT_EQ(decoder_.blocked_stream_count(), 1u);
  EXPECT_FALSE(decoder_.decode_unblocked(list_).value().found);
  encoder_stream(kB4Encoder);
  const Result<UnblockedSection> resumed = decoder_.decode_unblocked(list_);
  ASSERT_TRUE(resumed.ok());
  ASSERT_TRUE(resumed.value().found);
  EXPECT_EQ(resumed.value().stream_id, 8u);
  EXPECT_EQ(fields_of(list_), (Fields{{":authority", "www.example.com"}, {":path", "/"}, {"custom-key", "custom-value"}}));
  EXPECT_EQ(take_decoder_stream(decoder_), "01" "88");
  EXPECT_EQ(decoder_.blocked_stream_count(), 0u);
  EXPECT_FALSE(decoder_.decode_unblocked(list_).value().found);
}

// --- Field line forms and malformed sections ---------------------------------

// State shared by the table below: capacity 4096 and two entries, a=1
// (absolute 0) and b=2 (absolute 1).
constexpr std::string_view kTwoEntries = "3fe11f 41 61 01 31 41 62 01 32";

struct SectionCase {
  const char* name;
  std::string_view hex;
  Fields expected;  // when `reason` is empty
  std::string_view reason = {};
};

const SectionCase kSectionCases[] = {
    {"static exact", "0000 d9", {{":status", "200"}}},
    {"static index 98", "0000 ff23", {{"x-frame-options", "sameorigin"}}},
    {"relative dynamic indices", "0300 80 81", {{"b", "2"}, {"a", "1"}}},
    {"post-base indices", "0381 10 11", {{"a", "1"}, {"b", "2"}}},
    {"dynamic name reference", "0300 41 01 78", {{"a", "x"}}},
    {"post-base name reference", "0381 01 01 79", {{"b", "y"}}},
    {"literal name", "0000 23 616263 00", {{"abc", ""}}},
    {"never-indexed bit on every literal form", "0381 71 01 61 31 62 01 63 08 01 64",
     {{":path", "a"}, {"b", "c"}, {"a", "d"}}},
    {"Base above the Required Insert Count", "0201 81", {{"a", "1"}}},
    {"empty section", "0000", {}},
    {"empty payload", "", {}, kReasonBadFieldSection},
    {"no Base", "00", {}, kReasonBadFieldSection},
    {"encoded insert count above the full range", "ff02 00", {}, kReasonBadFieldSection},
    {"insert count that decodes to zero", "0100", {}, kReasonBadFieldSection},
    {"insert count below zero after unwrapping", "c800", {}, kReasonBadFieldSection},
    {"negative Base", "0382", {}, kReasonBadFieldSection},
    {"Base past 2^64", "037f 80ffffffffffffffff01", {}, kReasonBadFieldSection},
    {"static index 99", "0000 ff24", {}, kReasonBadFieldSection},
    {"static name index 99", "0000 5f54 00", {}, kReasonBadFieldSection},
    {"dynamic index without a Required Insert Count", "0000 80", {}, kReasonBadFieldSection},
    {"dynamic name without a Required Insert Count", "0000 40 00", {}, kReasonBadFieldSection},
    {"relative index at the Required Insert Count", "0201 80", {}, kReasonBadFieldSection},
    {"relative index below absolute 0", "0200 81", {}, kReasonBadFieldSection},
    {"post-base index at the Required Insert Count", "0200 10", {}, kReasonBadFieldSection},
    {"post-base name at the Required Insert Count", "0381 02 00", {}, kReasonBadFieldSection},
    {"name longer than the section", "0000 23 6162", {}, kReasonBadFieldSection},
    {"value longer than the section", "0000 51 05 61", {}, kReasonBadFieldSection},
    {"value length missing", "0000 51", {}, kReasonBadFieldSection},
    {"index cut short", "0000 ff", {}, kReasonBadFieldSection},
    {"index beyond 64 bits", "0000 ff ffffffffffffffffffff", {}, kReasonBadFieldSection},
    {"Huffman padding with a zero bit", "0000 51 81 00", {}, kReasonBadFieldSection},
    {"Huffman EOS", "0000 51 84 ffffffff", {}, kReasonBadFieldSection},
    {"Huffman name failure", "0000 29 00 00", {}, kReasonBadFieldSection},
};

TEST_F(QpackDecoderTest, FieldLineFormsAndMalformedSections) {
  for (const SectionCase& c : kSectionCases) {
    SCOPED_TRACE(c.name);
    QpackDecoder decoder;
    ASSERT_EQ(decoder.process_encoder_stream(from_hex(kTwoEntries)).value(), from_hex(kTwoEntries).size());
    decoder.clear_pending_decoder_stream_bytes();
    const Bytes payload = from_hex(c.hex);
    const Result<SectionStatus> status = decoder.decode_section(4, payload, list_);
    if (c.reason.empty()) {
      ASSERT_TRUE(status.ok()) << decoder.failure().reason;
      EXPECT_EQ(status.value(), SectionStatus::Decoded);
      EXPECT_EQ(fields_of(list_), c.expected);
      // Acknowledged exactly when the section names a Required Insert Count.
      EXPECT_EQ(test::to_hex(decoder.pending_decoder_stream_bytes()), payload[0] == 0 ? "" : "84");
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), Error::H3Error);
      EXPECT_EQ(decoder.failure().code, kQpackDecompressionFailed);
      EXPECT_EQ(decoder.failure().reason, c.reason);
      EXPECT_TRUE(decoder.pending_decoder_stream_bytes().empty());
      // Sticky: the connection is failing, nothing decodes any more.
      EXPECT_EQ(decoder.decode_section(8, from_hex("0000 d9"), list_).error(), Error::H3Error);
      EXPECT_EQ(decoder.process_encoder_stream(from_hex("3f01")).error(), Error::H3Error);
    }
  }
}

TEST_F(QpackDecoderTest, RequiredInsertCountWrapsAroundOnALongConnection) {
  // A 64-byte table holds two entries at most: the count travels modulo 4
  // (RFC 9204 §4.5.1.1), so every value repeats many times over 40 inserts.
  QpackDecoder decoder(64);
  ASSERT_TRUE(decoder.process_encoder_stream(from_hex("3f21")).ok());  // capacity 64
  for (uint64_t inserted = 1; inserted <= 40; ++inserted) {
    SCOPED_TRACE(inserted);
    const std::string value = std::to_string(inserted % 10);
    ASSERT_TRUE(decoder.process_encoder_stream(concat({from_hex("41 6b 01"), test::bytes_of(value)})).ok());
    // Required Insert Count = inserted, Base = inserted: the newest entry.
    const Bytes payload = concat({integer(0, 8, inserted % 4 + 1), from_hex("00 80")});
    const Result<SectionStatus> status = decoder.decode_section(0, payload, list_);
    ASSERT_TRUE(status.ok()) << decoder.failure().reason;
    EXPECT_EQ(fields_of(list_), (Fields{{"k", value}}));
  }
}

TEST_F(QpackDecoderTest, SectionSizeLimitCountsThirtyTwoBytesPerField) {
  // One field whose name makes the section exactly 65536: accepted.
  const auto literal_name_section = [](size_t name_length) {
    return concat({from_hex("0000"), integer(0x20, 3, name_length), Bytes(name_length, 'n'), from_hex("00")});
  };
  ASSERT_EQ(decoded(0, literal_name_section(65536 - 32)).size(), 1u);
  EXPECT_EQ(list_.section_size(), 65536u);

  // One byte more: refused.
  EXPECT_EQ(section(4, literal_name_section(65536 - 31)).error(), Error::H3Error);
  expect_failure(kQpackDecompressionFailed, kReasonBadFieldSection);

  // Many small fields: 1821 times age=0 (36 each) is 65556.
  QpackDecoder decoder;
  Bytes many = from_hex("0000");
  many.insert(many.end(), 1820, 0xC2);
  ASSERT_TRUE(decoder.decode_section(0, many, list_).ok());
  EXPECT_EQ(list_.size(), 1820u);
  many.push_back(0xC2);
  EXPECT_EQ(decoder.decode_section(4, many, list_).error(), Error::H3Error);
}

TEST_F(QpackDecoderTest, HuffmanStringsAreDecodedAndRawStringsAreViewsOfThePayload) {
  const Bytes huffman_name = huffman_encode("custom-key");
  const Bytes payload = concat({from_hex("0000"),
                                // literal name, both Huffman-coded
                                integer(0x28, 3, huffman_name.size()), huffman_name, huffman_literal("custom-value"),
                                // static name, raw value
                                from_hex("51 04 2f616263"),
                                // static name, Huffman value
                                from_hex("51"), huffman_literal("/www.example.com/index.html")});
  ASSERT_EQ(decoded(0, payload),
            (Fields{{"custom-key", "custom-value"}, {":path", "/abc"}, {":path", "/www.example.com/index.html"}}));
  // The raw value is not copied: it points into the payload.
  const Slice raw = list_[1].value;
  EXPECT_GE(raw.data, payload.data());
  EXPECT_LE(raw.data + raw.size, payload.data() + payload.size());
}

TEST_F(QpackDecoderTest, SectionTooLongToFitTheLimitIsRefusedBeforeBlocking) {
  // Required Insert Count 1 with nothing inserted would block; at this length
  // it could never decode within the limit, so it is not copied.
  encoder_stream("3fe11f");
  Bytes payload = from_hex("0200");
  payload.resize(kQpackMaxEncodedSectionBytes + 1, 0xC2);
  EXPECT_EQ(section(0, payload).error(), Error::H3Error);
  expect_failure(kQpackDecompressionFailed, kReasonBadFieldSection);
  EXPECT_EQ(decoder_.blocked_stream_count(), 0u);
}

// --- Blocked sections ---------------------------------------------------------

TEST_F(QpackDecoderTest, BlockedSectionsResumeInBlockingOrderOnceTheirInsertsArrive) {
  encoder_stream("3fe11f");
  take_decoder_stream(decoder_);
  // Stream 4 needs two inserts, 8 one, 12 two.
  Bytes needs_two = from_hex("0300 80 81");
  ASSERT_EQ(section(4, needs_two).value(), SectionStatus::Blocked);
  EXPECT_TRUE(list_.empty());
  ASSERT_EQ(section(8, "0200 80").value(), SectionStatus::Blocked);
  ASSERT_EQ(section(12, "0300 81").value(), SectionStatus::Blocked);
  EXPECT_EQ(decoder_.blocked_stream_count(), 3u);
  EXPECT_EQ(take_decoder_stream(decoder_), "");
  // The decoder kept its own copy: the caller may reuse its buffer.
  std::fill(needs_two.begin(), needs_two.end(), 0xFF);

  encoder_stream("41 61 01 31");
  EXPECT_EQ(take_decoder_stream(decoder_), "01");
  Result<UnblockedSection> resumed = decoder_.decode_unblocked(list_);
  ASSERT_TRUE(resumed.value().found);
  EXPECT_EQ(resumed.value().stream_id, 8u);
  EXPECT_EQ(fields_of(list_), (Fields{{"a", "1"}}));
  EXPECT_FALSE(decoder_.decode_unblocked(list_).value().found);
  EXPECT_TRUE(decoder_.is_blocked(4));

  encoder_stream("41 62 01 32");
  resumed = decoder_.decode_unblocked(list_);
  ASSERT_TRUE(resumed.value().found);
  EXPECT_EQ(resumed.value().stream_id, 4u);
  EXPECT_EQ(fields_of(list_), (Fields{{"b", "2"}, {"a", "1"}}));
  resumed = decoder_.decode_unblocked(list_);
  ASSERT_TRUE(resumed.value().found);
  EXPECT_EQ(resumed.value().stream_id, 12u);
  EXPECT_EQ(fields_of(list_), (Fields{{"a", "1"}}));
  EXPECT_FALSE(decoder_.decode_unblocked(list_).value().found);
  EXPECT_EQ(decoder_.blocked_stream_count(), 0u);
  // The increment for the first insert, then the three acknowledgments.
  EXPECT_EQ(take_decoder_stream(decoder_), "88" "01" "84" "8c");
}

TEST_F(QpackDecoderTest, BlockedStreamLimit) {
  encoder_stream("3fe11f");
  for (uint64_t stream = 0; stream < kQpackMaxBlockedStreams; ++stream)
    ASSERT_EQ(section(stream * 4, "0200 80").value(), SectionStatus::Blocked);
  // One more blocked stream than advertised.
  EXPECT_EQ(section(64, "0200 80").error(), Error::H3Error);
  expect_failure(kQpackDecompressionFailed, kReasonTooManyBlockedStreams);

  // A decoder that allows no blocked stream fails on the first.
  QpackDecoder strict(kQpackMaxTableCapacity, 0);
  ASSERT_TRUE(strict.process_encoder_stream(from_hex("3fe11f")).ok());
  EXPECT_EQ(strict.decode_section(0, from_hex("0200 80"), list_).error(), Error::H3Error);
  EXPECT_EQ(strict.failure().reason, kReasonTooManyBlockedStreams);
}

TEST_F(QpackDecoderTest, CancellingABlockedStreamFreesItsPlace) {
  encoder_stream("3fe11f");
  for (uint64_t stream = 0; stream < kQpackMaxBlockedStreams - 1; ++stream)
    ASSERT_EQ(section(stream * 4, "0200 80").value(), SectionStatus::Blocked);
  ASSERT_EQ(section(200, "0200 80").value(), SectionStatus::Blocked);
  // Stream 200 takes two more bytes in the 6-bit prefix; stream 64 has
  // nothing blocked and nothing to cancel.
  ASSERT_EQ(decoder_.cancel_stream(200), Error::None);
  ASSERT_EQ(decoder_.cancel_stream(64), Error::None);
  EXPECT_EQ(take_decoder_stream(decoder_), "7f8901");
  EXPECT_EQ(decoder_.blocked_stream_count(), kQpackMaxBlockedStreams - 1);
  EXPECT_EQ(section(60, "0200 80").value(), SectionStatus::Blocked);

  // Once the insert arrives every stream but the cancelled one resumes.
  encoder_stream("41 61 01 31");
  std::vector<uint64_t> resumed;
  for (;;) {
    const Result<UnblockedSection> next = decoder_.decode_unblocked(list_);
    ASSERT_TRUE(next.ok());
    if (!next.value().found) break;
    resumed.push_back(next.value().stream_id);
  }
  std::vector<uint64_t> expected;
  for (uint64_t stream = 0; stream < kQpackMaxBlockedStreams; ++stream) expected.push_back(stream * 4);
  EXPECT_EQ(resumed, expected);
}

TEST_F(QpackDecoderTest, BlockedSectionWhoseEntryIsEvictedBeforeItResumesFails) {
  // Capacity 64 holds one 34-byte entry: the section needs entry 1 (the
  // second insert) and also names entry 0, which that insert evicts.
  encoder_stream("3f21");
  ASSERT_EQ(section(4, "0300 80 81").value(), SectionStatus::Blocked);
  encoder_stream("41 61 01 31 41 62 01 32");
  EXPECT_EQ(decoder_.table().first_index(), 1u);
  EXPECT_EQ(decoder_.decode_unblocked(list_).error(), Error::H3Error);
  expect_failure(kQpackDecompressionFailed, kReasonBadFieldSection);
}

// --- The encoder stream ---------------------------------------------------------

TEST_F(QpackDecoderTest, EncoderStreamInAnyPiecesBuildsTheSameTable) {
  const Bytes name = huffman_encode("x-custom");
  const Bytes body = concat({
      from_hex("3fe11f"),                                                 // capacity 4096
      from_hex("c00f 7777772e6578616d706c652e636f6d"),                    // :authority=www.example.com
      concat({{static_cast<uint8_t>(0x60 | name.size())}, name, huffman_literal("some value")}),
      concat({from_hex("5f09"), Bytes(40, 'n'), from_hex("00")}),        // 40-byte literal name
      from_hex("02"),                                                     // Duplicate of www.example.com
      concat({from_hex("82"), huffman_literal("other value")}),         // name of x-custom
  });
  const Bytes tail = from_hex("3f01 4000");  // capacity 32, then one empty entry
  const Bytes stream = concat({body, tail});

  {
    QpackDecoder decoder;
    ASSERT_EQ(decoder.process_encoder_stream(body).value(), body.size());
    const Fields expected = {{":authority", "www.example.com"},
                             {"x-custom", "some value"},
                             {std::string(40, 'n'), ""},
                             {":authority", "www.example.com"},
                             {"x-custom", "other value"}};
    Fields entries;
    for (uint64_t i = 0; i < decoder.table().insert_count(); ++i)
      entries.emplace_back(decoder.table().entry(i).name.view(), decoder.table().entry(i).value.view());
    EXPECT_EQ(entries, expected);
  }
  const auto check = [](const QpackDecoder& decoder) {
    EXPECT_EQ(decoder.table().insert_count(), 6u);
    EXPECT_EQ(decoder.table().entry_count(), 1u);
    EXPECT_EQ(decoder.table().size(), 32u);
    EXPECT_EQ(decoder.table().capacity(), 32u);
  };

  // Split at every point, then byte by byte: the same table, and the
  // increments add up to the six inserts.
  const auto increments = [](const QpackDecoder& decoder) {
    uint64_t total = 0;
    for (uint8_t b : decoder.pending_decoder_stream_bytes()) total += b;
    return total;
  };
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    QpackDecoder decoder;
    const Result<size_t> left = feed_encoder_stream(
        decoder, {Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)),
                  Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end())});
    ASSERT_TRUE(left.ok()) << decoder.failure().reason;
    EXPECT_EQ(left.value(), 0u);
    check(decoder);
    EXPECT_EQ(increments(decoder), 6u);
  }
  std::vector<Bytes> bytes;
  for (uint8_t b : stream) bytes.push_back({b});
  QpackDecoder decoder;
  ASSERT_EQ(feed_encoder_stream(decoder, bytes).value(), 0u);
  check(decoder);
  EXPECT_EQ(increments(decoder), 6u);
}

struct EncoderStreamCase {
  const char* name;
  std::string_view hex;  // after capacity 4096 has been set unless noted
};

const EncoderStreamCase kBadEncoderStreams[] = {
    {"capacity above the advertised maximum", "3fe21f"},
    {"static name index 99", "ff24 00"},
    {"dynamic name reference into an empty table", "80 00"},
    {"Duplicate of a missing entry", "00"},
    {"integer beyond 64 bits", "3f ffffffffffffffffffff"},
    {"Huffman value that does not decode", "c0 81 00"},
    {"Huffman name that does not decode", "61 00 00"},
    // Lengths alone show the entry cannot fit: refused before its bytes come.
    {"literal name longer than the capacity", "5f c21f"},
    {"value longer than the capacity", "c0 7f e21f"},
    {"Huffman value whose shortest decoding is too long", "c0 ff c07c"},
};

TEST_F(QpackDecoderTest, MalformedEncoderStreams) {
  for (const EncoderStreamCase& c : kBadEncoderStreams) {
    SCOPED_TRACE(c.name);
    QpackDecoder decoder;
    ASSERT_TRUE(decoder.process_encoder_stream(from_hex("3fe11f")).ok());
    EXPECT_EQ(decoder.process_encoder_stream(from_hex(c.hex)).error(), Error::H3Error);
    EXPECT_EQ(decoder.failure().code, kQpackEncoderStreamError);
    EXPECT_EQ(decoder.failure().reason, kReasonBadEncoderStream);
    EXPECT_EQ(decoder.decode_section(0, from_hex("0000"), list_).error(), Error::H3Error);
  }
}

TEST_F(QpackDecoderTest, EntriesMustFitTheCapacity) {
  // Nothing fits before the encoder sets a capacity (RFC 9204 §3.2.3).
  EXPECT_EQ(decoder_.process_encoder_stream(from_hex("c0 00")).error(), Error::H3Error);
  expect_failure(kQpackEncoderStreamError, kReasonBadEncoderStream);

  // Capacity 64: a=31 bytes is 64 exactly, 32 bytes one too many.
  QpackDecoder decoder;
  ASSERT_TRUE(decoder.process_encoder_stream(from_hex("3f21")).ok());
  const Bytes fits = concat({from_hex("41 61 1f"), Bytes(31, 'v')});
  ASSERT_EQ(decoder.process_encoder_stream(fits).value(), fits.size());
  EXPECT_EQ(decoder.table().size(), 64u);
  const Bytes too_big = concat({from_hex("41 61 20"), Bytes(32, 'v')});
  EXPECT_EQ(decoder.process_encoder_stream(too_big).error(), Error::H3Error);

  // At capacity 4096 a 4064-byte literal name may still come: the decoder
  // waits for its bytes (4065 is refused at once, see the table above).
  QpackDecoder waiting;
  ASSERT_TRUE(waiting.process_encoder_stream(from_hex("3fe11f")).ok());
  EXPECT_EQ(waiting.process_encoder_stream(from_hex("5f c11f 6e6e")).value(), 0u);
  EXPECT_FALSE(waiting.failure().failed());
}

TEST_F(QpackDecoderTest, EncoderStreamEndingInsideAnInstruction) {
  encoder_stream("3fe11f");
  const Bytes partial = from_hex("c00f 7777");
  ASSERT_EQ(decoder_.process_encoder_stream(partial).value(), 0u);
  EXPECT_EQ(decoder_.encoder_stream_ended(partial.size()), Error::H3Error);
  expect_failure(kQpackEncoderStreamError, kReasonTruncatedEncoderStream);

  QpackDecoder clean;
  EXPECT_EQ(clean.encoder_stream_ended(0), Error::None);
  EXPECT_FALSE(clean.failure().failed());
}

// --- Eviction and capacity ---------------------------------------------------------

TEST_F(QpackDecoderTest, EvictionAndCapacityChanges) {
  // Three 34-byte entries fill a 102-byte table; a fourth evicts the oldest.
  encoder_stream("3f 47");
  encoder_stream("41 61 01 31 41 62 01 32 41 63 01 33");
  EXPECT_EQ(decoder_.table().size(), 102u);
  encoder_stream("41 64 01 34");
  EXPECT_EQ(decoder_.table().first_index(), 1u);
  EXPECT_EQ(decoded(0, "0500 82 80"), (Fields{{"b", "2"}, {"d", "4"}}));
  // Lowering the capacity evicts down to it; raising it brings nothing back.
  encoder_stream("3f 29");  // 72: two entries
  EXPECT_EQ(decoder_.table().first_index(), 2u);
  encoder_stream("3f 47");
  EXPECT_EQ(decoder_.table().entry_count(), 2u);
  // Capacity 0 empties the table; the insert count stays.
  encoder_stream("20");
  EXPECT_EQ(decoder_.table().entry_count(), 0u);
  EXPECT_EQ(decoder_.table().insert_count(), 4u);
  // A reference to an evicted entry is a broken section.
  EXPECT_EQ(section(4, "0500 80").error(), Error::H3Error);
  expect_failure(kQpackDecompressionFailed, kReasonBadFieldSection);
}

TEST_F(QpackDecoderTest, InsertBuiltFromTheEntryItEvicts) {
  // The table holds exactly one entry: each instruction below takes its name
  // or whole field from that entry and evicts it by inserting.
  encoder_stream("3f 23");  // capacity 66
  encoder_stream("4a 637573746f6d2d6b6579 0c 637573746f6d2d76616c7565");  // 10 + 12 + 32 = 54
  encoder_stream("00");  // Duplicate
  EXPECT_EQ(decoder_.table().first_index(), 1u);
  EXPECT_EQ(decoder_.table().entry(1).name.view(), "custom-key");
  EXPECT_EQ(decoder_.table().entry(1).value.view(), "custom-value");
  encoder_stream("80 0d 637573746f6d2d76616c756532");  // name of the newest, new value
  EXPECT_EQ(decoder_.table().first_index(), 2u);
  EXPECT_EQ(decoder_.table().entry(2).name.view(), "custom-key");
  EXPECT_EQ(decoder_.table().entry(2).value.view(), "custom-value2");
}

// --- Decoder-stream instructions -------------------------------------------------------

TEST_F(QpackDecoderTest, InsertCountIncrementCoversEachBatch) {
  // A capacity change alone inserts nothing.
  encoder_stream("3fe11f");
  EXPECT_EQ(take_decoder_stream(decoder_), "");
  // Three inserts in one call: one increment of 3.
  encoder_stream("41 61 01 31 41 62 01 32 00");
  EXPECT_EQ(take_decoder_stream(decoder_), "03");
  // An instruction cut in two: reported when it completes.
  ASSERT_EQ(decoder_.process_encoder_stream(from_hex("41 63")).value(), 0u);
  EXPECT_EQ(take_decoder_stream(decoder_), "");
  encoder_stream("41 63 01 33");
  EXPECT_EQ(take_decoder_stream(decoder_), "01");
  // 70 inserts at once need a two-byte increment.
  Bytes many;
  for (int i = 0; i < 70; ++i) many.push_back(0x00);  // Duplicate the newest
  encoder_stream(many);
  EXPECT_EQ(take_decoder_stream(decoder_), "3f07");
  // Acknowledgments of sections on large stream ids.
  EXPECT_EQ(decoded(200, "0200 80"), (Fields{{"a", "1"}}));
  EXPECT_EQ(take_decoder_stream(decoder_), "ff49");
  EXPECT_EQ(decoded(8, "0000 d9").size(), 1u);
  EXPECT_EQ(take_decoder_stream(decoder_), "");
}

}  // namespace
}  // namespace wirl::h3
