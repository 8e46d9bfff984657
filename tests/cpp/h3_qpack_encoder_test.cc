// QpackEncoder: the bytes of static and dynamic sections and of the
// encoder-stream instructions, the policy (what is inserted, what is
// referenced, when the section falls back to static, what may be evicted),
// the peer's settings, and the peer's decoder-stream instructions with their
// errors. The round trip through this library's decoder, with sections
// arriving before their inserts, closes the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h3/qpack/decoder.h"
#include "h3/qpack/encoder.h"
#include "h3_qpack_test_support.h"
#include "test_bytes.h"

namespace wirl::h3 {
namespace {

using test::Bytes;
using test::from_hex;
using test::to_hex;
using test_support::feed_decoder_stream;
using test_support::Fields;
using test_support::fields_of;
using test_support::slices_of;
using test_support::take_decoder_stream;

struct Encoded {
  std::string section;  // hex
  std::string encoder_stream;
};

class QpackEncoderTest : public ::testing::Test {
 protected:
  Encoded encode(uint64_t stream_id, const Fields& fields) {
    ByteBuffer section, stream;
    const std::vector<Field> slices = slices_of(fields);
    const Error error = encoder_.encode_section(stream_id, slices, section, stream);
    EXPECT_EQ(error, Error::None);
    return {to_hex(section.view()), to_hex(stream.view())};
  }

  // Decoder-stream bytes that must be consumed whole.
  void decoder_stream(std::string_view hex) {
    const Bytes bytes = from_hex(hex);
    const Result<size_t> consumed = encoder_.process_decoder_stream(bytes);
    ASSERT_TRUE(consumed.ok()) << encoder_.failure().reason;
    ASSERT_EQ(consumed.value(), bytes.size());
  }

