// The transport error a peer's fault closes the connection with (RFC 9000
// §20.1), and the wire rules around it: reserved header bits (§17.2,
// §17.3.1), frames that do not decode (§12.4, §19), connection-ID limits
// (§5.1.1), transport parameters (§7.4, §18.2), an application close
// before 1-RTT (§10.2.3), and the padding of a server's Initial datagrams
// (§14.1). Packets that the library would never build are sealed in the
// test, with the Initial keys anyone can derive, or put on the wire by the
// peer's send_frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/connection.h"
#include "quic/frame_decoder.h"
#include "quic/packet_header.h"
#include "quic/packet_size.h"
#include "quic_hostile_peer.h"
#include "quic_pair.h"
#include "test_bytes.h"
#include "tls/key_schedule.h"
#include "tls/packet_protection.h"

namespace wirl::quic {
namespace {

using test::Bytes;
using test::concat;
using test::from_hex;
using testing::bytes_of;
using testing::Datagram;
using testing::drain;
using testing::Frames;
using testing::HostilePeer;
using testing::QuicPair;

std::string text_of(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The peer's close as `connection` read it: code, kind and reason.
struct CloseSeen {
  uint64_t code = 0;
  bool application = false;
  std::string reason;
};

std::optional<CloseSeen> close_seen(const QuicConnection& connection) {
  const std::optional<PeerClose>& close = connection.peer_close();
  if (!close) return std::nullopt;
  return CloseSeen{close->error_code, close->is_application, text_of(close->reason.view())};
}

enum class PacketKind { Initial, ZeroRtt, Handshake, Short };

PacketKind kind_of_datagram(const Datagram& datagram) {
  if ((datagram[0] & 0x80) == 0) return PacketKind::Short;
  return static_cast<PacketKind>((datagram[0] >> 4) & 0x03);
}

// The first packet of an Initial datagram with its protection removed, in a
// copy: the header unmasked and the payload decrypted in place.
struct OpenedInitial {
  Datagram bytes;
  size_t packet_number_offset = 0;
  size_t packet_size = 0;
  size_t header_length = 0;
  size_t payload_length = 0;
  uint64_t packet_number = 0;
};

// The Initial keys of the connection whose client first chose
// `original_destination` (RFC 9001 §5.2), for packets sent by the client or
// by the server.
bool install_initial_keys(tls::PacketProtection& keys, std::span<const uint8_t> original_destination,
                          bool client_keys) {
  Result<tls::InitialKeys> derived = tls::derive_initial_keys(original_destination);
  if (!derived.ok()) return false;
  return keys.install(client_keys ? derived.value().client : derived.value().server) == Error::None;
}

std::optional<OpenedInitial> open_initial(const Datagram& datagram, std::span<const uint8_t> original_destination,
                                          bool from_client) {
  Result<LongHeader> header = parse_long_header(datagram);
  tls::PacketProtection keys;
  if (!header.ok() || header.value().type != LongPacketType::Initial ||
      !install_initial_keys(keys, original_destination, from_client))
    return std::nullopt;
  OpenedInitial opened;
  opened.bytes = datagram;
  opened.packet_number_offset = header.value().packet_number_offset;
  opened.packet_size = header.value().packet_size;
  std::span<uint8_t> packet(opened.bytes.data(), opened.packet_size);
  Result<tls::UnprotectedHeader> unprotected = keys.unprotect_header(packet, opened.packet_number_offset);
  if (!unprotected.ok()) return std::nullopt;
  opened.header_length = opened.packet_number_offset + unprotected.value().packet_number_length;
  // The packet numbers of these short exchanges fit their truncated form.
  opened.packet_number = unprotected.value().truncated_packet_number;
  Result<size_t> payload = keys.open(opened.packet_number, packet, opened.header_length);
  if (!payload.ok()) return std::nullopt;
  opened.payload_length = payload.value();
  return opened;
}

// Seals an opened Initial again, first setting `bits` in its unmasked first
// byte: a packet whose header carries them under a valid AEAD tag.
Datagram reseal_initial(OpenedInitial opened, std::span<const uint8_t> original_destination, bool from_client,
                        uint8_t bits) {
  tls::PacketProtection keys;
  EXPECT_TRUE(install_initial_keys(keys, original_destination, from_client));
  opened.bytes[0] |= bits;
  std::span<uint8_t> packet(opened.bytes.data(), opened.packet_size);
  EXPECT_EQ(keys.seal(opened.packet_number, packet, opened.header_length), Error::None);
  EXPECT_EQ(keys.protect_header(packet, opened.packet_number_offset), Error::None);
  return opened.bytes;
}

// The frames of an opened Initial.
std::vector<Frame> frames_of(const OpenedInitial& opened) {
  std::vector<Frame> frames;
  std::span<const uint8_t> payload(opened.bytes.data() + opened.header_length, opened.payload_length);
  while (!payload.empty()) {
    Result<DecodedFrame> decoded = decode_frame(payload);
    EXPECT_TRUE(decoded.ok());
    if (!decoded.ok()) break;
    frames.push_back(decoded.value().frame);
    payload = payload.subspan(decoded.value().length);
  }
  return frames;
}

bool ack_eliciting(const std::vector<Frame>& frames) {
  for (const Frame& frame : frames) {
    FrameKind kind = kind_of(frame);
    if (kind != FrameKind::Padding && kind != FrameKind::Ack && kind != FrameKind::ConnectionClose) return true;
  }
  return false;
}

std::vector<uint8_t> destination_of(const Datagram& initial) {
  Result<LongHeader> header = parse_long_header(initial);
  EXPECT_TRUE(header.ok());
  if (!header.ok()) return {};
  return {header.value().destination_connection_id.begin(), header.value().destination_connection_id.end()};
}

TEST(QuicPeerErrors, ReservedHeaderBitsCloseOnlyAPacketThatDecrypts) {
  // RFC 9000 §17.2, §17.3.1: reserved bits found set once header protection
  // is removed are a PROTOCOL_VIOLATION, but only in a packet that then
  // authenticates; a bit flipped on the way breaks the AEAD tag and the
  // packet is dropped like any other that fails to decrypt.
  struct Case {
    const char* name;
    bool short_header;
    uint8_t bits;
    bool sealed_with_bits;  // false: flipped in the protected header in transit
  };
  const Case cases[] = {
      {"Initial, bit 0x04 sealed", false, 0x04, true},
      {"Initial, bit 0x08 sealed", false, 0x08, true},
      {"Initial, both bits sealed", false, 0x0c, true},
      {"Initial, bit 0x04 flipped in transit", false, 0x04, false},
      {"1-RTT, bit 0x08 sealed", true, 0x08, true},
      {"1-RTT, bit 0x10 sealed", true, 0x10, true},
      {"1-RTT, bit 0x10 flipped in transit", true, 0x10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      std::optional<HostilePeer> peer;
      std::optional<QuicPair> fresh;
      Error error = Error::None;
      Datagram original;
      if (c.short_header) {
        peer.emplace();
        Frames ping;
        ping.ping();
        ASSERT_EQ(peer->client().send_frames(ping.view(), c.sealed_with_bits ? c.bits : 0), Error::None);
        std::vector<Datagram> sent = drain(peer->client());
        ASSERT_EQ(sent.size(), 1u);
        original = sent[0];
        if (!c.sealed_with_bits) sent[0][0] ^= c.bits;
        error = peer->pair.to_server(sent[0]);
      } else {
        fresh.emplace();
        std::vector<Datagram> first = drain(fresh->client);
        ASSERT_EQ(first.size(), 1u);
        original = first[0];
        const std::vector<uint8_t> destination = destination_of(first[0]);
        Datagram altered = first[0];
        if (c.sealed_with_bits) {
          std::optional<OpenedInitial> opened = open_initial(first[0], destination, true);
          ASSERT_TRUE(opened.has_value());
          altered = reseal_initial(*opened, destination, true, c.bits);
        } else {
          altered[0] ^= c.bits;
        }
        error = fresh->to_server(altered);
      }
      QuicPair& pair = c.short_header ? peer->pair : *fresh;
      if (c.sealed_with_bits) {
        EXPECT_EQ(error, Error::ReservedBitsSet);
        EXPECT_TRUE(pair.server->is_closed());
        for (const Datagram& datagram : drain(*pair.server)) (void)pair.to_client(datagram);
        std::optional<CloseSeen> seen = close_seen(pair.client);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->code, 0x0au);
        EXPECT_FALSE(seen->application);
        EXPECT_EQ(seen->reason, "ReservedBitsSet");
        return;
      }
      // Dropped: nothing changed, and the packet as sent is taken after it.
      EXPECT_EQ(error, Error::None);
      EXPECT_FALSE(pair.server->is_closed());
      if (!c.short_header) {
        EXPECT_TRUE(drain(*pair.server).empty());
      }
      EXPECT_EQ(pair.to_server(original), Error::None);
      EXPECT_EQ(pair.exchange(), Error::None);
      EXPECT_FALSE(pair.server->is_closed());
      if (!c.short_header) {
        EXPECT_TRUE(pair.established());
      }
    }();
  }
}

TEST(QuicPeerErrors, EachFaultClosesWithItsTransportErrorCode) {
  // RFC 9000 §20.1: the code names what the peer did wrong, and the reason
  // phrase the internal error.
  auto varint8 = [](uint64_t value) {
    Bytes out(8);
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    out[0] |= 0xc0;
    return out;
  };
  const uint64_t two_60 = uint64_t{1} << 60;
  const ResetToken token_a{1}, token_b{2};
  const Bytes id_a(8, 0xa1), id_b(8, 0xb2);
  struct Case {
    const char* name;
    std::function<void(Frames&)> frames;
    Error error;
    uint64_t code;
    const char* reason;
  };
  const Case cases[] = {
      // RFC 9000 §12.4: an unknown frame type is a FRAME_ENCODING_ERROR.
      {"unknown type 0x1f", [](Frames& f) { f.raw(from_hex("1f")); }, Error::UnknownFrameType, 0x07,
       "UnknownFrameType"},
      {"unknown type 0x21 in two bytes", [](Frames& f) { f.raw(from_hex("4021")); }, Error::UnknownFrameType, 0x07,
       "UnknownFrameType"},
      // A frame cut short: padded first, so no padding completes it.
      {"MAX_DATA cut short", [](Frames& f) { f.padding(24).raw(from_hex("10 40")); }, Error::FrameEncodingError, 0x07,
       "FrameEncodingError"},
      {"NEW_TOKEN with an empty token", [](Frames& f) { f.raw(from_hex("07 00")); }, Error::FrameEncodingError, 0x07,
       "FrameEncodingError"},
      // RFC 9000 §19.11, §19.14: stream counts above 2^60.
      {"MAX_STREAMS 2^60 + 1", [&](Frames& f) { f.raw(from_hex("12")).raw(varint8(two_60 + 1)); },
       Error::FrameEncodingError, 0x07, "FrameEncodingError"},
      {"STREAMS_BLOCKED 2^60 + 1", [&](Frames& f) { f.raw(from_hex("17")).raw(varint8(two_60 + 1)); },
       Error::FrameEncodingError, 0x07, "FrameEncodingError"},
      {"MAX_STREAMS 2^60 is taken", [&](Frames& f) { f.raw(from_hex("12")).raw(varint8(two_60)); }, Error::None, 0,
       ""},
      // RFC 9000 §5.1.1: the server's active_connection_id_limit is the
      // default 2, the handshake's ID counting.
      {"NEW_CONNECTION_ID beyond active_connection_id_limit",
       [&](Frames& f) { f.new_connection_id(1, 0, id_a, token_a).new_connection_id(2, 0, id_b, token_b); },
       Error::ConnectionIdLimitError, 0x09, "ConnectionIdLimitError"},
      {"NEW_CONNECTION_ID within it", [&](Frames& f) { f.new_connection_id(1, 0, id_a, token_a); }, Error::None, 0,
       ""},
      // A frame this packet type may not carry stays a PROTOCOL_VIOLATION.
      {"HANDSHAKE_DONE from a client", [](Frames& f) { f.raw(from_hex("1e")); }, Error::ProtocolViolation, 0x0a,
       "ProtocolViolation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer;
    Frames frames;
    c.frames(frames);
    EXPECT_EQ(peer.send(frames), c.error);
    if (c.error == Error::None) {
      EXPECT_FALSE(peer.server().is_closed());
      continue;
    }
    EXPECT_TRUE(peer.server().is_closed());
    std::optional<PeerClose> close = peer.close();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->error_code, c.code);
    EXPECT_FALSE(close->is_application);
    EXPECT_EQ(text_of(close->reason.view()), c.reason);
  }
}

TEST(QuicPeerErrors, InvalidTransportParametersCloseWithTransportParameterError) {
  // RFC 9000 §7.4, §18.2: a set that is malformed, out of range, or holds a
  // parameter the sender's role may not send is a TRANSPORT_PARAMETER_ERROR,
  // which the refusing side sends to the other.
  const Bytes preferred_address = from_hex(
      "0d 31  01020304 0443  00000000000000000000000000000001 0443  08 0102030405060708"
      "  a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  struct Case {
    const char* name;
    bool from_client;
    Bytes appended;
    bool refused;
  };
  const Case cases[] = {
      {"client sends preferred_address", true, preferred_address, true},
      {"client sends stateless_reset_token", true, concat({from_hex("02 10"), Bytes(16, 0x5a)}), true},
      {"client sends max_ack_delay 2^14", true, from_hex("0b 04 80004000"), true},
      {"client sends max_ack_delay 2^14 - 1", true, from_hex("0b 02 7fff"), false},
      {"client repeats initial_max_data", true, from_hex("04 01 01"), true},
      {"server sends max_ack_delay 20000", false, from_hex("0b 04 80004e20"), true},
      {"server sends a cut preferred_address", false, from_hex("0d 05 0102030405"), true},
      {"server sends preferred_address", false, preferred_address, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PairOptions options;
    (c.from_client ? options.client_parameter_bytes : options.server_parameter_bytes) = c.appended;
    QuicPair pair(std::move(options));
    Error error = pair.exchange();
    if (!c.refused) {
      EXPECT_EQ(error, Error::None);
      EXPECT_TRUE(pair.established());
      continue;
    }
    EXPECT_EQ(error, Error::TransportParameterError);
    QuicConnection& refusing = c.from_client ? *pair.server : pair.client;
    QuicConnection& refused = c.from_client ? pair.client : *pair.server;
    EXPECT_TRUE(refusing.is_closed());
    for (const Datagram& datagram : drain(refusing))
      (void)(c.from_client ? pair.to_client(datagram) : pair.to_server(datagram));
    std::optional<CloseSeen> seen = close_seen(refused);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code, 0x08u);
    EXPECT_FALSE(seen->application);
    EXPECT_EQ(seen->reason, "TransportParameterError");
  }
}

TEST(QuicPeerErrors, ApplicationCloseBeforeTheHandshakeIsConfirmedHidesItsReason) {
  // RFC 9000 §10.2.3: the server has every key but the client has not yet
  // confirmed the handshake, so the close goes in Initial, Handshake and
  // 1-RTT packets. Only the 1-RTT one carries the application's code and
  // reason; the others say APPLICATION_ERROR with no reason, which reveals
  // nothing to whoever reads Initial packets. A transport close keeps its
  // code and reason everywhere.
  struct Case {
    const char* name;
    bool application;
    PacketKind delivered;
    CloseSeen expected;
  };
  const std::string reason = "user=alice; session=42";
  const Case cases[] = {
      {"application close, Initial packet", true, PacketKind::Initial, {0x0c, false, ""}},
      {"application close, Handshake packet", true, PacketKind::Handshake, {0x0c, false, ""}},
      {"application close, 1-RTT packet", true, PacketKind::Short, {0x177, true, reason}},
      {"transport close, Initial packet", false, PacketKind::Initial, {0x177, false, reason}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPair pair;
    std::vector<Datagram> first = drain(pair.client);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(pair.to_server(first[0]), Error::None);
    // The client gets the server's whole flight, but the server hears
    // nothing more: its handshake is not confirmed.
    for (const Datagram& datagram : drain(*pair.server)) ASSERT_EQ(pair.to_client(datagram), Error::None);
    (void)drain(pair.client);
    ASSERT_FALSE(pair.server->handshake_confirmed());

    ASSERT_EQ(pair.server->close(c.application, 0x177, bytes_of(reason)), Error::None);
    std::vector<Datagram> close = drain(*pair.server);
    std::vector<PacketKind> kinds;
    for (const Datagram& datagram : close) kinds.push_back(kind_of_datagram(datagram));
    EXPECT_EQ(kinds, (std::vector<PacketKind>{PacketKind::Initial, PacketKind::Handshake, PacketKind::Short}));
    for (const Datagram& datagram : close) {
      if (kind_of_datagram(datagram) != c.delivered) continue;
      if (c.delivered == PacketKind::Initial) {
        // On the wire: a transport CONNECTION_CLOSE (0x1c), whoever reads it.
        std::optional<OpenedInitial> opened = open_initial(datagram, destination_of(first[0]), false);
        ASSERT_TRUE(opened.has_value());
        std::vector<Frame> frames = frames_of(*opened);
        ASSERT_FALSE(frames.empty());
        const auto* frame = std::get_if<ConnectionCloseFrame>(&frames[0]);
        ASSERT_NE(frame, nullptr);
        EXPECT_FALSE(frame->is_application);
        EXPECT_EQ(text_of(frame->reason), c.expected.reason);
      }
      ASSERT_EQ(pair.to_client(datagram), Error::None);
    }
    std::optional<CloseSeen> seen = close_seen(pair.client);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code, c.expected.code);
    EXPECT_EQ(seen->application, c.expected.application);
    EXPECT_EQ(seen->reason, c.expected.reason);
  }
}

TEST(QuicServerPadding, AckElicitingInitialDatagramsFill1200BytesWithinTheLimit) {
  // RFC 9000 §14.1: every datagram a server sends with an ack-eliciting
  // Initial packet (the ServerHello, its retransmissions, probes) is at
  // least 1200 bytes, and the padding counts towards the anti-amplification
  // limit (RFC 9000 §8.1): until a client Handshake packet validates the
  // address, the server never sends more than three times what it
  // received. The server's first flights are lost until `lost_rounds` have
  // passed, so that it sends them again and probes. An endpoint that
  // validated the address (with a Retry token) lifts the limit, and the
  // probes then carry PINGs as well as the lost CRYPTO data. The datagram
  // of the ServerHello is filled with the start of the Handshake flight
  // rather than with PADDING.
  struct Case {
    int lost_rounds;
    bool address_validated;
  };
  for (const Case& c : {Case{0, false}, Case{3, false}, Case{6, false}, Case{3, true}}) {
    SCOPED_TRACE(::testing::Message() << c.lost_rounds << (c.address_validated ? " validated" : ""));
    QuicPair pair({.extra_chain_bytes = 3000});
    pair.endpoint_context.address_validated = c.address_validated;
    std::vector<uint8_t> original_destination;
    uint64_t client_bytes = 0, server_bytes = 0;
    bool validated = c.address_validated;
    size_t padded_initials = 0, initial_pings = 0, coalesced = 0;
    auto check_server_datagram = [&](const Datagram& datagram) {
      server_bytes += datagram.size();
      if (!validated) {
        EXPECT_LE(server_bytes, 3 * client_bytes);
      }
      if (kind_of_datagram(datagram) != PacketKind::Initial) return;
      std::optional<OpenedInitial> opened = open_initial(datagram, original_destination, false);
      ASSERT_TRUE(opened.has_value());
      std::vector<Frame> frames = frames_of(*opened);
      if (!ack_eliciting(frames)) return;
      EXPECT_GE(datagram.size(), kMinimumInitialDatagramSize);
      ++padded_initials;
      if (opened->packet_size < datagram.size()) {
        Result<LongHeader> next = parse_long_header(std::span(datagram).subspan(opened->packet_size));
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(next.value().type, LongPacketType::Handshake);
        EXPECT_EQ(opened->packet_size + next.value().packet_size, datagram.size());
        ++coalesced;
      }
      for (const Frame& frame : frames) initial_pings += kind_of(frame) == FrameKind::Ping ? 1 : 0;
    };
    for (int round = 0; round < 60 && !pair.established(); ++round) {
      for (const Datagram& datagram : drain(pair.client)) {
        if (original_destination.empty()) original_destination = destination_of(datagram);
        client_bytes += datagram.size();
        if (kind_of_datagram(datagram) == PacketKind::Handshake) validated = true;
        Error error = pair.to_server(datagram);
        ASSERT_EQ(error, Error::None);
      }
      if (pair.server) {
        ASSERT_EQ(pair.server->flush(), Error::None);
        for (const Datagram& datagram : drain(*pair.server)) {
          check_server_datagram(datagram);
          if (round >= c.lost_rounds) {
            ASSERT_EQ(pair.to_client(datagram), Error::None);
          }
        }
      }
      ASSERT_EQ(pair.client.flush(), Error::None);
      if (!pair.client.datagrams().empty()) continue;
      // Nothing to exchange: the clock moves to the earliest timer.
      std::optional<Time> client_deadline = pair.client.next_timeout();
      std::optional<Time> server_deadline = pair.server ? pair.server->next_timeout() : std::nullopt;
      if (!client_deadline && !server_deadline) break;
      pair.now =
          std::max(pair.now, std::min(client_deadline.value_or(UINT64_MAX), server_deadline.value_or(UINT64_MAX)));
      if (client_deadline && *client_deadline <= pair.now) {
        ASSERT_EQ(pair.client.handle_timeout(pair.now), Error::None);
      }
      if (server_deadline && *server_deadline <= pair.now) {
        ASSERT_EQ(pair.server->handle_timeout(pair.now), Error::None);
      }
    }
    EXPECT_TRUE(pair.established());
    // The ServerHello, and when lost its copies.
    EXPECT_GE(padded_initials, c.lost_rounds > 0 ? 2u : 1u);
    EXPECT_GE(coalesced, 1u);
    if (c.address_validated) {
      EXPECT_GE(initial_pings, 1u);
    }
  }
}

}  // namespace
}  // namespace wirl::quic
