// Paths (RFC 9000 §8, §9): the path table with its anti-amplification
// counters, pending path and challenges; then on a live pair where the
// client's datagrams arrive from addresses the test chooses: answers at a
// new address within three times what came from it, the one migration
// candidate, the migration policy, validation by Handshake packets and by
// PATH_RESPONSE (on the challenged path only), a client that reads only
// the server's address, cleanup when the queue is drained, lost challenges
// and lost NEW_TOKEN frames sent again, and abandoned challenges.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/paths.h"
#include "quic_pair.h"

namespace wirl::quic {
namespace {

using testing::bytes_of;
using testing::Datagram;
using testing::drain;
using testing::QuicPair;

std::vector<uint8_t> address(std::string_view text) { return {text.begin(), text.end()}; }

std::array<uint8_t, kPathDataLength> challenge_data(uint8_t fill) {
  std::array<uint8_t, kPathDataLength> data;
  data.fill(fill);
  return data;
}

// --- The table

TEST(Paths, AmplificationBudgetOfAPath) {
  struct Case {
    uint64_t received, sent;
    bool validated;
    size_t size;
    bool allowed;
  };
  const Case cases[] = {
      {100, 0, false, 300, true},   {100, 0, false, 301, false}, {100, 250, false, 50, true},
      {100, 250, false, 51, false}, {100, 400, false, 0, false}, {0, 0, false, 1, false},
      {0, 5000, true, 1200, true},  {UINT64_MAX, 0, false, 1200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + " in, " + std::to_string(c.sent) + " out, " + std::to_string(c.size));
    Path path;
    path.bytes_received = c.received;
    path.bytes_sent = c.sent;
    path.validated = c.validated;
    EXPECT_EQ(path.allows(c.size), c.allowed);
  }
}

TEST(Paths, EntriesPendingPathAndCleaning) {
  Paths paths;
  const auto a = address("a");
  const auto b = address("b");
  const auto c = address("c");
  const auto d = address("d");
  EXPECT_NE(address_key_of(a), address_key_of(b));
  EXPECT_EQ(address_key_of(a), address_key_of(address("a")));

  // The pending path's counters move into the entry created for it.
  Result<Path*> pending = paths.set_pending(address_key_of(a), a);
  ASSERT_TRUE(pending.ok());
  pending.value()->bytes_received = 40;
  pending.value()->bytes_sent = 30;
  Result<Path*> entry = paths.add(address_key_of(a), a);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry.value()->bytes_received, 40u);
  EXPECT_EQ(entry.value()->bytes_sent, 30u);
  EXPECT_EQ(paths.pending(), nullptr);
  // Adding again finds the same entry.
  EXPECT_EQ(paths.add(address_key_of(a), a).value(), entry.value());

  for (const auto& other : {b, c, d}) ASSERT_TRUE(paths.add(address_key_of(other), other).ok());
  paths.default_key = address_key_of(a);
  paths.candidate = address_key_of(b);
  ASSERT_EQ(paths.add_challenge(challenge_data(1), address_key_of(c)), Error::None);
  ASSERT_TRUE(paths.set_pending(address_key_of(address("e")), address("e")).ok());
  paths.clean();
  // The default, the candidate and the challenged path stay; d and the
  // pending path go.
  EXPECT_NE(paths.find(address_key_of(a)), nullptr);
  EXPECT_NE(paths.find(address_key_of(b)), nullptr);
  EXPECT_NE(paths.find(address_key_of(c)), nullptr);
  EXPECT_EQ(paths.find(address_key_of(d)), nullptr);
  EXPECT_EQ(paths.pending(), nullptr);
  EXPECT_EQ(paths.size(), 3u);

