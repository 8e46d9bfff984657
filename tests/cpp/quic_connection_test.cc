// The QUIC connection between two of our own endpoints in memory: the
// handshake, stream data both ways, closing, timers, the anti-amplification
// limit, and what happens to duplicated, reordered and garbage datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "quic/connection.h"
#include "quic/frame_writer.h"
#include "quic_pair.h"

namespace wirl::quic {
namespace {

using testing::bytes_of;
using testing::Datagram;
using testing::drain;
using testing::QuicPair;

// Reads everything readable on `id` into `out`, consuming it.
void read_all(QuicConnection& connection, uint64_t id, std::vector<uint8_t>& out) {
  std::span<const uint8_t> readable = connection.streams().readable(id);
  out.insert(out.end(), readable.begin(), readable.end());
  connection.streams().consume(id, readable.size());
}

TEST(QuicConnection, HandshakeCompletesAndConfirmsBothSides) {
  QuicPair pair;
  ASSERT_EQ(pair.start_error, Error::None);
  std::vector<Datagram> first = drain(pair.client);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), 1200u);  // a client Initial fills the datagram
  ASSERT_EQ(pair.to_server(first[0]), Error::None);
  ASSERT_EQ(pair.exchange(), Error::None);
  EXPECT_TRUE(pair.established());
  EXPECT_TRUE(pair.client.handshake_complete());
  EXPECT_TRUE(pair.server->handshake_complete());
  // Each side adopted the other's parameters.
  EXPECT_EQ(pair.client.peer_parameters().initial_max_data, std::optional<uint64_t>(1048576));
  EXPECT_EQ(pair.server->peer_parameters().initial_max_data, std::optional<uint64_t>(65536));
  EXPECT_FALSE(pair.client.is_closed());
  EXPECT_FALSE(pair.server->is_closed());
}

TEST(QuicConnection, WrongPinnedCertificateFailsTheClient) {
  QuicPair pair({.pin_wrong_certificate = true});
  Error error = pair.exchange();
  EXPECT_EQ(error, Error::CryptoError);
  EXPECT_TRUE(pair.client.is_closed());
  // The client told the server why: CRYPTO_ERROR with bad_certificate
  // (RFC 9001 §4.8) and the reason in words.
  // Its last datagram, after the acknowledgements, is the close.
  std::vector<Datagram> sent = drain(pair.client);
  ASSERT_FALSE(sent.empty());
  for (const Datagram& datagram : sent) EXPECT_EQ(pair.to_server(datagram), Error::None);
  ASSERT_TRUE(pair.server->peer_close().has_value());
  EXPECT_EQ(pair.server->peer_close()->error_code, 0x100u + 42);
  EXPECT_FALSE(pair.server->peer_close()->is_application);
  EXPECT_EQ(std::string(pair.server->peer_close()->reason.view().begin(), pair.server->peer_close()->reason.view().end()),
            "the server's certificate is not the pinned one");
}

TEST(QuicConnection, TransfersFiveMegabytesBothWays) {
  QuicPair pair;
  ASSERT_EQ(pair.exchange(), Error::None);
  ASSERT_TRUE(pair.established());

  std::vector<uint8_t> upload(5 * 1024 * 1024);
  std::vector<uint8_t> download(5 * 1024 * 1024 + 17);
  std::mt19937 random(7);
  for (uint8_t& byte : upload) byte = static_cast<uint8_t>(random());
  for (uint8_t& byte : download) byte = static_cast<uint8_t>(random());

  Result<uint64_t> id = pair.client.streams().open_stream(true);
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(pair.client.streams().write(id.value(), upload, true), Error::None);
  ASSERT_EQ(pair.client.flush(), Error::None);

  std::vector<uint8_t> received_by_server;
  std::vector<uint8_t> received_by_client;
  bool response_queued = false;
  for (int round = 0; round < 200000; ++round) {
    ASSERT_EQ(pair.exchange(1), Error::None);
    read_all(*pair.server, id.value(), received_by_server);
    read_all(pair.client, id.value(), received_by_client);
    QuicStream* at_server = pair.server->streams().find(id.value());
    if (!response_queued && at_server != nullptr && at_server->receive.final_size &&
        received_by_server.size() == *at_server->receive.final_size) {
      ASSERT_EQ(pair.server->streams().write(id.value(), download, true), Error::None);
      response_queued = true;
    }
    ASSERT_EQ(pair.server->flush(), Error::None);
    ASSERT_EQ(pair.client.flush(), Error::None);
    if (received_by_client.size() == download.size() && pair.client.datagrams().empty() &&
        pair.server->datagrams().empty())
      break;
  }
  EXPECT_TRUE(received_by_server == upload);
  EXPECT_TRUE(received_by_client == download);
  // Both directions finished and were acknowledged: the stream is retired
  // at both ends once the last acknowledgements cross.
  ASSERT_EQ(pair.exchange(), Error::None);
  EXPECT_EQ(pair.client.streams().find(id.value()), nullptr);
  EXPECT_EQ(pair.server->streams().find(id.value()), nullptr);
  EXPECT_TRUE(pair.client.streams().is_retired(id.value()));
}

