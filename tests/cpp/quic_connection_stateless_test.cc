// What a client connection does with the packets a server or an attacker can
// send without connection keys: a Retry (RFC 9000 §17.2.5, RFC 9001 §5.8), a
// Version Negotiation packet (RFC 9000 §6), and a stateless reset (RFC 9000
// §10.3). Each is crafted in the test, since our own server never sends one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/connection.h"
#include "quic/packet_header.h"
#include "quic_pair.h"
#include "test_bytes.h"
#include "tls/key_schedule.h"
#include "tls/packet_protection.h"
#include "tls/retry_integrity.h"

namespace wirl::quic {
namespace {

using testing::bytes_of;
using testing::Datagram;
using testing::drain;
using testing::QuicPair;

void append_id(Datagram& out, std::span<const uint8_t> id) {
  out.push_back(static_cast<uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
}

// The connection IDs of a client's Initial packet.
struct InitialIds {
  std::vector<uint8_t> destination;
  std::vector<uint8_t> source;
};

InitialIds ids_of(const Datagram& initial) {
  Result<LongHeader> header = parse_long_header(initial);
  EXPECT_TRUE(header.ok());
  if (!header.ok()) return {};
  return {{header.value().destination_connection_id.begin(), header.value().destination_connection_id.end()},
          {header.value().source_connection_id.begin(), header.value().source_connection_id.end()}};
}

// A version 1 Retry: DCID, SCID, token, then the integrity tag computed over
// `original_destination` (RFC 9001 §5.8).
Datagram retry_packet(std::span<const uint8_t> original_destination, std::span<const uint8_t> destination,
                      std::span<const uint8_t> source, std::span<const uint8_t> token) {
  Datagram packet = {0xf0, 0x00, 0x00, 0x00, 0x01};
  append_id(packet, destination);
  append_id(packet, source);
  packet.insert(packet.end(), token.begin(), token.end());
  Result<tls::RetryIntegrityTag> tag = tls::retry_integrity_tag(original_destination, packet);
  EXPECT_TRUE(tag.ok());
  if (tag.ok()) packet.insert(packet.end(), tag.value().begin(), tag.value().end());
  return packet;
}

// The packet number of a client Initial, opened with the Initial keys that
// `destination` derives (RFC 9001 §5.2).
std::optional<uint32_t> initial_packet_number(Datagram datagram, std::span<const uint8_t> destination) {
  Result<LongHeader> header = parse_long_header(datagram);
  Result<tls::InitialKeys> keys = tls::derive_initial_keys(destination);
  tls::PacketProtection protection;
  if (!header.ok() || !keys.ok() || protection.install(keys.value().client) != Error::None) return std::nullopt;
  Result<tls::UnprotectedHeader> opened =
      protection.unprotect_header(datagram, header.value().packet_number_offset);
  if (!opened.ok()) return std::nullopt;
  return opened.value().truncated_packet_number;
}

ConnectionId connection_id(std::span<const uint8_t> bytes) {
  ConnectionId id;
  EXPECT_TRUE(ConnectionId::from_bytes(bytes, id));
  return id;
}

const std::vector<uint8_t> kRetryId = {0x52, 0x45, 0x54, 0x52, 0x59, 0x21, 0x21, 0x21, 0x01};
const std::vector<uint8_t> kOtherRetryId = {0x52, 0x45, 0x54, 0x52, 0x59, 0x21, 0x21, 0x21, 0x02};

// Delivers a batch to the client, returning the first error.
Error to_client(QuicPair& pair, const std::vector<Datagram>& batch) {
  for (const Datagram& datagram : batch)
    if (Error error = pair.to_client(datagram); error != Error::None) return error;
  return Error::None;
}

// The endpoint passes a Retry's IDs on to the server it creates (RFC 9000
// §7.3): the ID the Retry gave the client and the client's original
// Destination Connection ID. The token proved the client's address.
void tell_server_of_retry(QuicPair& pair, std::span<const uint8_t> original_destination) {
  pair.endpoint_context.server_connection_id = connection_id(kRetryId);
  pair.endpoint_context.original_destination_connection_id = connection_id(original_destination);
  pair.endpoint_context.address_validated = true;
}

// What the client has processed before the packet a case sends it.
enum class Before { Nothing, Retry, ServerInitial };

// Takes the client's first Initial (its IDs into `ids`), brings the client
// to `before`, and leaves in `pending` what it sent that the server has not
// seen.
void bring_client_to(QuicPair& pair, Before before, InitialIds& ids, std::vector<Datagram>& pending) {
  pending = drain(pair.client);
  ASSERT_EQ(pending.size(), 1u);
  ids = ids_of(pending[0]);
  if (before == Before::Retry) {
    ASSERT_EQ(pair.to_client(retry_packet(ids.destination, ids.source, kRetryId, bytes_of("first"))), Error::None);
    pending = drain(pair.client);
    tell_server_of_retry(pair, ids.destination);
  } else if (before == Before::ServerInitial) {
    ASSERT_EQ(pair.to_server(pending[0]), Error::None);
    ASSERT_EQ(to_client(pair, drain(*pair.server)), Error::None);
    pending = drain(pair.client);
  }
}

// --- Retry

TEST(QuicRetry, ClientRestartsWithTheTokenAndTheRetryConnectionId) {
  // The handshake then completes only with a server that names the Retry in
  // its transport parameters (RFC 9000 §7.3): the Retry is authenticated.
  struct Case {
    const char* name;
    bool tell_server;        // the endpoint passes the Retry's IDs on
    bool wrong_original_id;  // ... but the original ID is not the client's
    Error expected;
  };
  const Case cases[] = {
      {"server confirms the Retry", true, false, Error::None},
      // RFC 9000 §7.3: a TRANSPORT_PARAMETER_ERROR.
      {"server knows nothing of the Retry", false, false, Error::TransportParameterError},
      {"server names another original ID", true, true, Error::TransportParameterError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      QuicPair pair;
      std::vector<Datagram> first = drain(pair.client);
      ASSERT_EQ(first.size(), 1u);
      InitialIds ids = ids_of(first[0]);
      ASSERT_EQ(pair.to_client(retry_packet(ids.destination, ids.source, kRetryId, bytes_of("retry-token"))),
                Error::None);
      EXPECT_EQ(pair.client.peer_connection_id(), connection_id(kRetryId));

      // The ClientHello leaves again at once, in a full-sized Initial addressed
      // to the Retry's Source Connection ID and carrying its token.
      std::vector<Datagram> again = drain(pair.client);
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].size(), 1200u);
      Result<LongHeader> header = parse_long_header(again[0]);
      ASSERT_TRUE(header.ok());
      EXPECT_EQ(header.value().type, LongPacketType::Initial);
      EXPECT_EQ(test::to_hex(header.value().destination_connection_id), test::to_hex(kRetryId));
      EXPECT_EQ(test::to_hex(header.value().source_connection_id), test::to_hex(ids.source));
      EXPECT_EQ(test::text_of(header.value().token), "retry-token");
      // Packet numbers go on from the first Initial (RFC 9000 §17.2.5.3).
      EXPECT_EQ(initial_packet_number(first[0], ids.destination), std::optional<uint32_t>(0));
      EXPECT_EQ(initial_packet_number(again[0], kRetryId), std::optional<uint32_t>(1));

      if (c.tell_server) {
        std::vector<uint8_t> original = ids.destination;
        if (c.wrong_original_id) original.back() ^= 1;
        tell_server_of_retry(pair, original);
      }
      ASSERT_EQ(pair.to_server(again[0]), Error::None);
      EXPECT_EQ(pair.exchange(), c.expected);
      EXPECT_EQ(pair.established(), c.expected == Error::None);
      EXPECT_EQ(pair.client.is_closed(), c.expected != Error::None);
    }();
  }
}

TEST(QuicRetry, ClientIgnoresRetriesItMustNotAccept) {
  // Every probe would be accepted by a fresh client but for the one fault
  // its row names (RFC 9000 §17.2.5.2). An ignored Retry changes nothing:
  // the client sends nothing, keeps its IDs, and the handshake goes on.
  struct Case {
    const char* name;
    Before before;
    bool corrupt_tag;
    bool foreign_destination;
    bool empty_token;
    bool echoes_original_id;  // its Source Connection ID is the client's first DCID
  };
  const Case cases[] = {
      {"integrity tag off by one bit", Before::Nothing, true, false, false, false},
      {"not addressed to the client", Before::Nothing, false, true, false, false},
      {"no token", Before::Nothing, false, false, true, false},
      {"Source Connection ID the client's own first DCID", Before::Nothing, false, false, false, true},
      {"a second Retry", Before::Retry, false, false, false, false},
      {"after a server Initial", Before::ServerInitial, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      QuicPair pair;
      InitialIds ids;
      std::vector<Datagram> pending;
      ASSERT_NO_FATAL_FAILURE(bring_client_to(pair, c.before, ids, pending));
      ConnectionId destination_before = pair.client.peer_connection_id();

      std::vector<uint8_t> addressed_to = ids.source;
      if (c.foreign_destination) addressed_to.back() ^= 1;
      Datagram retry = retry_packet(ids.destination, addressed_to,
                                    c.echoes_original_id ? std::span<const uint8_t>(ids.destination) : kOtherRetryId,
                                    c.empty_token ? bytes_of("") : bytes_of("second"));
      if (c.corrupt_tag) retry.back() ^= 1;
      ASSERT_EQ(pair.to_client(retry), Error::None);
      EXPECT_TRUE(drain(pair.client).empty());
      EXPECT_EQ(pair.client.peer_connection_id(), destination_before);
      EXPECT_FALSE(pair.client.is_closed());

      for (const Datagram& datagram : pending) ASSERT_EQ(pair.to_server(datagram), Error::None);
      ASSERT_EQ(pair.exchange(), Error::None);
      EXPECT_TRUE(pair.established());
    }();
  }
}

// --- Version Negotiation

Datagram version_negotiation(std::span<const uint8_t> destination, std::span<const uint8_t> source,
                             std::initializer_list<uint32_t> versions, size_t stray_bytes = 0) {
  Datagram packet = {0xc7, 0x00, 0x00, 0x00, 0x00};
  append_id(packet, destination);
  append_id(packet, source);
  for (uint32_t version : versions) {
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(version >> shift));
  }
  packet.insert(packet.end(), stray_bytes, 0x00);
  return packet;
}

