// The stateless routing view of a datagram (parse_datagram_header) and the
// walk over the coalesced packets of a received datagram.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/datagram_header.h"
#include "quic/datagram_walk.h"
#include "quic/packet_header.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

using test::Bytes;
using test::concat;
using test::from_hex;
using test::to_hex;

// Table-driven tests run raw datagrams through two keyless readers: parse_datagram_header, which
// looks only at the first header, and DatagramWalker, which splits a datagram into its coalesced
// packets. Header tables pair hex input with the expected fields, or with kMalformed. For the
// walk, long_packet builds version 1 packets with filler payloads, and walk flattens what the
// walker yields into text such as "Initial:127 Handshake:65", so a case compares types, sizes and
// order in one string. A last test reads the header fields stored with a walked packet.
struct HeaderCase {
  const char* name;
  Bytes datagram;
  const char* destination;  // hex
  const char* source;       // hex
  uint32_t version;
  bool is_long_header;
  bool is_initial;
  const char* token;  // hex
};

TEST(ParseDatagramHeader, ReturnsTheRoutingFields) {
  // Short headers carry no ID lengths, so their IDs are expected empty. A token is reported only
  // for a version 1 Initial: first byte c0 with version 0a1a2a3a gives is_initial false, and the
  // bytes after its IDs are not judged. An Initial may end right after its token, because the
  // Length field is not needed for routing.
  const HeaderCase cases[] = {
      {"short header", from_hex("40 0102030405060708 aabbcc"), "", "", 0, false, false, ""},
      {"short header, every flag bit", from_hex("7f"), "", "", 0, false, false, ""},
      {"RFC 9001 client Initial", concat({from_hex("c300000001088394c8f03e5157080000449e00000002"), Bytes(30, 0)}),
       "8394c8f03e515708", "", 1, true, true, ""},
      {"Initial with a token", from_hex("c0 00000001 02 0a0b 01 0c 03 aabbcc"), "0a0b", "0c", 1, true, true, "aabbcc"},
      {"Initial ending after its token", from_hex("c1 00000001 00 00 00"), "", "", 1, true, true, ""},
      {"Handshake carries no token", from_hex("e0 00000001 01 0a 01 0b 03 aabbcc"), "0a", "0b", 1, true, false, ""},
      {"RFC 9001 Retry", from_hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba"), "",
       "f067a5502a4262b5", 1, true, false, ""},
      {"unknown version, garbage after the IDs", from_hex("c0 0a1a2a3a 01 0a 01 0b ffffffff"), "0a", "0b", 0x0a1a2a3a,
       true, false, ""},
      {"unknown version ending after the IDs", from_hex("cf 00000002 00 00"), "", "", 2, true, false, ""},
      {"Version Negotiation", from_hex("c0 00000000 01 0a 01 0b 00000001"), "0a", "0b", 0, true, false, ""},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy lives until the end of the iteration, so fields that refer into the datagram stay
    // valid for the checks below.
    Bytes exact(c.datagram);
    Result<DatagramHeader> header = parse_datagram_header(exact);
    // A failure here leaves the whole test, since value() is only meaningful on success; later
    // cases then do not run.
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(to_hex(header.value().destination_connection_id), c.destination);
    EXPECT_EQ(to_hex(header.value().source_connection_id), c.source);
    EXPECT_EQ(header.value().version, c.version);
    EXPECT_EQ(header.value().is_long_header, c.is_long_header);
    EXPECT_EQ(header.value().is_initial, c.is_initial);
    EXPECT_EQ(to_hex(header.value().token), c.token);
  }
}

TEST(ParseDatagramHeader, RefusesMalformedDatagrams) {
  // The shortest long header is 1 + 4 + 1 + 1 = 7 bytes, with both IDs empty. The 21-byte ID cases
  // use version 2, so the 20-byte limit is expected for unknown versions too. In the cut token
  // length, 0x40 announces a two-byte integer of which one byte is present.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"fixed bit clear", from_hex("00 0102")},
      {"first byte 0x3f", from_hex("3f")},
      {"long header below 7 bytes", from_hex("c0 00000001 00")},
      {"long header with fixed bit clear", from_hex("b0 00000001 00 00 00")},
      {"DCID length 21", concat({from_hex("c0 00000002 15"), Bytes(21, 1), from_hex("00")})},
      {"DCID past the end", from_hex("c0 00000002 09 0102030405060708")},
      {"SCID length byte missing", from_hex("c0 00000002 02 0102")},
      {"SCID length 21", concat({from_hex("c0 00000002 00 15"), Bytes(21, 1)})},
      {"SCID past the end", from_hex("c0 00000002 00 03 0102")},
      {"Initial ending after the SCID", from_hex("c0 00000001 01 0a 01 0b")},
      {"Initial token length cut", from_hex("c0 00000001 00 00 40")},
      {"Initial token longer than the datagram", from_hex("c0 00000001 00 00 05 aabbccdd")},
  };
  for (const auto& [name, datagram] : cases) {
    Bytes exact(datagram);
    EXPECT_EQ(parse_datagram_header(exact).error(), kMalformed) << name;
  }
}

// Builds one version 1 long-header packet with `payload_length` bytes after
// the packet number (frames and tag together).
Bytes long_packet(LongPacketType type, const Bytes& destination, const Bytes& source, size_t payload_length) {
  // payload_length must be at least kAeadTagLength, or this unsigned subtraction wraps around. The
  // header's Length field counts the tag again, plus the packet number byte.
  LongHeaderFields fields{type, destination, source, {}, 0, 1, payload_length - kAeadTagLength};
  ByteBuffer out;
  // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(append_long_header(out, fields).ok());
  Bytes packet(out.data(), out.data() + out.size());
  // The filler is not real ciphertext; the walk needs no keys and goes by the header's Length, so
  // only the byte count matters.
  packet.resize(packet.size() + payload_length, 0xee);
  return packet;
}

