// Resumption between two of our own QUIC endpoints: a server's session
// tickets reach the client (again after a loss), and a later connection
// resumes with one, sending stream data in 0-RTT packets. The server takes
// that data before the handshake completes when it accepts early data; when
// it refuses it (the ticket was used for early data already, the server's
// limits are now lower than the ticket remembers, or the ticket is unknown)
// the client sends everything again in 1-RTT packets, unless the server's
// new limits can no longer hold what went out.
#include <gtest/gtest.h>

#include <string>

#include "quic/connection.h"
#include "quic_pair.h"
#include "tls/crypto_hash.h"
#include "tls/ticket_keys.h"

namespace wirl::quic {
namespace {

using testing::bytes_of;
using testing::Datagram;
using testing::drain;
using testing::PairOptions;
using testing::QuicPair;

std::vector<uint8_t> read_all(QuicConnection& connection, uint64_t id) {
  std::span<const uint8_t> readable = connection.streams().readable(id);
  std::vector<uint8_t> out(readable.begin(), readable.end());
  connection.streams().consume(id, readable.size());
  return out;
}

struct ClientTicket {
  std::vector<uint8_t> identity;
  tls::Secret psk{};
  uint32_t age_add = 0;
};

// An established connection whose server issues tickets sealed under `keys`.
struct TicketSource {
  QuicPair pair{PairOptions{.seed = 1}};
  const tls::TicketKeys& keys;

  explicit TicketSource(const tls::TicketKeys& k) : keys(k) {
    EXPECT_EQ(pair.exchange(), Error::None);
    EXPECT_TRUE(pair.established());
  }

  // What this server's tickets are bound to (with other limits, when given).
  tls::TicketBinding binding(std::optional<TransportParameters> parameters = std::nullopt) const {
    tls::TicketBinding b;
    b.alpn = bytes_of("h3");
    b.server_identity = tls::sha256(pair.server_credentials().chain.entry(0)).value();
    b.limits = tls::zero_rtt_limits(parameters.value_or(pair.server_parameters()));
    return b;
  }

  // Seals a ticket allowing early data as an HTTP/3 server does, sends it,
  // and returns what the client got.
  ClientTicket issue(const std::string& identity, uint32_t age_add) {
    const std::vector<uint8_t> nonce(identity.begin(), identity.begin() + 2);
    const tls::Secret psk =
        tls::derive_resumption_psk(*pair.server->server_handshake().resumption_master_secret(), nonce).value();
    std::array<uint8_t, tls::kGcmNonceSize> seal_nonce{};
    std::copy_n(identity.begin(), std::min(identity.size(), seal_nonce.size()), seal_nonce.begin());
    ByteBuffer sealed;
    EXPECT_EQ(keys.seal({psk, pair.now / 1000, 3600, age_add, 0xffffffff}, binding(), bytes_of(identity), seal_nonce,
                        sealed),
              Error::None);
    tls::NewSessionTicketFields fields{3600, age_add, nonce, sealed.view(), {}, 0xffffffff};
    Result<tls::Secret> sent = pair.server->send_session_ticket(fields);
    EXPECT_TRUE(sent.ok() && sent.value() == psk);
    EXPECT_EQ(pair.exchange(), Error::None);
    const tls::ReceivedSessionTickets& tickets = pair.client.client_handshake().session_tickets();
    EXPECT_GT(tickets.size(), 0u);
    const tls::ReceivedSessionTicket& last = tickets[tickets.size() - 1];
    EXPECT_EQ(std::vector<uint8_t>(last.ticket().begin(), last.ticket().end()),
              std::vector<uint8_t>(sealed.view().begin(), sealed.view().end()));
    EXPECT_TRUE(last.psk() && *last.psk() == psk) << "client and server derive the same PSK";
    return {std::vector<uint8_t>(last.ticket().begin(), last.ticket().end()), last.psk().value_or(tls::Secret{}),
            age_add};
  }

