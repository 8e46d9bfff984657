// Version Negotiation and Retry: building, parsing, argument checks and the
// Retry integrity tag plumbing (the cipher itself is replaced by a stand-in
// that depends on every input byte).
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "quic/packet_header.h"
#include "quic/stateless_packets.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

using test::Bytes;
using test::concat;
using test::from_hex;
using test::to_hex;

// Each case builds a packet and then parses it back. The received source ID must come out as the
// packet's destination and the received destination as its source, so the parsed IDs are compared
// with the opposite input.
TEST(VersionNegotiationBuild, EchoesTheIdsCrosswiseAndOffersVersion1) {
  const Bytes received_destination = from_hex("0a0b0c");
  const Bytes received_source = from_hex("0102");
  const Bytes longest(20, 0x33);
  struct Case {
    std::span<const uint8_t> destination, source;
    Bytes expected;
  };
  // In the second case, `02 0102` is the received source, now in the destination slot, and `03
  // 0a0b0c` is the received destination. The third case uses the longest ID, whose 20 bytes give
  // the length byte 0x14.
  const Case cases[] = {
      {{}, {}, from_hex("c0 00000000 00 00 00000001")},
      {received_destination, received_source, from_hex("c0 00000000 02 0102 03 0a0b0c 00000001")},
      {longest, {}, concat({from_hex("c0 00000000 00 14"), longest, from_hex("00000001")})},
  };
  for (const Case& c : cases) {
    ByteBuffer out;
    ASSERT_EQ(build_version_negotiation(c.destination, c.source, out), Error::None);
    EXPECT_EQ(to_hex(out.view()), to_hex(c.expected));

    Result<VersionNegotiation> parsed = parse_version_negotiation(out.view());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(to_hex(parsed.value().destination_connection_id), to_hex(c.source));
    EXPECT_EQ(to_hex(parsed.value().source_connection_id), to_hex(c.destination));
    EXPECT_TRUE(parsed.value().offers(kQuicVersion1));
    EXPECT_FALSE(parsed.value().offers(2));
  }
}

// Each ID is oversized in turn while the other is empty, so both need their own length check. A
// refusal must leave no partial header in `out`.
TEST(VersionNegotiationBuild, RefusesIdsAbove20Bytes) {
  const Bytes too_long(21, 1);
  ByteBuffer out;
  EXPECT_EQ(build_version_negotiation(too_long, {}, out), Error::TooLarge);
  EXPECT_EQ(build_version_negotiation({}, too_long, out), Error::TooLarge);
  EXPECT_TRUE(out.empty());
}

TEST(VersionNegotiationParse, RefusesPacketsAClientMustIgnore) {
  struct Case {
    const char* name;
    Bytes packet;
    Error error;
  };
  // The second list has 5 bytes, one whole version and a stray byte. In the last case the length
  // byte promises 5 ID bytes but only 2 follow, which is reported as truncation and not as a
  // malformed packet.
  const Case cases[] = {
      {"empty version list", from_hex("c0 00000000 00 00"), kMalformed},
      {"list not a multiple of 4", from_hex("c0 00000000 00 00 0000000102"), kMalformed},
      {"not version 0", from_hex("c0 00000001 00 00 00000001"), kMalformed},
      {"ID past the end", from_hex("c0 00000000 05 0102"), Error::Truncated},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_negotiation(c.packet).error(), c.error) << c.name;

  // Version 1 is second in this list, so `offers` has to look past the first entry.
  const Bytes offers_two = from_hex("c0 00000000 00 00 ff00001d 00000001");
  Result<VersionNegotiation> several = parse_version_negotiation(offers_two);
  ASSERT_TRUE(several.ok());
  EXPECT_TRUE(several.value().offers(kQuicVersion1));
  EXPECT_TRUE(several.value().offers(0xff00001d));
}