TEST(QuicVersionNegotiation, ClientAbandonsOnlyWhenNoVersionIsShared) {
  // RFC 9000 §6.2: a client that speaks only version 1 abandons the attempt,
  // silently, unless the packet offers version 1 or arrives after another
  // packet was processed; RFC 9000 §17.2.1 has it check both IDs first.
  struct Case {
    const char* name;
    Before before;
    std::initializer_list<uint32_t> versions;
    bool foreign_destination;
    bool foreign_source;
    size_t stray_bytes;
    bool abandons;
  };
  const Case cases[] = {
      {"only other versions", Before::Nothing, {0x00000002, 0xff00001d}, false, false, 0, true},
      {"version 1 among others", Before::Nothing, {0x00000002, 0x00000001}, false, false, 0, false},
      {"not addressed to the client", Before::Nothing, {0x00000002}, true, false, 0, false},
      {"not from the server's ID", Before::Nothing, {0x00000002}, false, true, 0, false},
      {"empty version list", Before::Nothing, {}, false, false, 0, false},
      {"version list not in 4-byte units", Before::Nothing, {0x00000002}, false, false, 2, false},
      {"after a Retry", Before::Retry, {0x00000002}, false, false, 0, false},
      {"after a server Initial", Before::ServerInitial, {0x00000002}, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      QuicPair pair;
      InitialIds ids;
      std::vector<Datagram> pending;
      ASSERT_NO_FATAL_FAILURE(bring_client_to(pair, c.before, ids, pending));

      // The reply echoes the client's IDs crosswise.
      std::vector<uint8_t> destination = ids.source;
      std::vector<uint8_t> source(pair.client.peer_connection_id().view().begin(),
                                  pair.client.peer_connection_id().view().end());
      if (c.foreign_destination) destination.back() ^= 1;
      if (c.foreign_source) source.back() ^= 1;
      Error error = pair.to_client(version_negotiation(destination, source, c.versions, c.stray_bytes));
      EXPECT_TRUE(drain(pair.client).empty());  // an abandoned attempt sends no close either
      if (c.abandons) {
        EXPECT_EQ(error, Error::ProtocolViolation);
        EXPECT_TRUE(pair.client.is_closed());
        EXPECT_FALSE(pair.client.next_timeout().has_value());
        EXPECT_EQ(pair.to_client(version_negotiation(destination, source, c.versions)), Error::ProtocolViolation);
        return;
      }
      EXPECT_EQ(error, Error::None);
      EXPECT_FALSE(pair.client.is_closed());
      for (const Datagram& datagram : pending) ASSERT_EQ(pair.to_server(datagram), Error::None);
      ASSERT_EQ(pair.exchange(), Error::None);
      EXPECT_TRUE(pair.established());
    }();
  }
}

