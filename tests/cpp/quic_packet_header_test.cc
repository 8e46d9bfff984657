// Long and short header parsing and writing, and header-protection masking,
// checked against the sample packets of RFC 9001 Appendix A.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "quic/header_protection.h"
#include "quic/packet_header.h"
#include "quic/packet_number.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

using test::Bytes;
using test::concat;
using test::from_hex;
using test::to_hex;

// RFC 9001 Appendix A.2: the unprotected header of the client Initial, whose
// Length of 1182 covers a 4-byte packet number, 1162 frame bytes and the tag.
const Bytes kClientInitialHeader = from_hex("c300000001088394c8f03e5157080000449e00000002");
// RFC 9001 Appendix A.3: the server Initial's unprotected header.
const Bytes kServerInitialHeader = from_hex("c1000000010008f067a5502a4262b50040750001");
// RFC 9001 Appendix A.4: the Retry packet.
const Bytes kRetryPacket = from_hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");

// Comparing as hex text lets spans, buffer views and Bytes share one form, and a failed check
// prints both values readably.
std::string hex(std::span<const uint8_t> bytes) { return to_hex(bytes); }

TEST(LongHeaderParse, ReadsTheRfc9001ClientInitial) {
  // The header is 22 bytes, so 1178 zeros fill the datagram to 1200. That is exactly where Length
  // ends, since 18 + 1182 = 1200; one byte fewer and the parse would be refused.
  Bytes packet = concat({kClientInitialHeader, Bytes(1200 - kClientInitialHeader.size(), 0)});
  Result<LongHeader> header = parse_long_header(packet);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.value().type, LongPacketType::Initial);
  EXPECT_EQ(header.value().version, kQuicVersion1);
  EXPECT_EQ(hex(header.value().destination_connection_id), "8394c8f03e515708");
  EXPECT_TRUE(header.value().source_connection_id.empty());
  EXPECT_TRUE(header.value().token.empty());
  EXPECT_EQ(header.value().length, 1182u);
  // First byte 1, version 4, DCID length and ID 9, empty SCID 1, empty token 1 and a two-byte
  // Length add up to 18. Length counts from here, so it includes the packet number.
  EXPECT_EQ(header.value().packet_number_offset, 18u);
  EXPECT_EQ(header.value().packet_size, 1200u);
}

TEST(LongHeaderParse, ReadsTheRfc9001ServerInitialAndStopsAtItsLength) {
  // 117 bytes after the packet-number offset, then a coalesced packet.
  Bytes packet = concat({kServerInitialHeader, Bytes(117 - 2, 0xaa), from_hex("e0000000010000")});
  Result<LongHeader> header = parse_long_header(packet);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.value().type, LongPacketType::Initial);
  EXPECT_TRUE(header.value().destination_connection_id.empty());
  EXPECT_EQ(hex(header.value().source_connection_id), "f067a5502a4262b5");
  EXPECT_EQ(header.value().length, 117u);
  EXPECT_EQ(header.value().packet_number_offset, 18u);
  // The datagram holds 20 + 115 + 7 = 142 bytes, but packet_size is 135: the start of the
  // coalesced packet, which must not be swallowed into this one.
  EXPECT_EQ(header.value().packet_size, 18u + 117u);
}

TEST(LongHeaderParse, ReadsTheRfc9001Retry) {
  Result<LongHeader> header = parse_long_header(kRetryPacket);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.value().type, LongPacketType::Retry);
  EXPECT_TRUE(header.value().destination_connection_id.empty());
  EXPECT_EQ(hex(header.value().source_connection_id), "f067a5502a4262b5");
  // A Retry has neither a token length nor a Length field. The token is whatever lies between the
  // SCID and the last 16 bytes: 36 - 15 - 16 leaves 5 bytes here.
  EXPECT_EQ(test::text_of(header.value().token), "token");
  EXPECT_EQ(hex(header.value().retry_integrity_tag), "04a265ba2eff4d829058fb3f0f2496ba");
  EXPECT_EQ(header.value().packet_size, kRetryPacket.size());
}

// One refused input and the error it must give, shared by the long and short header tests; name
// labels the failing case.
struct HostileHeader {
  const char* name;
  Bytes bytes;
  Error error;
};