// Stand-in for the AES-128-GCM tag: every byte depends on every input byte,
// so a tag over the wrong pseudo-packet does not match.
Error stand_in_tag(std::span<const uint8_t> pseudo_packet, std::span<uint8_t, kRetryIntegrityTagLength> tag) {
  uint64_t state = 1469598103934665603ull;
  // XOR followed by multiplication by an odd constant is reversible modulo 2^64, so two inputs of
  // equal length that differ in one byte always end in different states.
  for (uint8_t byte : pseudo_packet) state = (state ^ byte) * 1099511628211ull;
  for (size_t i = 0; i < tag.size(); ++i) {
    state = (state ^ i) * 1099511628211ull;
    tag[i] = static_cast<uint8_t>(state >> 56);
  }
  return Error::None;
}

// The last pseudo-packet the recording tag function saw.
Bytes g_seen_pseudo_packet;
// Copies the bytes so the test can inspect them after `build_retry` returns, then delegates to
// `stand_in_tag`, so packets built with it also verify against that function.
Error recording_tag(std::span<const uint8_t> pseudo_packet, std::span<uint8_t, kRetryIntegrityTagLength> tag) {
  g_seen_pseudo_packet.assign(pseudo_packet.begin(), pseudo_packet.end());
  return stand_in_tag(pseudo_packet, tag);
}

// Leaves the tag unwritten and returns an error that the tests can recognise when it is passed
// through.
Error failing_tag(std::span<const uint8_t>, std::span<uint8_t, kRetryIntegrityTagLength>) {
  return Error::OutOfMemory;
}

// The IDs of RFC 9001 Appendix A.4.
const Bytes kOriginalId = from_hex("8394c8f03e515708");
const Bytes kServerId = from_hex("f067a5502a4262b5");
const Bytes kToken = test::bytes_of("token");

TEST(RetryBuild, LaysOutThePacketAndTagsThePseudoPacket) {
  const Bytes client_id = from_hex("c1c2c3");
  RetryArguments arguments{kOriginalId, client_id, kServerId, kToken};
  ByteBuffer out;
  ASSERT_EQ(build_retry(arguments, recording_tag, out), Error::None);

  // The client's ID is the destination and the server's the source, each after its length byte.
  // The token has no length: it runs up to the tag.
  const Bytes without_tag = from_hex("f0 00000001 03 c1c2c3 08 f067a5502a4262b5 746f6b656e");
  // The pseudo-packet is the untagged packet prefixed with the original ID and its length byte,
  // 08. That prefix is not sent, so the verifier must be given the original ID separately.
  EXPECT_EQ(to_hex(g_seen_pseudo_packet), to_hex(concat({from_hex("08"), kOriginalId, without_tag})));
  std::array<uint8_t, kRetryIntegrityTagLength> tag{};
  ASSERT_EQ(stand_in_tag(g_seen_pseudo_packet, tag), Error::None);
  EXPECT_EQ(to_hex(out.view()), to_hex(concat({without_tag, Bytes(tag.begin(), tag.end())})));

  // The client side reads it back and accepts the tag for the same original ID.
  Result<LongHeader> header = parse_long_header(out.view());
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.value().type, LongPacketType::Retry);
  EXPECT_EQ(to_hex(header.value().destination_connection_id), "c1c2c3");
  EXPECT_EQ(to_hex(header.value().source_connection_id), to_hex(kServerId));
  EXPECT_EQ(test::text_of(header.value().token), "token");
  Result<bool> matches = retry_integrity_tag_matches(kOriginalId, out.view(), stand_in_tag);
  ASSERT_TRUE(matches.ok());
  EXPECT_TRUE(matches.value());
}