// --- Stateless reset

using ResetToken = std::array<uint8_t, kStatelessResetTokenLength>;

// A datagram that looks like a 1-RTT packet to an unknown connection ID and
// ends in `token`.
Datagram reset_look_alike(size_t size, const ResetToken& token) {
  Datagram datagram(size, 0x5c);
  datagram[0] = 0x4b;  // short header, fixed bit set
  std::copy(token.begin(), token.end(), datagram.end() - kStatelessResetTokenLength);
  return datagram;
}

TEST(QuicStatelessReset, EndsTheClientSilentlyOnlyWithTheServersToken) {
  // RFC 9000 §10.3: a datagram whose packet cannot be opened and whose last
  // 16 bytes are the token the server gave in its transport parameters ends
  // the connection, without a CONNECTION_CLOSE; anything else is dropped.
  const ResetToken token = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                                                   0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
  struct Case {
    const char* name;
    size_t size;
    bool our_connection_id;  // the bytes after the first byte start with the client's ID
    bool right_token;
    bool resets;
  };
  const Case cases[] = {
      {"unknown connection ID, 21 bytes", 21, false, true, true},
      {"our connection ID, does not open", 60, true, true, true},
      {"20 bytes is too short to be a reset", 20, false, true, false},
      {"wrong token", 60, false, false, false},
      {"our connection ID, wrong token", 60, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      TransportParameters server = role_default_transport_parameters(Role::Server);
      server.stateless_reset_token = token;
      QuicPair pair({.server_parameters = server});
      ASSERT_EQ(pair.exchange(), Error::None);
      ASSERT_TRUE(pair.established());

      Datagram datagram = reset_look_alike(c.size, token);
      if (c.our_connection_id) {
        std::span<const uint8_t> id = pair.client.local_connection_id().view();
        std::copy(id.begin(), id.end(), datagram.begin() + 1);
      }
      if (!c.right_token) datagram.back() ^= 1;
      ASSERT_EQ(pair.to_client(datagram), Error::None);
      EXPECT_TRUE(drain(pair.client).empty());
      EXPECT_EQ(pair.client.is_closed(), c.resets);
      EXPECT_FALSE(pair.client.peer_close().has_value());
      if (c.resets) {
        // Closed for good: nothing goes out, nothing comes in.
        EXPECT_FALSE(pair.client.next_timeout().has_value());
        EXPECT_EQ(pair.client.close(true, 0, {}), Error::None);
        EXPECT_EQ(pair.client.flush(), Error::None);
        EXPECT_TRUE(drain(pair.client).empty());
        EXPECT_EQ(pair.to_client(datagram), Error::ProtocolViolation);
        return;
      }
      // A dropped look-alike leaves the connection working.
      Result<uint64_t> id = pair.client.streams().open_stream(false);
      ASSERT_TRUE(id.ok());
      ASSERT_EQ(pair.client.streams().write(id.value(), bytes_of("still here"), true), Error::None);
      ASSERT_EQ(pair.client.flush(), Error::None);
      ASSERT_EQ(pair.exchange(), Error::None);
      std::span<const uint8_t> readable = pair.server->streams().readable(id.value());
      EXPECT_EQ(std::string(readable.begin(), readable.end()), "still here");
    }();
  }
}