// The types and sizes the walk yields, as text.
std::string walk(const Bytes& datagram, bool is_server) {
  DatagramWalker walker(datagram, is_server);
  std::string out;
  // Indexed by the numeric value of WalkedPacketType, so the order must follow the enum; a new or
  // moved enumerator needs the same change here.
  static const char* const kNames[] = {"Initial", "0-RTT", "Handshake", "Retry", "VN", "Unsupported", "Short"};
  // An empty optional ends the walk, whether the datagram is used up or the rest was dropped; a
  // datagram dropped from the start therefore gives "".
  while (std::optional<WalkedPacket> packet = walker.next()) {
    if (!out.empty()) out += " ";
    out += kNames[static_cast<int>(packet->type)];
    out += ":" + std::to_string(packet->bytes.size());
  }
  return out;
}

TEST(DatagramWalk, SplitsCoalescedPacketsAndAppliesTheKeylessRules) {
  const Bytes id = from_hex("0102030405060708");
  // 1 + 4 + (1 + 8) + (1 + 8) + 1 for the empty token + 2 for Length + 1 for the packet number +
  // 100 = 127. Length is 101, too big for a one-byte integer, whose maximum is 63.
  const Bytes initial = long_packet(LongPacketType::Initial, id, id, 100);     // 127 bytes
  const Bytes handshake = long_packet(LongPacketType::Handshake, id, id, 40);  // 65 bytes
  const Bytes zero_rtt = long_packet(LongPacketType::ZeroRtt, id, id, 30);     // 55 bytes
  const Bytes big_initial = long_packet(LongPacketType::Initial, id, id, 1173);
  const Bytes short_packet = concat({from_hex("41"), id, Bytes(30, 0x55)});
  const Bytes retry = from_hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  const Bytes version_negotiation = from_hex("c0 00000000 00 00 00000001");
  const Bytes unknown_version = from_hex("c0 00000002 01 0a 01 0b 0102030405");
  // 27 header bytes + 1173 lands exactly on the minimum a server requires of a datagram with an
  // Initial, so the case using it tests the boundary itself.
  ASSERT_EQ(big_initial.size(), 1200u);

  struct Case {
    const char* name;
    Bytes datagram;
    bool is_server;
    std::string expected;
  };
  // The 1200-byte minimum applies to the whole datagram and only on the server: 127 + 65 = 192 is
  // dropped, while 1008 added zeros make it pass. Those zeros come out as a Short packet because
  // their top bit is clear; the walk does not check the fixed bit here, unlike
  // parse_datagram_header. Types without a Length field swallow what follows, as in 11 + 65 = 76
  // for Version Negotiation.
  const Case cases[] = {
      {"Initial, Handshake and 1-RTT", concat({initial, handshake, short_packet}), false,
       "Initial:127 Handshake:65 Short:39"},
      {"0-RTT after a full-size Initial", concat({big_initial, zero_rtt}), true, "Initial:1200 0-RTT:55"},
      {"server drops an Initial in a short datagram", concat({initial, handshake}), true, ""},
      {"server takes the Initial once the datagram reaches 1200",
       concat({initial, handshake, Bytes(1200 - 127 - 65, 0)}), true, "Initial:127 Handshake:65 Short:1008"},
      {"client keeps a short Initial datagram", concat({initial, handshake}), false, "Initial:127 Handshake:65"},
      {"garbage after a packet ends the walk", concat({handshake, from_hex("c0 0000")}), false, "Handshake:65"},
      {"Length beyond the datagram drops it", Bytes(handshake.begin(), handshake.end() - 1), false, ""},
      {"Retry takes the rest", retry, false, "Retry:36"},
      {"Version Negotiation takes the rest", concat({version_negotiation, handshake}), false, "VN:76"},
      {"unknown version takes the rest", concat({unknown_version, handshake}), true, "Unsupported:79"},
      {"trailing zeros look like a short header", concat({handshake, Bytes(5, 0)}), false, "Handshake:65 Short:5"},
      {"empty datagram", {}, false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.datagram, c.is_server), c.expected) << c.name;
}

TEST(DatagramWalk, ExposesTheHeaderOfEachPacket) {
  const Bytes unknown_version = from_hex("c0 00000002 01 0a 01 0b 0102030405");
  DatagramWalker walker(unknown_version, true);
  std::optional<WalkedPacket> packet = walker.next();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->type, WalkedPacketType::UnsupportedVersion);
  EXPECT_EQ(packet->header.version, 2u);
  EXPECT_EQ(to_hex(packet->header.destination_connection_id), "0a");
  EXPECT_EQ(to_hex(packet->header.source_connection_id), "0b");
  // The first packet took all 14 bytes, since an unknown version gives no length to split at.
  EXPECT_FALSE(walker.next().has_value());

  const Bytes id = from_hex("0102030405060708");
  const Bytes handshake = long_packet(LongPacketType::Handshake, id, {}, 40);
  DatagramWalker second(handshake, false);
  packet = second.next();
  ASSERT_TRUE(packet.has_value());
  // First byte, version, DCID length and DCID, the length byte of the empty SCID, then a one-byte
  // Length: the packet number starts at 16.
  EXPECT_EQ(packet->header.packet_number_offset, 1u + 4 + 1 + 8 + 1 + 1);
  // Length covers the packet number byte as well as the 40 payload bytes, giving 41.
  EXPECT_EQ(packet->header.length, 40u + 1);
}

}  // namespace
}  // namespace wirl::quic