// Flips the low bit of every byte in turn, covering header, IDs, token and the tag itself. Even a
// changed length or version byte must give a successful result holding false, not an error.
TEST(RetryIntegrityTag, RejectsAnyChangedByte) {
  RetryArguments arguments{kOriginalId, {}, kServerId, kToken};
  ByteBuffer out;
  ASSERT_EQ(build_retry(arguments, stand_in_tag, out), Error::None);
  const Bytes packet(out.data(), out.data() + out.size());
  for (size_t i = 0; i < packet.size(); ++i) {
    Bytes altered(packet);
    altered[i] ^= 0x01;
    Result<bool> matches = retry_integrity_tag_matches(kOriginalId, altered, stand_in_tag);
    ASSERT_TRUE(matches.ok());
    EXPECT_FALSE(matches.value()) << "byte " << i;
  }
  // Differs from `kOriginalId` only in its last byte, showing that the tag covers an ID the packet
  // does not contain.
  const Bytes other_original = from_hex("8394c8f03e515709");
  EXPECT_FALSE(retry_integrity_tag_matches(other_original, packet, stand_in_tag).value());
  // Fifteen bytes cannot hold even the tag, so this is an error and not a mismatch.
  EXPECT_EQ(retry_integrity_tag_matches(kOriginalId, std::span(packet).first(15), stand_in_tag).error(),
            Error::Truncated);
  // A failing tag function must surface as its own error, or it would look like a forged packet.
  EXPECT_EQ(retry_integrity_tag_matches(kOriginalId, packet, failing_tag).error(), Error::OutOfMemory);
}

TEST(RetryArguments, AreCheckedInOrder) {
  // The lengths sit on both sides of the limits: an original ID needs 8 to 20 bytes, while the
  // client's may be empty.
  const Bytes id7(7, 1), id8(8, 1), id20(20, 1), id21(21, 1);
  struct Case {
    const char* name;
    RetryArguments arguments;
    RetryArgumentProblem problem;
  };
  // Checks run in the order version, original ID, client ID, server ID, token, and cases with
  // several faults expect the earliest. The version 2^32 + 1 would pass as 1 if it were cut to 32
  // bits before the comparison.
  const Case cases[] = {
      {"valid, shortest original ID", {id8, {}, id8, kToken, 1}, RetryArgumentProblem::None},
      {"valid, longest IDs", {id20, id20, id20, kToken, 1}, RetryArgumentProblem::None},
      {"version 2 outranks every other fault", {id7, id21, {}, {}, 2}, RetryArgumentProblem::UnsupportedVersion},
      {"version above 32 bits", {id8, {}, id8, kToken, (uint64_t{1} << 32) | 1},
       RetryArgumentProblem::UnsupportedVersion},
      {"original ID of 7 bytes", {id7, id21, {}, {}, 1}, RetryArgumentProblem::OriginalDestinationIdLength},
      {"original ID of 21 bytes", {id21, {}, id8, kToken, 1}, RetryArgumentProblem::OriginalDestinationIdLength},
      {"client ID of 21 bytes", {id8, id21, {}, {}, 1}, RetryArgumentProblem::ClientSourceIdLength},
      {"empty server ID", {id8, {}, {}, {}, 1}, RetryArgumentProblem::ServerSourceIdLength},
      {"server ID of 21 bytes", {id8, {}, id21, kToken, 1}, RetryArgumentProblem::ServerSourceIdLength},
      {"empty token", {id8, {}, id8, {}, 1}, RetryArgumentProblem::EmptyToken},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_retry_arguments(c.arguments), c.problem) << c.name;
    ByteBuffer out;
    Error built = build_retry(c.arguments, stand_in_tag, out);
    // Ties the two functions together: building succeeds exactly when the check finds no problem.
    EXPECT_EQ(built == Error::None, c.problem == RetryArgumentProblem::None) << c.name;
    if (built != Error::None) {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

TEST(RetryBuild, LeavesTheOutputAloneWhenTheTagFails) {
  ByteBuffer out;
  // A byte already in the buffer tells an untouched output from one that was cleared on failure.
  ASSERT_TRUE(out.append_byte(0x5a));
  EXPECT_EQ(build_retry({kOriginalId, {}, kServerId, kToken}, failing_tag, out), Error::OutOfMemory);
  EXPECT_EQ(to_hex(out.view()), "5a");
}

}  // namespace
}  // namespace wirl::quic