TEST(LongHeaderParse, RefusesHostileHeaders) {
  // Truncated stands for input that ends before a field it needs or announces, kMalformed for
  // bytes that are wrong however many follow. The ID length cases sit just above the 20-byte limit
  // and carry all 21 bytes, so the limit itself is what refuses them. The huge Length is the
  // largest a varint can hold.
  const HostileHeader cases[] = {
      {"six bytes", from_hex("c00000000100"), Error::Truncated},
      {"fixed bit clear", from_hex("800000000100 00"), kMalformed},
      {"DCID length 21", concat({from_hex("c000000001 15"), Bytes(21, 1), from_hex("00 00 00")}), kMalformed},
      {"DCID past the end", from_hex("c000000001 08 0102030405"), Error::Truncated},
      {"SCID length 21", concat({from_hex("c000000001 00 15"), Bytes(21, 1), from_hex("00 00")}), kMalformed},
      {"SCID past the end", from_hex("c000000001 00 04 0102"), Error::Truncated},
      {"version 2", from_hex("c000000002 00 00 00 00 00"), Error::UnknownVersion},
      {"Initial without token length", from_hex("c000000001 00 00"), Error::Truncated},
      {"token length varint cut", from_hex("c000000001 00 00 40"), Error::Truncated},
      {"token past the end", from_hex("c000000001 00 00 05 aabb"), Error::Truncated},
      {"Initial without Length", from_hex("c000000001 00 00 00"), Error::Truncated},
      {"Length past the end", from_hex("c000000001 00 00 00 05 01020304"), Error::Truncated},
      {"Length of 2^62 - 1", from_hex("e000000001 00 00 ffffffffffffffff 00"), Error::Truncated},
      {"Retry without a full tag", concat({from_hex("f000000001 00 00"), Bytes(15, 7)}), Error::Truncated},
  };
  for (const HostileHeader& c : cases) {
    // An exact-size copy makes any read past the end visible to the sanitizer.
    Bytes exact(c.bytes);
    EXPECT_EQ(parse_long_header(exact).error(), c.error) << c.name;
  }
}

TEST(LongHeaderParse, EveryCutOfAValidPacketIsRefused) {
  const Bytes packets[] = {
      concat({kClientInitialHeader, Bytes(1178, 0)}),
      concat({from_hex("e3000000010401020304 03050607 40 15 00000009"), Bytes(17, 0)}),  // Handshake
      kRetryPacket,
  };
  for (const Bytes& packet : packets) {
    // The whole packet has to parse first; otherwise the refusals below could come from a bad
    // sample instead of from the cut.
    ASSERT_TRUE(parse_long_header(packet).ok());
    // Each size from empty to one byte short is tried. The Initial and Handshake samples end
    // exactly at their Length (for the Handshake, 16 + 21 = 37), so even losing the last byte must
    // be noticed.
    for (size_t size = 0; size < packet.size(); ++size) {
      Bytes prefix(packet.begin(), packet.begin() + size);
      Result<LongHeader> header = parse_long_header(prefix);
      // A Retry cut inside its token still parses, as a Retry with a shorter
      // token and a different tag; every other cut is an error.
      if (packet == kRetryPacket && size >= 7 + 8 + 16) continue;
      EXPECT_FALSE(header.ok()) << hex(packet).substr(0, 8) << " cut at " << size;
    }
  }
}

TEST(LongHeaderWrite, ReproducesTheRfc9001Headers) {
  const Bytes client_id = from_hex("8394c8f03e515708");
  const Bytes server_id = from_hex("f067a5502a4262b5");
  const Bytes token = from_hex("aabbcc");
  struct Case {
    // The fields give the payload length without packet number or tag, and the writer derives
    // Length from it. For the client Initial that is 4 + 1162 + 16 = 1182, for the Handshake case
    // 2 + 10 + 16 = 28, written as 1c.
    LongHeaderFields fields;
    Bytes expected;
    size_t packet_number_offset;
  };
  const Case cases[] = {
      {{LongPacketType::Initial, client_id, {}, {}, 2, 4, 1162}, kClientInitialHeader, 18},
      {{LongPacketType::Initial, {}, server_id, {}, 1, 2, 99}, kServerInitialHeader, 18},
      // A Handshake header carries no token even when one is given.
      {{LongPacketType::Handshake, client_id, server_id, token, 0x1234, 2, 10},
       from_hex("e1 00000001 08 8394c8f03e515708 08 f067a5502a4262b5 1c 1234"), 24},
      {{LongPacketType::ZeroRtt, {}, {}, {}, 7, 1, 3}, from_hex("d0 00000001 00 00 14 07"), 8},
      {{LongPacketType::Initial, {}, {}, token, 0, 1, 0}, from_hex("c0 00000001 00 00 03 aabbcc 11 00"), 12},
  };
  for (const Case& c : cases) {
    ByteBuffer out;
    Result<size_t> offset = append_long_header(out, c.fields);
    ASSERT_TRUE(offset.ok());
    EXPECT_EQ(hex(out.view()), hex(c.expected));
    EXPECT_EQ(offset.value(), c.packet_number_offset);
    // The predicted length includes the packet number, so callers can size a packet before writing
    // its header.
    EXPECT_EQ(long_header_length(c.fields), c.expected.size());

    // What was written parses back once the payload and tag follow.
    Bytes packet = concat({c.expected, Bytes(c.fields.payload_length + kAeadTagLength, 0)});
    // The parser refuses a Length that runs past the input, so the header alone would not parse;
    // zeros stand in for the payload and the 16-byte tag.
    Result<LongHeader> parsed = parse_long_header(packet);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().type, c.fields.type);
    EXPECT_EQ(parsed.value().packet_number_offset, c.packet_number_offset);
    EXPECT_EQ(parsed.value().packet_size, packet.size());
  }
}