TEST(QuicConnection, SameInputsGiveIdenticalDatagrams) {
  auto run = [] {
    QuicPair pair;
    std::vector<Datagram> all;
    EXPECT_EQ(pair.exchange(100, [&](bool, std::vector<Datagram>& batch) {
                all.insert(all.end(), batch.begin(), batch.end());
              }),
              Error::None);
    Result<uint64_t> id = pair.client.streams().open_stream(true);
    EXPECT_TRUE(id.ok());
    EXPECT_EQ(pair.client.streams().write(id.value(), bytes_of("hello"), true), Error::None);
    EXPECT_EQ(pair.client.flush(), Error::None);
    EXPECT_EQ(pair.exchange(100, [&](bool, std::vector<Datagram>& batch) {
                all.insert(all.end(), batch.begin(), batch.end());
              }),
              Error::None);
    return all;
  };
  std::vector<Datagram> first = run();
  std::vector<Datagram> second = run();
  EXPECT_GT(first.size(), 5u);
  EXPECT_TRUE(first == second);
}

TEST(QuicConnection, CloseReachesThePeerWithCodeAndReason) {
  enum class Stage { Initial, Handshake, OneRtt };
  struct Case {
    const char* name;
    Stage stage;
    bool application;
    uint64_t expected_code;
    bool expected_application;
    const char* expected_reason;
  };
  const Case cases[] = {
      {"1-RTT application close", Stage::OneRtt, true, 0x107, true, "bye"},
      {"1-RTT transport close", Stage::OneRtt, false, 0x107, false, "bye"},
      // Before 1-RTT keys an application close travels as APPLICATION_ERROR
      // in a transport close, without its reason (RFC 9000 §10.2.3).
      {"Handshake-level close", Stage::Handshake, true, 0x0c, false, ""},
      {"Initial-level close", Stage::Initial, true, 0x0c, false, ""},
      {"Initial-level transport close", Stage::Initial, false, 0x107, false, "bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPair pair;
    if (c.stage == Stage::OneRtt) {
      ASSERT_EQ(pair.exchange(), Error::None);
    } else {
      std::vector<Datagram> first = drain(pair.client);
      ASSERT_EQ(pair.to_server(first[0]), Error::None);
      // Of the server's flight, only its Initial packets (ServerHello)
      // arrive when the client is to reach the Handshake level: the
      // Handshake packet that shares their datagram is cut off.
      for (const Datagram& datagram : drain(*pair.server)) {
        if (c.stage == Stage::Handshake && (datagram[0] & 0xf0) == 0xc0) {
          Result<LongHeader> header = parse_long_header(datagram);
          ASSERT_TRUE(header.ok());
          const Datagram initial(datagram.begin(), datagram.begin() + header.value().packet_size);
          ASSERT_EQ(pair.to_client(initial), Error::None);
        }
      }
      // Every datagram with a client Initial fills 1200 bytes, even an
      // acknowledgement, or servers would discard it.
      for (const Datagram& datagram : drain(pair.client)) {
        if ((datagram[0] & 0xf0) == 0xc0) {
          EXPECT_EQ(datagram.size(), 1200u);
        }
      }
    }
    ASSERT_EQ(pair.client.close(c.application, 0x107, bytes_of("bye")), Error::None);
    EXPECT_TRUE(pair.client.is_closed());
    std::vector<Datagram> close = drain(pair.client);
    ASSERT_EQ(close.size(), 1u);
    if (c.stage == Stage::Initial) {
      EXPECT_EQ(close[0].size(), 1200u);
    }
    // A second close queues nothing.
    ASSERT_EQ(pair.client.close(true, 1, {}), Error::None);
    EXPECT_TRUE(drain(pair.client).empty());
    ASSERT_EQ(pair.to_server(close[0]), Error::None);
    ASSERT_TRUE(pair.server->peer_close().has_value());
    EXPECT_EQ(pair.server->peer_close()->error_code, c.expected_code);
    EXPECT_EQ(pair.server->peer_close()->is_application, c.expected_application);
    std::span<const uint8_t> reason = pair.server->peer_close()->reason.view();
    EXPECT_EQ(std::string(reason.begin(), reason.end()), c.expected_reason);
    EXPECT_TRUE(pair.server->is_closed());
    EXPECT_TRUE(drain(*pair.server).empty());  // nothing is sent in reply
    // The closed connection refuses further datagrams.
    EXPECT_EQ(pair.to_server(close[0]), Error::ProtocolViolation);
  }
}

TEST(QuicConnection, IdleTimeoutClosesSilentlyAtItsDeadline) {
  TransportParameters client = role_default_transport_parameters(Role::Client);
  client.max_idle_timeout = 30000;  // 30 s
  TransportParameters server = role_default_transport_parameters(Role::Server);
  server.max_idle_timeout = 10000;  // 10 s: the smaller one applies
  QuicPair pair({.client_parameters = client, .server_parameters = server});
  ASSERT_EQ(pair.exchange(), Error::None);
  std::optional<Time> deadline = pair.client.next_timeout();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_LE(*deadline, pair.now + 10'000'000);
  EXPECT_GT(*deadline, pair.now + 10'000'000 - 10'000);
  ASSERT_EQ(pair.client.handle_timeout(*deadline - 1), Error::None);
  EXPECT_FALSE(pair.client.is_closed());
  ASSERT_EQ(pair.client.handle_timeout(*deadline), Error::None);
  EXPECT_TRUE(pair.client.is_closed());
  EXPECT_TRUE(pair.client.idle_timed_out());
  EXPECT_TRUE(drain(pair.client).empty());
  EXPECT_FALSE(pair.client.next_timeout().has_value());
  EXPECT_EQ(pair.client.handle_timeout(*deadline + 1), Error::ProtocolViolation);
}

TEST(QuicConnection, NoIdleTimerWhenNeitherSideAsksForOne) {
  QuicPair pair;
  ASSERT_EQ(pair.exchange(), Error::None);
  EXPECT_FALSE(pair.client.next_timeout().has_value());
  EXPECT_FALSE(pair.server->next_timeout().has_value());
}

TEST(QuicConnection, ServerSendsAtMostThreeTimesWhatAnUnvalidatedClientSent) {
  // A certificate chain larger than the budget: the server's flight cannot
  // leave in one go.
  QuicPair pair({.extra_chain_bytes = 6000});
  std::vector<Datagram> first = drain(pair.client);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(pair.to_server(first[0]), Error::None);
  size_t sent = 0;
  std::vector<Datagram> flight = drain(*pair.server);
  for (const Datagram& datagram : flight) sent += datagram.size();
  EXPECT_GT(sent, 3 * first[0].size() - 1200);
  EXPECT_LE(sent, 3 * first[0].size());
  // Nothing more leaves until more bytes arrive, whatever the server is asked.
  ASSERT_EQ(pair.server->flush(), Error::None);
  EXPECT_TRUE(drain(*pair.server).empty());
  // The client's acknowledgements bring more budget, and a Handshake packet
  // from the client validates its address: the handshake completes.
  for (const Datagram& datagram : flight) ASSERT_EQ(pair.to_client(datagram), Error::None);
  ASSERT_EQ(pair.exchange(), Error::None);
  EXPECT_TRUE(pair.established());
}

TEST(QuicConnection, DuplicateReorderedAndGarbageDatagramsAreDropped) {
  QuicPair pair;
  std::mt19937 random(3);
  int garbage_sent = 0;
  ASSERT_EQ(pair.exchange(1000,
                          [&](bool, std::vector<Datagram>& batch) {
                            std::vector<Datagram> copy = batch;
                            // Every datagram twice, the batch reversed, and
                            // garbage of every kind in between.
                            batch.insert(batch.end(), copy.begin(), copy.end());
                            std::reverse(batch.begin(), batch.end());
                            for (Datagram garbage : copy) {
                              garbage[garbage.size() / 2] ^= 0x5a;  // fails to decrypt
                              batch.push_back(garbage);
                              ++garbage_sent;
                            }
                            Datagram noise(40 + random() % 1300);
                            for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
                            noise[0] &= 0x7f;  // a short header that matches nothing
                            batch.push_back(noise);
                          }),
            Error::None);
  EXPECT_GT(garbage_sent, 0);
  EXPECT_TRUE(pair.established());
  EXPECT_FALSE(pair.client.is_closed());
  EXPECT_FALSE(pair.server->is_closed());

  // A duplicate of a 1-RTT datagram produces no event, no error, no ACK.
  Result<uint64_t> id = pair.client.streams().open_stream(false);
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(pair.client.streams().write(id.value(), bytes_of("once"), false), Error::None);
  ASSERT_EQ(pair.client.flush(), Error::None);
  std::vector<Datagram> data = drain(pair.client);
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(pair.to_server(data[0]), Error::None);
  ASSERT_EQ(pair.server->flush(), Error::None);
  EXPECT_EQ(drain(*pair.server).size(), 1u);  // the ACK
  pair.server->streams().clear_touched();
  ASSERT_EQ(pair.to_server(data[0]), Error::None);
  ASSERT_EQ(pair.server->flush(), Error::None);
  EXPECT_TRUE(drain(*pair.server).empty());
  EXPECT_TRUE(pair.server->streams().touched().empty());
  EXPECT_EQ(pair.server->streams().readable(id.value()).size(), 4u);
}

TEST(QuicConnection, FlowControlViolationQueuesOneCloseWithItsCode) {
  QuicPair pair;
  ASSERT_EQ(pair.exchange(), Error::None);
  // Forge a STREAM frame beyond the server's stream window (256 KiB) by
  // writing it through the client's own packet builder: open a stream and
  // queue more than the window, then lift the client's view of the limit.
  Result<uint64_t> id = pair.client.streams().open_stream(true);
  ASSERT_TRUE(id.ok());
  QuicStream* stream = pair.client.streams().find(id.value());
  ASSERT_NE(stream, nullptr);
  stream->send.peer_limit = 1 << 20;  // the client misbehaves
  std::vector<uint8_t> body(300000, 0x61);
  ASSERT_EQ(pair.client.streams().write(id.value(), body, false), Error::None);
  Error error = Error::None;
  for (int round = 0; round < 100 && error == Error::None; ++round) {
    ASSERT_EQ(pair.client.flush(), Error::None);
    for (const Datagram& datagram : drain(pair.client)) {
      error = pair.to_server(datagram);
      if (error != Error::None) break;
    }
    if (error != Error::None) break;
    ASSERT_EQ(pair.server->flush(), Error::None);
    for (const Datagram& datagram : drain(*pair.server)) ASSERT_EQ(pair.to_client(datagram), Error::None);
  }
  EXPECT_EQ(error, Error::FlowControlError);
  EXPECT_TRUE(pair.server->is_closed());
  // The acknowledgements sent before the violation, then the close.
  std::vector<Datagram> close = drain(*pair.server);
  ASSERT_FALSE(close.empty());
  for (const Datagram& datagram : close) ASSERT_EQ(pair.to_client(datagram), Error::None);
  ASSERT_TRUE(pair.client.peer_close().has_value());
  EXPECT_EQ(pair.client.peer_close()->error_code, 0x03u);
  std::span<const uint8_t> reason = pair.client.peer_close()->reason.view();
  EXPECT_EQ(std::string(reason.begin(), reason.end()), "FlowControlError");
  // Later datagrams meet a closed connection.
  Datagram any = close[0];
  EXPECT_EQ(pair.server->receive_datagram(any, pair.now), Error::ProtocolViolation);
}


TEST(QuicConnection, KeyUpdatesWaitForAConfirmedHandshakeAndAnAcknowledgement) {
  // RFC 9001 §6.1: no update before the handshake is confirmed, and none
  // after an update (ours, or ours following the peer's) until the peer
  // acknowledged a packet sealed with the current keys. Two updates in a
  // row would leave the peer trying only the next generation, dropping
  // every packet until the idle timeout.
  using Refusal = QuicConnection::KeyUpdateRefusal;
  QuicPair pair;
  QuicConnection& client = pair.client;
  EXPECT_EQ(client.key_update_refusal(), Refusal::NoKeys);
  // The server has 1-RTT keys with its first flight, the client once it
  // reads it; neither has confirmed the handshake yet.
  ASSERT_EQ(pair.to_server(drain(client)[0]), Error::None);
  EXPECT_EQ(pair.server->key_update_refusal(), Refusal::NotConfirmed);
  EXPECT_EQ(pair.server->request_key_update(), Error::LocalProtocol);
  for (const Datagram& datagram : drain(*pair.server)) ASSERT_EQ(pair.to_client(datagram), Error::None);
  EXPECT_EQ(client.key_update_refusal(), Refusal::NotConfirmed);
  EXPECT_EQ(client.request_key_update(), Error::LocalProtocol);
  ASSERT_EQ(pair.exchange(), Error::None);
  ASSERT_TRUE(client.handshake_confirmed());
  EXPECT_EQ(client.key_update_refusal(), Refusal::None);
  EXPECT_EQ(client.send_key_generation(), 0u);

  ASSERT_EQ(client.request_key_update(), Error::None);
  EXPECT_EQ(client.key_update_refusal(), Refusal::Unacknowledged);
  EXPECT_EQ(client.request_key_update(), Error::LocalProtocol);
  EXPECT_EQ(client.send_key_generation(), 1u);
  // The server reads the new keys and follows; its answer acknowledges the
  // client's packet, and the client's acknowledges the server's.
  uint64_t id = client.streams().open_stream(false).value();
  ASSERT_EQ(client.streams().write(id, bytes_of("first;"), false), Error::None);
  ASSERT_EQ(pair.exchange(), Error::None);
  EXPECT_EQ(client.key_update_refusal(), Refusal::None);
  EXPECT_EQ(pair.server->send_key_generation(), 1u);
  // The server's keys moved too, when it followed: it may update again
  // once the client acknowledges a packet sealed with them.
  uint64_t back = pair.server->streams().open_stream(false).value();
  ASSERT_EQ(pair.server->streams().write(back, bytes_of("back;"), false), Error::None);
  ASSERT_EQ(pair.exchange(), Error::None);
  EXPECT_EQ(pair.server->key_update_refusal(), Refusal::None);
  // A second update is allowed now and the peer follows it as well.
  ASSERT_EQ(client.request_key_update(), Error::None);
  ASSERT_EQ(client.streams().write(id, bytes_of("second;"), false), Error::None);
  ASSERT_EQ(pair.exchange(), Error::None);
  std::span<const uint8_t> readable = pair.server->streams().readable(id);
  EXPECT_EQ(std::string(readable.begin(), readable.end()), "first;second;");
  EXPECT_EQ(client.send_key_generation(), 2u);
  EXPECT_EQ(pair.server->send_key_generation(), 2u);
  EXPECT_FALSE(pair.server->is_closed());
}

TEST(QuicConnection, KeyUpdatesAreFollowedAndLatePacketsOfTheOldPhaseStillOpen) {
  QuicPair pair;
  EXPECT_EQ(pair.client.request_key_update(), Error::LocalProtocol);  // no 1-RTT keys yet
  ASSERT_EQ(pair.exchange(), Error::None);
  uint64_t id = pair.client.streams().open_stream(false).value();
  auto send = [&](std::string_view text) {
    EXPECT_EQ(pair.client.streams().write(id, bytes_of(text), false), Error::None);
    EXPECT_EQ(pair.client.flush(), Error::None);
    std::vector<Datagram> datagrams = drain(pair.client);
    EXPECT_EQ(datagrams.size(), 1u);
    return datagrams.empty() ? Datagram{} : datagrams[0];
  };
  Datagram old_phase = send("old;");
  ASSERT_EQ(pair.client.request_key_update(), Error::None);
  Datagram new_phase = send("new;");
  // The new phase arrives first: the server follows the update...
  ASSERT_EQ(pair.to_server(new_phase), Error::None);
  // ...and the packet sent before it, delayed, still opens with the old keys.
  ASSERT_EQ(pair.to_server(old_phase), Error::None);
  std::span<const uint8_t> readable = pair.server->streams().readable(id);
  EXPECT_EQ(std::string(readable.begin(), readable.end()), "old;new;");
  // Both sides keep talking across the update.
  ASSERT_EQ(pair.exchange(), Error::None);
  Datagram later = send("later;");
  ASSERT_EQ(pair.to_server(later), Error::None);
  readable = pair.server->streams().readable(id);
  EXPECT_EQ(std::string(readable.begin(), readable.end()), "old;new;later;");
  EXPECT_FALSE(pair.server->is_closed());
  EXPECT_FALSE(pair.client.is_closed());
}

}  // namespace
}  // namespace wirl::quic