TEST(QuicStatelessReset, TokenRememberedFromAnEarlierConnectionIsNotTrusted) {
  // RFC 9000 §7.4.1: a client resuming with remembered server parameters
  // must not use the remembered stateless_reset_token; only the token of
  // the server it is talking to now ends the connection.
  ResetToken remembered_token;
  remembered_token.fill(0xb1);
  ResetToken current_token;
  current_token.fill(0xc2);
  TransportParameters remembered = role_default_transport_parameters(Role::Server);
  remembered.stateless_reset_token = remembered_token;
  TransportParameters server = role_default_transport_parameters(Role::Server);
  server.stateless_reset_token = current_token;
  QuicPair pair({.server_parameters = server, .remembered_server_parameters = remembered});
  ASSERT_EQ(pair.start_error, Error::None);

  ASSERT_EQ(pair.to_client(reset_look_alike(40, remembered_token)), Error::None);
  EXPECT_FALSE(pair.client.is_closed());
  ASSERT_EQ(pair.exchange(), Error::None);
  ASSERT_TRUE(pair.established());
  ASSERT_EQ(pair.to_client(reset_look_alike(40, remembered_token)), Error::None);
  EXPECT_FALSE(pair.client.is_closed());
  ASSERT_EQ(pair.to_client(reset_look_alike(40, current_token)), Error::None);
  EXPECT_TRUE(pair.client.is_closed());
}

}  // namespace
}  // namespace wirl::quic