  // Removing a path takes its challenges and its role with it.
  paths.remove(address_key_of(b));
  EXPECT_FALSE(paths.candidate.has_value());
  paths.remove(address_key_of(c));
  EXPECT_FALSE(paths.challenged(address_key_of(c)));
}

TEST(Paths, TableAndChallengesAreBounded) {
  Paths paths;
  for (size_t i = 0; i < kMaxPaths; ++i) {
    const auto bytes = address("path-" + std::to_string(i));
    ASSERT_TRUE(paths.add(address_key_of(bytes), bytes).ok()) << i;
  }
  const auto extra = address("one more");
  EXPECT_EQ(paths.add(address_key_of(extra), extra).error(), Error::Dropped);

  // Challenge data names one address: the same data for another is a
  // violation, for the same address it is kept once.
  ASSERT_EQ(paths.add_challenge(challenge_data(0), 1), Error::None);
  EXPECT_EQ(paths.add_challenge(challenge_data(0), 1), Error::None);
  EXPECT_EQ(paths.add_challenge(challenge_data(0), 2), Error::ProtocolViolation);
  EXPECT_EQ(paths.challenges().size(), 1u);
  for (uint8_t i = 1; i < kMaxPendingChallenges; ++i) ASSERT_EQ(paths.add_challenge(challenge_data(i), 1), Error::None);
  EXPECT_EQ(paths.add_challenge(challenge_data(0xee), 1), Error::LocalProtocol);
}

// --- On a connection

// The datagrams `connection` queued, with the address each goes to.
struct Outgoing {
  Datagram bytes;
  std::optional<std::vector<uint8_t>> to;
};

std::vector<Outgoing> drain_with_addresses(QuicConnection& connection) {
  std::vector<Outgoing> out;
  DatagramQueue& queue = connection.datagrams();
  for (size_t i = 0; i < queue.size(); ++i) {
    Outgoing item;
    item.bytes.assign(queue.datagram(i).begin(), queue.datagram(i).end());
    if (std::optional<std::span<const uint8_t>> to = connection.datagram_address(i))
      item.to = std::vector<uint8_t>(to->begin(), to->end());
    out.push_back(std::move(item));
  }
  connection.datagrams_drained();
  return out;
}

size_t bytes_to(const std::vector<Outgoing>& out, const std::vector<uint8_t>& to) {
  size_t total = 0;
  for (const Outgoing& item : out)
    if (item.to == to) total += item.bytes.size();
  return total;
}

// A client packet carrying PING and `padding` bytes of PADDING.
Datagram client_ping(QuicPair& pair, size_t padding = 0) {
  std::vector<uint8_t> frames(1 + padding, 0x00);
  frames[0] = 0x01;
  EXPECT_EQ(pair.client.send_frames(frames), Error::None);
  std::vector<Datagram> out = drain(pair.client);
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Datagram{} : out[0];
}

// Completes the handshake with the client seen at address "home" and the
// server at "server".
void connect_with_addresses(QuicPair& pair) {
  pair.client_address = address("home");
  pair.server_address = address("server");
  ASSERT_EQ(pair.exchange(), Error::None);
  ASSERT_TRUE(pair.established());
}

TEST(QuicPaths, HandshakeValidatesTheFirstAddress) {
  // RFC 9000 §8.1: the client's Handshake packet proves its address; it
  // becomes the default, validated, and drained queues leave it alone.
  for (bool endpoint_validated : {false, true}) {
    SCOPED_TRACE(endpoint_validated);
    QuicPair pair;
    pair.endpoint_context.address_validated = endpoint_validated;
    pair.client_address = address("home");
    ASSERT_EQ(pair.to_server(drain(pair.client)[0]), Error::None);
    const Path* path = pair.server->paths().find(address_key_of(address("home")));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->validated, endpoint_validated);  // only the Initial so far
    EXPECT_EQ(path->bytes_received, 1200u);
    ASSERT_EQ(pair.exchange(), Error::None);
    path = pair.server->paths().find(address_key_of(address("home")));
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(path->validated);
    ASSERT_TRUE(pair.server->default_peer_address().has_value());
    EXPECT_TRUE(std::ranges::equal(*pair.server->default_peer_address(), address("home")));
  }
}