  // What the client remembers of the server for 0-RTT.
  TransportParameters remembered() {
    std::span<const uint8_t> encoded = pair.client.client_handshake().peer_transport_parameters_encoded();
    Result<TransportParameters> decoded = decode_transport_parameters(encoded);
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? decoded.value() : TransportParameters{};
  }
};

TEST(QuicEarlyData, TicketsOnlyFromAConfirmedServer) {
  QuicPair pair;
  const tls::NewSessionTicketFields fields{60, 0, {}, bytes_of("ticket"), {}, std::nullopt};
  std::vector<Datagram> first = drain(pair.client);
  ASSERT_EQ(pair.to_server(first[0]), Error::None);
  ASSERT_TRUE(pair.server->handshake_complete() == false);
  EXPECT_EQ(pair.server->send_session_ticket(fields).error(), Error::LocalProtocol);
  EXPECT_EQ(pair.client.send_session_ticket(fields).error(), Error::LocalProtocol);
  ASSERT_EQ(pair.exchange(), Error::None);
  ASSERT_TRUE(pair.established());
  EXPECT_EQ(pair.client.send_session_ticket(fields).error(), Error::LocalProtocol);
  EXPECT_TRUE(pair.server->send_session_ticket(fields).ok());
  ASSERT_EQ(pair.exchange(), Error::None);
  EXPECT_EQ(pair.client.client_handshake().session_tickets().size(), 1u);
}

TEST(QuicEarlyData, LostTicketIsSentAgain) {
  QuicPair pair;
  ASSERT_EQ(pair.exchange(), Error::None);
  const tls::NewSessionTicketFields fields{60, 0, {}, bytes_of("ticket"), {}, std::nullopt};
  ASSERT_TRUE(pair.server->send_session_ticket(fields).ok());
  std::vector<Datagram> lost = drain(*pair.server);
  ASSERT_EQ(lost.size(), 1u);
  auto received = [&] { return pair.client.client_handshake().session_tickets().size() == 1; };
  ASSERT_EQ(pair.run_until(received), Error::None);
  EXPECT_TRUE(received());
  EXPECT_EQ(pair.server->bytes_in_flight(), 0u);
}

std::vector<uint8_t> request_bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

bool is_zero_rtt(const Datagram& datagram) { return !datagram.empty() && (datagram[0] & 0xf0) == 0xd0; }

TEST(QuicEarlyData, AcceptedOnceThenRefusedAndSentAgain) {
  tls::EarlyDataRegistry registry;
  tls::TicketKeys keys;
  const std::array<uint8_t, tls::kTicketKeySize> secret{1, 2, 3};
  ASSERT_EQ(keys.set(secret, nullptr, &registry), Error::None);
  TicketSource source(keys);
  const ClientTicket a = source.issue("ticket a", 0x11111111);
  const ClientTicket b = source.issue("ticket b", 0x22222222);
  const ClientTicket c_ticket = source.issue("ticket c", 0x33333333);
  const TransportParameters remembered = source.remembered();
  EXPECT_EQ(remembered.initial_max_data, std::optional<uint64_t>(1048576));
  // A server that grants less than the ticket remembers, still enough for
  // the request.
  TransportParameters lowered = source.pair.server_parameters();
  lowered.initial_max_data = 500000;

  const ClientTicket d = source.issue("ticket d", 0x44444444);
  // A server accepting only P-256 answers the client's x25519 share with a
  // HelloRetryRequest in an Initial packet, which refuses 0-RTT (RFC 9001
  // §4.6.2); the PSK is resumed with the second ClientHello.
  static constexpr uint16_t kOnlyP256[] = {tls::kGroupSecp256r1};
  struct Case {
    const char* name;
    const ClientTicket* ticket;
    bool lose_early_packets;
    bool lowered_limits;
    bool accepted;
    bool retry = false;
  } cases[] = {
      {"first use", &a, false, false, true},
      {"replayed", &a, false, false, false},
      {"first use, 0-RTT packets lost", &b, true, false, true},
      {"first use, the server's initial_max_data lowered", &c_ticket, false, true, false},
      {"after that, at the old limits", &c_ticket, false, false, true},
      {"first use, a HelloRetryRequest", &d, false, false, false, true},
      {"after the retry, without one", &d, false, false, true},
  };
  uint8_t seed = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Time start = source.pair.now + 2'000'000;  // two seconds after the tickets
    // The same server again (its certificate and ALPN), new randomness.
    std::optional<TransportParameters> server_parameters;
    if (c.lowered_limits) server_parameters = lowered;
    tls::SealedTicketLookup lookup(keys, source.binding(server_parameters), start / 1000);
    PairOptions options{.seed = seed++};
    options.credentials_seed = 1;
    options.server_parameters = server_parameters;
    options.remembered_server_parameters = remembered;
    const uint32_t age = static_cast<uint32_t>((start - source.pair.now) / 1000) + c.ticket->age_add;
    options.resumption = PairOptions::Resumption{c.ticket->identity, c.ticket->psk, age, true};
    options.tickets = &lookup;
    if (c.retry) options.server_groups = kOnlyP256;
    QuicPair pair(options);
    pair.now = start;
    ASSERT_EQ(pair.start_error, Error::None);

    // The request goes out before anything came back: in 0-RTT packets.
    const std::vector<uint8_t> request = request_bytes(3000);
    Result<uint64_t> id = pair.client.streams().open_stream(true);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(pair.client.streams().write(id.value(), request, true), Error::None);
    ASSERT_EQ(pair.client.flush(), Error::None);
    std::vector<Datagram> flight = drain(pair.client);
    ASSERT_GE(flight.size(), 2u);
    EXPECT_FALSE(is_zero_rtt(flight[0]));
    size_t early = 0;
    for (const Datagram& datagram : flight) {
      if (is_zero_rtt(datagram)) {
        ++early;
        if (c.lose_early_packets) continue;
      }
      ASSERT_EQ(pair.to_server(datagram), Error::None);
    }
    EXPECT_EQ(early, flight.size() - 1) << "the stream data went in 0-RTT packets";
    ASSERT_TRUE(pair.server);
    EXPECT_FALSE(pair.server->handshake_complete());
    EXPECT_EQ(pair.server->server_handshake().hello_retry_requested(), c.retry);
    EXPECT_EQ(pair.server->server_handshake().psk_accepted(), !c.retry) << "a retry waits for the second ClientHello";
    EXPECT_EQ(pair.server->server_handshake().early_data_accepted(), c.accepted);
    // Accepted early data is there before the handshake completes.
    const bool delivered_early = !c.lose_early_packets && c.accepted;
    EXPECT_EQ(pair.server->streams().readable(id.value()).size(), delivered_early ? request.size() : 0u);

    std::vector<uint8_t> at_server;
    auto complete = [&] {
      std::vector<uint8_t> more = read_all(*pair.server, id.value());
      at_server.insert(at_server.end(), more.begin(), more.end());
      return at_server.size() >= request.size() && pair.established();
    };
    ASSERT_EQ(pair.run_until(complete), Error::None);
    EXPECT_EQ(at_server, request) << "every byte exactly once";
    EXPECT_EQ(pair.client.client_handshake().early_data_accepted(), c.accepted);
    EXPECT_EQ(pair.client.client_handshake().hello_retry_requested(), c.retry);
    EXPECT_TRUE(pair.server->server_handshake().psk_accepted());

    // The answer travels in 1-RTT, and nothing stays in flight: the 0-RTT
    // packets a refusal voided left the client's accounting.
    const std::vector<uint8_t> response = request_bytes(500);
    ASSERT_EQ(pair.server->streams().write(id.value(), response, true), Error::None);
    ASSERT_EQ(pair.server->flush(), Error::None);
    std::vector<uint8_t> at_client;
    auto answered = [&] {
      std::vector<uint8_t> more = read_all(pair.client, id.value());
      at_client.insert(at_client.end(), more.begin(), more.end());
      return at_client.size() >= response.size();
    };
    ASSERT_EQ(pair.run_until(answered), Error::None);
    EXPECT_EQ(at_client, response);
    ASSERT_EQ(pair.run_until([&] { return pair.client.bytes_in_flight() == 0; }), Error::None);
    EXPECT_EQ(pair.client.bytes_in_flight(), 0u);
    EXPECT_FALSE(pair.client.is_closed());
  }
}

TEST(QuicEarlyData, RefusedEarlyDataMustFitTheFreshLimits) {
  // The server does not know the ticket (a full handshake, early data
  // refused) and now grants less than the client remembered.
  TransportParameters remembered = role_default_transport_parameters(Role::Server);
  TransportParameters fresh = remembered;
  fresh.initial_max_data = 4000;
  fresh.initial_max_stream_data_bidi_remote = 4000;
  struct Case {
    const char* name;
    size_t request_size;
    bool fits;
  } cases[] = {
      {"within the fresh limits", 3000, true},
      {"beyond them", 6000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairOptions options;
    options.server_parameters = fresh;
    options.remembered_server_parameters = remembered;
    tls::Secret psk{};
    psk.fill(9);
    options.resumption = PairOptions::Resumption{{'t'}, psk, 0, true};
    QuicPair pair(options);
    const std::vector<uint8_t> request = request_bytes(c.request_size);
    Result<uint64_t> id = pair.client.streams().open_stream(true);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(pair.client.streams().write(id.value(), request, true), Error::None);
    ASSERT_EQ(pair.client.flush(), Error::None);

    std::vector<uint8_t> at_server;
    auto complete = [&] {
      if (pair.server) {
        std::vector<uint8_t> more = read_all(*pair.server, id.value());
        at_server.insert(at_server.end(), more.begin(), more.end());
      }
      return at_server.size() >= request.size();
    };
    Error error = pair.run_until(complete);
    if (c.fits) {
      ASSERT_EQ(error, Error::None);
      EXPECT_EQ(at_server, request);
      EXPECT_FALSE(pair.server->server_handshake().psk_accepted());
      continue;
    }
    // The client closes rather than break the new limits, and says why.
    EXPECT_EQ(error, Error::FlowControlError);
    EXPECT_TRUE(pair.client.is_closed());
    for (const Datagram& datagram : drain(pair.client)) (void)pair.to_server(datagram);
    ASSERT_TRUE(pair.server->peer_close());
    EXPECT_EQ(pair.server->peer_close()->error_code, 0x01u);
    const std::span<const uint8_t> reason = pair.server->peer_close()->reason.view();
    EXPECT_EQ(std::string(reason.begin(), reason.end()), "early data exceeds the server's new limits");
    EXPECT_TRUE(at_server.empty()) << "refused 0-RTT data reached the server";
  }
}

}  // namespace
}  // namespace wirl::quic