  QpackEncoder encoder_;
};

// --- Static sections -------------------------------------------------------------

struct StaticCase {
  Fields fields;
  std::string_view section;
};

const StaticCase kStaticCases[] = {
    {{{":status", "200"}}, "0000 d9"},                     // static index 25, exact
    {{{":path", "/x"}}, "0000 51 02 2f78"},                // static name 1, raw value
    {{{"server", "wirl"}}, "0000 5f4d 04 7769726c"},       // static name 92: 4-bit prefix overflows
    {{{"x-a", "b"}}, "0000 23 782d61 01 62"},              // literal name
    {{{"x-empty", ""}}, "0000 27 00 782d656d707479 00"},  // a 7-byte name fills the 3-bit prefix
    {{{":method", "GET"}, {"accept", "*/*"}, {"x-frame-options", "sameorigin"}}, "0000 d1 dd ff23"},
};

TEST_F(QpackEncoderTest, StaticSectionsBeforeSettingsAndWithoutATable) {
  // Before the peer's SETTINGS, and with a peer that allows no table (or no
  // blocked stream), every section is static and nothing goes to the
  // encoder stream.
  for (int settings = 0; settings < 3; ++settings) {
    QpackEncoder encoder;
    if (settings == 1) encoder.set_peer_settings(0, 100, UINT64_MAX);
    if (settings == 2) encoder.set_peer_settings(4096, 0, UINT64_MAX);
    for (const StaticCase& c : kStaticCases) {
      SCOPED_TRACE(std::string(c.section) + " settings " + std::to_string(settings));
      ByteBuffer section, stream;
      const std::vector<Field> slices = slices_of(c.fields);
      ASSERT_EQ(encoder.encode_section(0, slices, section, stream), Error::None);
      EXPECT_EQ(to_hex(section.view()), to_hex(from_hex(c.section)));
      EXPECT_TRUE(stream.empty());
    }
    EXPECT_EQ(encoder.unacknowledged_section_count(), 0u);
    EXPECT_EQ(encoder.table().insert_count(), 0u);
  }
}

TEST_F(QpackEncoderTest, SectionAbovePeerLimitIsRefusedWithoutTrace) {
  encoder_.set_peer_settings(4096, 16, 100);
  ByteBuffer section, stream;
  // 1 + 67 + 32 = 100 fits exactly; one byte more does not.
  const Fields fits = {{"a", std::string(67, 'v')}};
  const Fields too_big = {{"a", std::string(68, 'v')}};
  ASSERT_EQ(encoder_.encode_section(0, slices_of(too_big), section, stream), Error::H3Error);
  EXPECT_TRUE(section.empty());
  EXPECT_TRUE(stream.empty());
  EXPECT_FALSE(encoder_.failure().failed());
  EXPECT_EQ(encoder_.table().insert_count(), 0u);
  ASSERT_EQ(encoder_.encode_section(0, slices_of(fits), section, stream), Error::None);
  EXPECT_FALSE(section.empty());
}

// --- The dynamic table ---------------------------------------------------------------

TEST_F(QpackEncoderTest, RegularFieldsAreInsertedOnceAndReferencedAfter) {
  encoder_.set_peer_settings(4096, 16, UINT64_MAX);
  const Encoded first = encode(0, {{":method", "GET"},
                                   {":path", "/index.html"},
                                   {"server", "a"},
                                   {"x-custom", "1"},
                                   {"server", "a"}});
  // Capacity 4096, then server=a by static name 92 and x-custom by literal
  // name; the repeated field shares the first one's entry.
  EXPECT_EQ(first.encoder_stream, to_hex(from_hex("3fe11f ff1d 01 61 48 782d637573746f6d 01 31")));
  // Required Insert Count 2, Base 2: server is relative index 1, x-custom 0.
  EXPECT_EQ(first.section, to_hex(from_hex("0300 d1 51 0b 2f696e6465782e68746d6c 81 80 81")));
  EXPECT_EQ(encoder_.table().insert_count(), 2u);
  EXPECT_EQ(encoder_.unacknowledged_section_count(), 1u);

  // The same field again: a reference, nothing inserted.
  const Encoded second = encode(4, {{"server", "a"}});
  EXPECT_EQ(second.encoder_stream, "");
  EXPECT_EQ(second.section, "020080");
  // A field in the static table with its value, and pseudo-headers, never
  // enter the dynamic table.
  const Encoded third = encode(8, {{":authority", "example.com"}, {"accept", "*/*"}});
  EXPECT_EQ(third.encoder_stream, "");
  EXPECT_EQ(third.section, to_hex(from_hex("0000 50 0b 6578616d706c652e636f6d dd")));
  EXPECT_EQ(encoder_.table().insert_count(), 2u);
}

TEST_F(QpackEncoderTest, PeerCapacityAboveOursIsCappedButSetsTheInsertCountModulus) {
  // The peer allows 8192: the encoder uses 4096, but the Required Insert
  // Count is encoded modulo 2 * 8192 / 32 = 512 (RFC 9204 §4.5.1.1).
  encoder_.set_peer_settings(8192, 16, UINT64_MAX);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const Encoded encoded = encode(0, {{"x-n", std::to_string(i)}});
    if (i == 0) {
      EXPECT_EQ(encoded.encoder_stream.substr(0, 6), "3fe11f");
    }
    ASSERT_NE(encoded.encoder_stream, "") << "each new value is inserted";
    if (i == 299) {
      EXPECT_EQ(encoded.section, "ff2e0080");  // 300 travels as 301
    }
    decoder_stream("80");  // the peer acknowledges, so old entries may go
  }
  EXPECT_LE(encoder_.table().size(), 4096u);
  EXPECT_EQ(encoder_.table().capacity(), 4096u);
  EXPECT_GT(encoder_.table().first_index(), 0u);
}

TEST_F(QpackEncoderTest, OneBlockedStreamAllowedMeansOneUnacknowledgedSection) {
  encoder_.set_peer_settings(4096, 1, UINT64_MAX);
  EXPECT_NE(encode(0, {{"server", "a"}}).encoder_stream, "");
  // Before the acknowledgment: static, even though the entry exists.
  EXPECT_EQ(encode(4, {{"server", "a"}}).section, to_hex(from_hex("0000 5f4d 01 61")));
  decoder_stream("80");
  EXPECT_EQ(encoder_.known_received_count(), 1u);
  EXPECT_EQ(encode(8, {{"server", "a"}}).section, "020080");
}

TEST_F(QpackEncoderTest, EvictsOnlyAcknowledgedEntriesWhileNothingIsOutstanding) {
  // A 100-byte table holds two 34-byte entries; MaxEntries is 3.
  encoder_.set_peer_settings(100, 16, UINT64_MAX);
  EXPECT_EQ(encode(0, {{"a", "1"}}).section, "020080");
  EXPECT_EQ(encode(4, {{"b", "2"}}).section, "030080");
  // Room for c needs a's eviction, but two sections are outstanding.
  Encoded c = encode(8, {{"c", "3"}});
  EXPECT_EQ(c.section, "00002163" "0133");
  EXPECT_EQ(c.encoder_stream, "");

  // Both are cancelled: nothing outstanding, but nothing acknowledged either.
  decoder_stream("40 44");
  EXPECT_EQ(encoder_.unacknowledged_section_count(), 0u);
  c = encode(8, {{"c", "3"}});
  EXPECT_EQ(c.encoder_stream, "");

  // The peer reports one insert: a may go now.
  decoder_stream("01");
  c = encode(12, {{"c", "3"}});
  EXPECT_EQ(c.encoder_stream, to_hex(from_hex("41 63 01 33")));
  EXPECT_EQ(c.section, "040080");  // Required Insert Count 3 travels as 3 % 6 + 1
  EXPECT_EQ(encoder_.table().first_index(), 1u);

  // b is referenced and d needs room beside it that only evicting b would
  // give: the section goes static rather than evict what it references.
  decoder_stream("8c");
  const Encoded both = encode(16, {{"b", "2"}, {"d", "4"}});
  EXPECT_EQ(both.encoder_stream, "");
  EXPECT_EQ(both.section, to_hex(from_hex("0000 21 62 01 32 21 64 01 34")));
  // A field larger than the whole table is a literal beside dynamic ones.
  const Encoded mixed = encode(20, {{"b", "2"}, {"e", std::string(70, 'x')}});
  EXPECT_EQ(mixed.section.substr(0, 6), "030080");
}

// --- The peer's decoder stream ------------------------------------------------------------

struct DecoderStreamCase {
  const char* name;
  std::string_view hex;
  bool accepted;
  uint64_t known_received_count = 0;
  size_t unacknowledged = 0;
};

const DecoderStreamCase kDecoderStreamCases[] = {
    {"Insert Count Increment", "01", true, 1, 1},
    {"Section Acknowledgment", "84", true, 1, 0},
    {"Stream Cancellation", "44", true, 0, 0},
    {"Stream Cancellation of a stream with nothing outstanding", "48", true, 0, 1},
    {"Insert Count Increment of zero", "00", false},
    {"Insert Count Increment past the inserts", "02", false},
    {"acknowledgment of another stream", "88", false},
    {"second acknowledgment of the section", "84 84", false},
    {"stream id beyond 64 bits", "ff ffffffffffffffffffff", false},
};

TEST_F(QpackEncoderTest, DecoderStreamInstructions) {
  for (const DecoderStreamCase& c : kDecoderStreamCases) {
    SCOPED_TRACE(c.name);
    QpackEncoder encoder;
    encoder.set_peer_settings(4096, 16, UINT64_MAX);
    ByteBuffer section, stream;
    const Fields fields = {{"server", "a"}};
    ASSERT_EQ(encoder.encode_section(4, slices_of(fields), section, stream), Error::None);

    const Bytes bytes = from_hex(c.hex);
    const Result<size_t> consumed = encoder.process_decoder_stream(bytes);
    if (c.accepted) {
      ASSERT_TRUE(consumed.ok());
      EXPECT_EQ(consumed.value(), bytes.size());
      EXPECT_EQ(encoder.known_received_count(), c.known_received_count);
      EXPECT_EQ(encoder.unacknowledged_section_count(), c.unacknowledged);
    } else {
      EXPECT_EQ(consumed.error(), Error::H3Error);
      EXPECT_EQ(encoder.failure().code, kQpackDecoderStreamError);
      EXPECT_EQ(encoder.failure().reason, kReasonBadDecoderStream);
      // Sticky.
      EXPECT_EQ(encoder.encode_section(8, slices_of(fields), section, stream), Error::H3Error);
      EXPECT_EQ(encoder.process_decoder_stream(from_hex("01")).error(), Error::H3Error);
    }
  }
}

TEST_F(QpackEncoderTest, DecoderStreamInPiecesAndEndingMidInstruction) {
  encoder_.set_peer_settings(4096, 16, UINT64_MAX);
  encode(200, {{"server", "a"}});
  // The acknowledgment of stream 200 is two bytes: split, it waits.
  ASSERT_EQ(feed_decoder_stream(encoder_, {from_hex("ff"), from_hex("49")}).value(), 0u);
  EXPECT_EQ(encoder_.unacknowledged_section_count(), 0u);

  ASSERT_EQ(encoder_.process_decoder_stream(from_hex("7f")).value(), 0u);
  EXPECT_EQ(encoder_.decoder_stream_ended(1), Error::H3Error);
  EXPECT_EQ(encoder_.failure().code, kQpackDecoderStreamError);
  EXPECT_EQ(encoder_.failure().reason, kReasonTruncatedDecoderStream);

  QpackEncoder clean;
  EXPECT_EQ(clean.decoder_stream_ended(0), Error::None);
}

// --- Round trip through this library's decoder ----------------------------------------------

TEST_F(QpackEncoderTest, SectionsThatOvertakeTheirInsertsBlockThenDecode) {
  encoder_.set_peer_settings(kQpackMaxTableCapacity, kQpackMaxBlockedStreams, kMaxFieldSectionSize);
  QpackDecoder decoder;
  QpackFieldList list;
  const std::vector<Fields> requests = {
      {{":method", "GET"}, {":path", "/"}, {"user-agent", "test"}, {"cookie", "a=1"}},
      {{":method", "GET"}, {":path", "/b"}, {"user-agent", "test"}, {"cookie", "a=2"}},
      {{":method", "POST"}, {":path", "/c"}, {"user-agent", "test"}, {"cookie", "a=2"}},
  };
  // All three sections and their instructions are produced first; each
  // section reaches the decoder before the instructions it needs.
  std::vector<Bytes> sections;
  Bytes instructions;
  for (size_t i = 0; i < requests.size(); ++i) {
    ByteBuffer section, stream;
    ASSERT_EQ(encoder_.encode_section(4 * i, slices_of(requests[i]), section, stream), Error::None);
    sections.emplace_back(section.view().begin(), section.view().end());
    instructions.insert(instructions.end(), stream.view().begin(), stream.view().end());
  }
  EXPECT_EQ(encoder_.unacknowledged_section_count(), 3u);
  for (size_t i = 0; i < sections.size(); ++i) {
    const Result<SectionStatus> status = decoder.decode_section(4 * i, sections[i], list);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value(), SectionStatus::Blocked);
  }
  ASSERT_EQ(decoder.process_encoder_stream(instructions).value(), instructions.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    const Result<UnblockedSection> resumed = decoder.decode_unblocked(list);
    ASSERT_TRUE(resumed.ok() && resumed.value().found);
    EXPECT_EQ(resumed.value().stream_id, 4 * i);
    EXPECT_EQ(fields_of(list), requests[i]);
  }
  // The decoder's increment and acknowledgments settle the encoder.
  const Bytes feedback(decoder.pending_decoder_stream_bytes().begin(), decoder.pending_decoder_stream_bytes().end());
  ASSERT_EQ(encoder_.process_decoder_stream(feedback).value(), feedback.size());
  EXPECT_EQ(encoder_.unacknowledged_section_count(), 0u);
  EXPECT_EQ(encoder_.known_received_count(), encoder_.table().insert_count());
}

}  // namespace
}  // namespace wirl::h3