TEST(QuicPaths, NewAddressIsAnsweredWithinItsBudgetAndChallenged) {
  QuicPair pair;
  connect_with_addresses(pair);
  QuicConnection& server = *pair.server;
  // The server has data for the client, which keeps going to the default.
  Result<uint64_t> stream = server.streams().open_stream(false);
  ASSERT_TRUE(stream.ok());
  std::vector<uint8_t> payload(30000, 0x61);
  ASSERT_EQ(server.streams().write(stream.value(), payload, true), Error::None);
  (void)drain(server);

  const auto away = address("away");
  Datagram ping = client_ping(pair);
  ASSERT_EQ(server.receive_datagram(ping, pair.now, away), Error::None);
  ASSERT_EQ(server.flush(), Error::None);
  std::vector<Outgoing> out = drain_with_addresses(server);
  // The acknowledgement and a PATH_CHALLENGE went to the new address, and
  // no more than three times what came from there; the data to "home".
  const size_t to_away = bytes_to(out, away);
  EXPECT_GT(to_away, 0u);
  EXPECT_LE(to_away, 3 * ping.size());
  EXPECT_GT(bytes_to(out, address("home")), 5000u);
  ASSERT_EQ(server.paths().challenges().size(), 1u);
  EXPECT_TRUE(server.paths().challenges()[0].sent);
  EXPECT_EQ(server.paths().candidate, address_key_of(away));
  EXPECT_EQ(server.paths().default_key, address_key_of(address("home")));

  // The client answers from there: the server moves and forgets "home"
  // once the queue is drained.
  for (const Outgoing& item : out) {
    if (item.to == away) {
      ASSERT_EQ(pair.client.receive_datagram(item.bytes, pair.now, address("server")), Error::None);
    }
  }
  for (const Datagram& datagram : drain(pair.client)) ASSERT_EQ(server.receive_datagram(datagram, pair.now, away), Error::None);
  EXPECT_EQ(server.paths().default_key, address_key_of(away));
  EXPECT_FALSE(server.paths().candidate.has_value());
  EXPECT_TRUE(server.paths().challenges().empty());
  ASSERT_EQ(server.flush(), Error::None);
  out = drain_with_addresses(server);
  EXPECT_EQ(bytes_to(out, address("home")), 0u);
  EXPECT_EQ(server.paths().find(address_key_of(address("home"))), nullptr);
  EXPECT_NE(server.paths().find(address_key_of(away)), nullptr);
}

TEST(QuicPaths, ProbesFillTheDatagramWhereTheBudgetAllows) {
  // RFC 9000 §8.2.1: the server's challenge to a new address is expanded to
  // 1200 bytes when three times what came from there covers it (with the
  // acknowledgement sent first), and left small otherwise.
  struct Case {
    size_t padding;
    bool expanded;
  };
  for (const Case& c : {Case{0, false}, Case{1000, true}}) {
    SCOPED_TRACE(c.padding);
    QuicPair pair;
    connect_with_addresses(pair);
    const auto away = address("away");
    Datagram ping = client_ping(pair, c.padding);
    ASSERT_EQ(pair.server->receive_datagram(ping, pair.now, away), Error::None);
    std::vector<Outgoing> out = drain_with_addresses(*pair.server);
    ASSERT_EQ(out.size(), 2u);  // the acknowledgement, then the challenge
    EXPECT_EQ(out[1].to, away);
    EXPECT_EQ(out[1].bytes.size() == 1200, c.expanded) << out[1].bytes.size();
    EXPECT_LE(bytes_to(out, away), 3 * ping.size());
  }
}