TEST(LongHeaderWrite, RefusesWhatCannotBeSent) {
  // One byte over the longest connection ID that QUIC version 1 allows.
  const Bytes long_id(21, 1);
  struct Case {
    const char* name;
    LongHeaderFields fields;
    Error error;
  };
  const Case cases[] = {
      {"DCID of 21 bytes", {LongPacketType::Initial, long_id, {}, {}, 0, 1, 0}, Error::TooLarge},
      {"SCID of 21 bytes", {LongPacketType::Handshake, {}, long_id, {}, 0, 1, 0}, Error::TooLarge},
      {"Retry type", {LongPacketType::Retry, {}, {}, {}, 0, 1, 0}, Error::EncodingError},
      {"packet number length 0", {LongPacketType::Initial, {}, {}, {}, 0, 0, 0}, Error::EncodingError},
      {"packet number length 5", {LongPacketType::Initial, {}, {}, {}, 0, 5, 0}, Error::EncodingError},
  };
  for (const Case& c : cases) {
    ByteBuffer out;
    EXPECT_EQ(append_long_header(out, c.fields).error(), c.error) << c.name;
    // A refused header must leave no partial bytes behind, since the buffer may already hold
    // earlier packets.
    EXPECT_TRUE(out.empty()) << c.name;
  }
  ByteBuffer out;
  // Both refused calls share one buffer, so the single emptiness check after them covers both.
  EXPECT_EQ(append_short_header(out, {long_id, false, 0, 1}).error(), Error::TooLarge);
  EXPECT_EQ(append_short_header(out, {{}, false, 0, 0}).error(), Error::EncodingError);
  EXPECT_TRUE(out.empty());
}

TEST(ShortHeader, WritesAndParses) {
  // RFC 9001 Appendix A.5: empty DCID, packet number 654360564 in 3 bytes.
  ByteBuffer out;
  Result<size_t> offset = append_short_header(out, {{}, false, 654360564, 3});
  ASSERT_TRUE(offset.ok());
  // 654360564 is 0x2700bff4, of which the low three bytes are kept. The first byte is 0x40 plus
  // the packet number length less one, giving 42.
  EXPECT_EQ(hex(out.view()), "4200bff4");
  EXPECT_EQ(offset.value(), 1u);

  const Bytes id = from_hex("0102030405");
  out.clear();
  ASSERT_TRUE(append_short_header(out, {id, true, 0x0a0b, 2}).ok());
  // The first byte is 0x40, plus 0x04 for the key phase bit, plus 1 for a two-byte packet number.
  EXPECT_EQ(hex(out.view()), "4501020304050a0b");
  // A short header does not carry the length of its connection ID, so the receiver has to supply
  // the length it issued.
  Result<ShortHeader> parsed = parse_short_header(out.view(), id.size());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(hex(parsed.value().destination_connection_id), "0102030405");
  EXPECT_EQ(parsed.value().packet_number_offset, 6u);
}

TEST(ShortHeader, RefusesHostileHeaders) {
  const HostileHeader cases[] = {
      {"empty", {}, Error::Truncated},
      {"long header", from_hex("c0 0102030405060708"), kMalformed},
      {"fixed bit clear", from_hex("00 0102030405060708"), kMalformed},
      {"ID past the end", from_hex("40 01020304"), Error::Truncated},
  };
  for (const HostileHeader& c : cases) {
    Bytes exact(c.bytes);
    // The parser is told to expect an 8-byte ID. The last case has only 4 bytes after the first
    // one, while the two malformed cases are long enough and fail on their first byte alone.
    EXPECT_EQ(parse_short_header(exact, 8).error(), c.error) << c.name;
  }
}