TEST(QuicPaths, OneMigrationCandidateAtATime) {
  QuicPair pair;
  connect_with_addresses(pair);
  QuicConnection& server = *pair.server;
  const auto first = address("first");
  const auto second = address("second");
  ASSERT_EQ(server.receive_datagram(client_ping(pair), pair.now, first), Error::None);
  EXPECT_EQ(server.paths().candidate, address_key_of(first));
  // Datagrams for the first candidate are still queued: a packet from yet
  // another address is dropped rather than leave them without an address.
  const size_t queued = server.datagrams().size();
  ASSERT_EQ(server.receive_datagram(client_ping(pair), pair.now, second), Error::None);
  EXPECT_EQ(server.datagrams().size(), queued);  // not even acknowledged
  EXPECT_EQ(server.paths().candidate, address_key_of(first));
  EXPECT_EQ(server.paths().find(address_key_of(second)), nullptr);
  // Once drained, the newer address replaces the candidate and its challenge.
  (void)drain_with_addresses(server);
  ASSERT_EQ(server.receive_datagram(client_ping(pair), pair.now, second), Error::None);
  EXPECT_EQ(server.paths().candidate, address_key_of(second));
  EXPECT_EQ(server.paths().find(address_key_of(first)), nullptr);
  ASSERT_EQ(server.paths().challenges().size(), 1u);
  EXPECT_EQ(server.paths().challenges()[0].key, address_key_of(second));
}

TEST(QuicPaths, DisableActiveMigrationIgnoresOtherAddresses) {
  TransportParameters parameters = role_default_transport_parameters(Role::Server);
  parameters.disable_active_migration = true;
  QuicPair pair({.server_parameters = parameters});
  connect_with_addresses(pair);
  QuicConnection& server = *pair.server;
  Result<uint64_t> stream = pair.client.streams().open_stream(false);
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ(pair.client.streams().write(stream.value(), bytes_of("moved"), true), Error::None);
  ASSERT_EQ(pair.client.flush(), Error::None);
  std::vector<Datagram> out = drain(pair.client);
  ASSERT_EQ(out.size(), 1u);
  const uint64_t received = server.total_bytes_received();
  ASSERT_EQ(server.receive_datagram(out[0], pair.now, address("away")), Error::None);
  EXPECT_EQ(server.total_bytes_received(), received);
  EXPECT_TRUE(server.datagrams().empty());
  EXPECT_TRUE(server.streams().readable(stream.value()).empty());
  // The same datagram from the default address is new to the server.
  ASSERT_EQ(server.receive_datagram(out[0], pair.now, address("home")), Error::None);
  EXPECT_EQ(server.streams().readable(stream.value()).size(), 5u);
}

TEST(QuicPaths, ClientDiscardsServerDatagramsReplayedFromAnotherAddress) {
  // RFC 9000 §9: a server does not migrate, so a client reads datagrams
  // only from the server's address (and from paths it chose itself). An
  // attacker at "attacker" copies a server datagram and replays it from
  // there ahead of the original, then relays whatever either side sends to
  // "attacker" to the other side from "attacker". Were the copy processed,
  // the client would challenge "attacker", the relayed answer would
  // validate it, and the client's next request body would go there.
  QuicPair pair;
  connect_with_addresses(pair);
  QuicConnection& client = pair.client;
  QuicConnection& server = *pair.server;
  const auto attacker = address("attacker");
  const auto home = address("home");
  const auto server_address = address("server");
  Result<uint64_t> download = server.streams().open_stream(false);
  ASSERT_TRUE(download.ok());
  ASSERT_EQ(server.streams().write(download.value(), bytes_of("response"), false), Error::None);
  ASSERT_EQ(server.flush(), Error::None);
  std::vector<Datagram> from_server = drain(server);
  ASSERT_FALSE(from_server.empty());
  for (const Datagram& datagram : from_server)
    ASSERT_EQ(client.receive_datagram(datagram, pair.now, attacker), Error::None);
  for (const Datagram& datagram : from_server) ASSERT_EQ(pair.to_client(datagram), Error::None);

  size_t relayed = 0;
  for (int round = 0; round < 20; ++round) {
    pair.now += 1000;
    ASSERT_EQ(client.flush(), Error::None);
    for (const Outgoing& item : drain_with_addresses(client)) {
      if (item.to == attacker) {
        ++relayed;
        (void)server.receive_datagram(item.bytes, pair.now, attacker);
      } else {
        (void)server.receive_datagram(item.bytes, pair.now, home);
      }
    }
    ASSERT_EQ(server.flush(), Error::None);
    for (const Outgoing& item : drain_with_addresses(server))
      (void)client.receive_datagram(item.bytes, pair.now, item.to == attacker ? attacker : server_address);
  }
  EXPECT_EQ(relayed, 0u);
  EXPECT_EQ(client.paths().find(address_key_of(attacker)), nullptr);
  EXPECT_TRUE(client.paths().challenges().empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(client.streams().readable(download.value()).data()),
                        client.streams().readable(download.value()).size()),
            "response");

  // The request body goes to the server, and only there.
  Result<uint64_t> upload = client.streams().open_stream(false);
  ASSERT_TRUE(upload.ok());
  ASSERT_EQ(client.streams().write(upload.value(), bytes_of("request body"), true), Error::None);
  ASSERT_EQ(client.flush(), Error::None);
  std::vector<Outgoing> out = drain_with_addresses(client);
  ASSERT_FALSE(out.empty());
  for (const Outgoing& item : out) EXPECT_EQ(item.to, server_address);
  EXPECT_TRUE(std::ranges::equal(*client.default_peer_address(), server_address));
  EXPECT_TRUE(std::ranges::equal(*server.default_peer_address(), home));
}

TEST(QuicPaths, PathResponseValidatesOnlyWhenItArrivesOnTheChallengedPath) {
  // A PATH_RESPONSE proves the peer receives on the challenged path only
  // when it comes back on that path. Arriving on another one (the default
  // path here, as a copy relayed there would) it validates nothing and the
  // challenge stays pending; on the challenged path it validates and moves
  // the default. Both roles: the client's explicit challenge, the server's
  // automatic one of a new client address.
  struct Case {
    const char* name;
    bool client_challenges;
    bool on_challenged_path;
  };
  const Case cases[] = {
      {"client, answer on the challenged path", true, true},
      {"client, answer on the default path", true, false},
      {"server, answer on the challenged path", false, true},
      {"server, answer on the default path", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPair pair;
    connect_with_addresses(pair);
    QuicConnection& client = pair.client;
    QuicConnection& server = *pair.server;
    QuicConnection& challenger = c.client_challenges ? client : server;
    const auto default_path = c.client_challenges ? address("server") : address("home");
    const auto challenged = c.client_challenges ? address("probe") : address("away");
    std::vector<Outgoing> answers;
    if (c.client_challenges) {
      ASSERT_EQ(client.challenge_path(challenged, challenge_data(0x42)), Error::None);
      // The probe reaches the server from the client's unchanged address.
      for (const Outgoing& item : drain_with_addresses(client))
        ASSERT_EQ(server.receive_datagram(item.bytes, pair.now, address("home")), Error::None);
      answers = drain_with_addresses(server);
    } else {
      ASSERT_EQ(server.receive_datagram(client_ping(pair), pair.now, challenged), Error::None);
      for (const Outgoing& item : drain_with_addresses(server))
        ASSERT_EQ(client.receive_datagram(item.bytes, pair.now, address("server")), Error::None);
      answers = drain_with_addresses(client);
    }
    ASSERT_EQ(challenger.paths().challenges().size(), 1u);
    ASSERT_FALSE(answers.empty());
    const auto& arrives_on = c.on_challenged_path ? challenged : default_path;
    for (const Outgoing& item : answers)
      ASSERT_EQ(challenger.receive_datagram(item.bytes, pair.now, arrives_on), Error::None);
    const Path* path = challenger.paths().find(address_key_of(challenged));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->validated, c.on_challenged_path);
    EXPECT_EQ(challenger.paths().challenges().empty(), c.on_challenged_path);
    EXPECT_TRUE(
        std::ranges::equal(*challenger.default_peer_address(), c.on_challenged_path ? challenged : default_path));
    EXPECT_FALSE(challenger.is_closed());
  }
}