struct MaskCase {
  const char* name;
  Bytes protected_packet;  // at least through the sample
  // The sample starts 4 bytes after this offset whatever the real packet number length, because
  // that length is still masked when the sample is taken.
  size_t packet_number_offset;
  Bytes sample;
  // The first mask byte covers the low bits of the first header byte, four in a long header and
  // five in a short one; the other four cover up to 4 packet number bytes.
  Bytes mask;
  Bytes unprotected_header;  // through the packet number
  uint64_t truncated_packet_number;
};

// RFC 9001 Appendix A.2, A.3 and A.5: protected bytes, sample, mask and the
// header they unprotect to.
const MaskCase kMaskCases[] = {
    {"client Initial",
     concat({from_hex("c000000001088394c8f03e5157080000449e7b9aec34"),
             from_hex("d1b1c98dd7689fb8ec11d242b123dc9b")}),
     18, from_hex("d1b1c98dd7689fb8ec11d242b123dc9b"), from_hex("437b9aec36"), kClientInitialHeader, 2},
    {"server Initial",
     from_hex("cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100"), 18,
     from_hex("2cd0991cd25b0aac406a5816b6394100"), from_hex("2ec0d8356a"), kServerInitialHeader, 1},
    {"short header", from_hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"), 1,
     from_hex("5e5cd55c41f69080575d7999c25a5bfb"), from_hex("aefefe7d03"), from_hex("4200bff4"), 0xbff4},
};

TEST(HeaderProtection, RemovesTheRfc9001Masks) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.name);
    // Unmasking edits the packet in place, so each case works on a copy and the shared sample
    // stays intact for the final comparison.
    Bytes packet(c.protected_packet);
    Result<std::span<const uint8_t>> sample = header_protection_sample(packet, c.packet_number_offset);
    ASSERT_TRUE(sample.ok());
    EXPECT_EQ(hex(sample.value()), hex(c.sample));

    std::array<uint8_t, kHeaderProtectionMaskLength> mask{};
    std::copy(c.mask.begin(), c.mask.end(), mask.begin());
    // The first byte is unmasked first because its low two bits give the packet number length. In
    // the short header case 4c ^ (ae & 1f) = 42 means 3 bytes, and fe4189 ^ fefe7d = 00bff4; the
    // last mask byte goes unused.
    Result<UnmaskedPacketNumber> unmasked = remove_header_mask(packet, c.packet_number_offset, mask);
    ASSERT_TRUE(unmasked.ok());
    EXPECT_EQ(hex(std::span(packet).first(c.unprotected_header.size())), hex(c.unprotected_header));
    EXPECT_EQ(unmasked.value().length, c.unprotected_header.size() - c.packet_number_offset);
    EXPECT_EQ(unmasked.value().truncated, c.truncated_packet_number);

    // Masking again restores the protected bytes.
    apply_header_mask(packet, c.packet_number_offset, mask);
    // XOR with the same mask undoes itself, so one mask serves both sending and receiving.
    EXPECT_EQ(hex(packet), hex(c.protected_packet));
  }
}

TEST(HeaderProtection, DropsPacketsTooShortToSampleOrUnmask) {
  Bytes short_packet = from_hex("4cfe4189655e5cd55c41f69080575d7999c25a5b");  // 20 bytes: one short
  // Sampling needs 1 + 4 + 16 = 21 bytes.
  EXPECT_EQ(header_protection_sample(short_packet, 1).error(), Error::Dropped);
  // An offset beyond the end must give the same result, not wrap around when the remaining length
  // is worked out.
  EXPECT_EQ(header_protection_sample(short_packet, 40).error(), Error::Dropped);

  // The mask announces a 4-byte packet number but only 2 bytes follow the offset.
  Bytes packet = from_hex("40 aabb");
  // 40 ^ 03 = 43, whose low two bits stand for 4 packet number bytes.
  const std::array<uint8_t, kHeaderProtectionMaskLength> mask = {0x03, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(remove_header_mask(packet, 1, mask).error(), Error::Dropped);
  EXPECT_EQ(hex(packet), "40aabb");  // left as it was
}

}  // namespace
}  // namespace wirl::quic