TEST(QuicPaths, LostChallengeIsSentAgainUntilAbandoned) {
  QuicPair pair;
  connect_with_addresses(pair);
  QuicConnection& client = pair.client;
  const auto probe_path = address("probe");
  ASSERT_EQ(client.challenge_path(probe_path, challenge_data(0x42)), Error::None);
  std::vector<Outgoing> out = drain_with_addresses(client);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, probe_path);
  EXPECT_EQ(out[0].bytes.size(), 1200u);  // a client is never limited: the probe fills a datagram
  // The same data towards another address is refused.
  EXPECT_EQ(client.challenge_path(address("other"), challenge_data(0x42)), Error::ProtocolViolation);

  // Nothing ever answers: the challenge goes again after each loss, to
  // the same address, until three probe timeouts have passed.
  const Time first_sent = pair.now;
  size_t resent = 0;
  for (int round = 0; round < 2000 && !client.paths().challenges().empty(); ++round) {
    std::optional<Time> deadline = client.next_timeout();
    ASSERT_TRUE(deadline.has_value());
    pair.now = *deadline;
    ASSERT_EQ(client.handle_timeout(pair.now), Error::None);
    for (const Outgoing& item : drain_with_addresses(client)) {
      if (item.to == probe_path) {
        ++resent;
      } else {
        (void)pair.to_server(item.bytes);
      }
    }
    for (const Datagram& datagram : drain(*pair.server)) (void)pair.to_client(datagram);
  }
  EXPECT_GT(resent, 0u);
  EXPECT_TRUE(client.paths().challenges().empty());
  // Three probe timeouts of a new path at least (RFC 9000 §8.2.4).
  const Time initial_probe_timeout = kInitialRtt + 4 * (kInitialRtt / 2);
  EXPECT_GE(pair.now - first_sent, 3 * initial_probe_timeout);
  // The default never moved, and once drained the probe path is gone.
  EXPECT_TRUE(std::ranges::equal(*client.default_peer_address(), address("server")));
  EXPECT_EQ(client.paths().find(address_key_of(probe_path)), nullptr);
}

TEST(QuicPaths, NewTokensTravelAgainWhenLostAndTheClientKeepsEight) {
  QuicPair pair;
  ASSERT_EQ(pair.exchange(), Error::None);
  QuicConnection& server = *pair.server;
  EXPECT_EQ(pair.client.send_new_token(bytes_of("from a client")), Error::LocalProtocol);
  EXPECT_EQ(server.send_new_token({}), Error::LocalProtocol);
  ASSERT_EQ(server.send_new_token(bytes_of("lost token")), Error::None);
  ASSERT_EQ(drain(server).size(), 1u);  // lost
  auto send = [&](int index) {
    std::string token = "token " + std::to_string(index);
    ASSERT_EQ(server.send_new_token(bytes_of(token)), Error::None);
  };
  for (int i = 0; i < 3; ++i) send(i);
  // The acknowledgements of the later tokens reveal the loss; the lost one
  // goes again.
  ASSERT_EQ(pair.exchange(), Error::None);
  ASSERT_EQ(pair.client.validation_token_count(), 4u);
  EXPECT_TRUE(std::ranges::equal(pair.client.validation_token(3), bytes_of("lost token")));
  // The client keeps the last eight, oldest first.
  for (int i = 3; i < 8; ++i) {
    send(i);
    ASSERT_EQ(pair.exchange(), Error::None);
  }
  ASSERT_EQ(pair.client.validation_token_count(), 8u);
  const char* expected[] = {"token 1", "token 2", "lost token", "token 3",
                            "token 4", "token 5", "token 6",    "token 7"};
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(std::ranges::equal(pair.client.validation_token(i), bytes_of(expected[i]))) << i;
}

}  // namespace
}  // namespace wirl::quic
