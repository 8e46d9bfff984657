// Two QUIC connections wired datagram to datagram in memory, with a clock the
// test drives: a client built from fixed random values and a server created
// from the client's first Initial, as an endpoint would. Datagrams can be
// intercepted on their way (dropped, duplicated, reordered, altered) by a
// filter, which is how transport behaviour is tested deterministically.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"
#include "quic/connection.h"
#include "quic/packet_header.h"
#include "quic/transport_parameters.h"
#include "tls/credentials.h"

namespace wirl::quic::testing {

using Datagram = std::vector<uint8_t>;

inline std::vector<Datagram> drain(QuicConnection& connection) {
  std::vector<Datagram> out;
  DatagramQueue& queue = connection.datagrams();
  for (size_t i = 0; i < queue.size(); ++i) {
    std::span<const uint8_t> bytes = queue.datagram(i);
    out.emplace_back(bytes.begin(), bytes.end());
  }
  connection.datagrams_drained();
  return out;
}

inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct PairOptions {
  uint8_t seed = 1;  // varies every random value
  // Varies the server's key and certificate instead of `seed` (a server that
  // is the same server again on a later connection).
  std::optional<uint8_t> credentials_seed;
  std::optional<TransportParameters> client_parameters;
  std::optional<TransportParameters> server_parameters;
  // The server's parameters as remembered from an earlier connection.
  std::optional<TransportParameters> remembered_server_parameters;
  // A ticket from an earlier connection for the client to resume with, and
  // the issued tickets the server looks it up in.
  struct Resumption {
    std::vector<uint8_t> identity;
    tls::Secret psk{};
    uint32_t obfuscated_ticket_age = 0;
    bool early_data = false;
  };
  std::optional<Resumption> resumption;
  tls::SessionTicketLookup* tickets = nullptr;
  // The key exchange groups the server accepts (empty: its default).
  std::span<const uint16_t> server_groups;
  bool pin_wrong_certificate = false;
  size_t extra_chain_bytes = 0;  // a further chain entry of this size after the leaf
  // False: the client starts without a reading of the clock (as the Python
  // constructor does), its first flight dated 0.
  bool clock_known = true;
  // Bytes appended verbatim to each side's encoded transport parameters:
  // parameters the encoder refuses to write, as a faulty peer sends them.
  std::vector<uint8_t> client_parameter_bytes;
  std::vector<uint8_t> server_parameter_bytes;
};

class QuicPair {
 public:
  explicit QuicPair(PairOptions options = {}) : options_(std::move(options)) {
    std::array<uint8_t, 32> key_seed{};
    key_seed.fill(static_cast<uint8_t>(0x40 + options_.credentials_seed.value_or(options_.seed)));
    EXPECT_EQ(tls::default_credentials_from_seed(key_seed, credentials_), Error::None);
    if (options_.extra_chain_bytes > 0) {
      std::vector<uint8_t> filler(options_.extra_chain_bytes, 0x77);
      EXPECT_TRUE(credentials_.chain.append(filler));
    }

    TransportParameters client_parameters =
        options_.client_parameters.value_or(role_default_transport_parameters(Role::Client));
    EXPECT_EQ(encode_transport_parameters(client_parameters, client_encoded_), Error::None);
    TransportParameters server_parameters =
        options_.server_parameters.value_or(role_default_transport_parameters(Role::Server));
    EXPECT_EQ(encode_transport_parameters(server_parameters, server_encoded_), Error::None);
    EXPECT_TRUE(client_encoded_.append(options_.client_parameter_bytes));
    EXPECT_TRUE(server_encoded_.append(options_.server_parameter_bytes));
    server_parameters_ = server_parameters;

    ClientConnectionConfig config;
    config.handshake.random.fill(static_cast<uint8_t>(0x10 + options_.seed));
    config.handshake.ephemeral_seed.fill(static_cast<uint8_t>(0x20 + options_.seed));
    config.handshake.alpn = bytes_of("h3");
    certificate_.assign(credentials_.chain.entry(0).begin(), credentials_.chain.entry(0).end());
    if (options_.pin_wrong_certificate) certificate_.back() ^= 1;
    config.handshake.server_certificate = std::span<const uint8_t>(certificate_);
    config.handshake.transport_parameters = client_encoded_.view();
    config.local_parameters = client_parameters;
    if (options_.remembered_server_parameters) {
      config.remembered_parameters = &*options_.remembered_server_parameters;
      config.handshake.remembered_transport_parameters = &*options_.remembered_server_parameters;
    }
    if (options_.resumption) {
      const PairOptions::Resumption& r = *options_.resumption;
      config.handshake.psk = tls::ClientPsk{r.identity, r.psk, r.obfuscated_ticket_age, r.early_data};
    }
    std::array<uint8_t, 8> id{};
    id.fill(static_cast<uint8_t>(0x30 + options_.seed));
    EXPECT_TRUE(ConnectionId::from_bytes(id, config.connection_id));
    config.clock_known = options_.clock_known;
    start_error = client.start_client(config, options_.clock_known ? now : 0);
  }

  // Creates the server from a client Initial, as an endpoint does.
  Error create_server(std::span<const uint8_t> first_datagram) {
    Result<LongHeader> header = parse_long_header(first_datagram);
    if (!header.ok()) return header.error();
    server = std::make_unique<QuicConnection>();
    ServerConnectionConfig config;
    config.handshake.credentials = &credentials_;
    config.handshake.random.fill(static_cast<uint8_t>(0x50 + options_.seed));
    config.handshake.ephemeral_seed.fill(static_cast<uint8_t>(0x60 + options_.seed));
    config.handshake.alpn = bytes_of("h3");
    config.handshake.transport_parameters = server_encoded_.view();
    config.handshake.tickets = options_.tickets;
    config.handshake.key_exchange_groups = options_.server_groups;
    config.local_parameters = server_parameters_;
    config.server_connection_id = endpoint_context.server_connection_id;
    config.original_destination_connection_id = endpoint_context.original_destination_connection_id;
    config.address_validated = endpoint_context.address_validated;
    return server->start_server(config, header.value().destination_connection_id,
                                header.value().source_connection_id, now);
  }

  // Delivers one datagram to the server (creating it first) or the client.
  Error to_server(std::span<const uint8_t> datagram) {
    if (!server) {
      Error error = create_server(datagram);
      if (error != Error::None) return error;
    }
    return server->receive_datagram(datagram, now, client_address, client_ecn);
  }
  Error to_client(std::span<const uint8_t> datagram) { return client.receive_datagram(datagram, now, server_address); }

  // Moves datagrams both ways until neither side has anything to send, or
  // `max_rounds` exchanges passed. `filter` may rewrite each direction's
  // batch (true: client to server). Returns the first error either side
  // reported while receiving.
  Error exchange(size_t max_rounds = 10000,
                 const std::function<void(bool, std::vector<Datagram>&)>& filter = nullptr) {
    for (size_t round = 0; round < max_rounds; ++round) {
      std::vector<Datagram> to_server_batch = drain(client);
      if (filter) filter(true, to_server_batch);
      for (const Datagram& datagram : to_server_batch) {
        client_bytes_sent += datagram.size();
        Error error = to_server(datagram);
        if (error != Error::None) return error;
      }
      std::vector<Datagram> to_client_batch;
      if (server) {
        if (Error error = server->flush(); error != Error::None) return error;
        to_client_batch = drain(*server);
      }
      if (filter) filter(false, to_client_batch);
      for (const Datagram& datagram : to_client_batch) {
        server_bytes_sent += datagram.size();
        Error error = to_client(datagram);
        if (error != Error::None) return error;
      }
      if (Error error = client.flush(); error != Error::None) return error;
      if (to_server_batch.empty() && to_client_batch.empty() && client.datagrams().empty() &&
          (!server || server->datagrams().empty()))
        return Error::None;
      now += 1000;  // a millisecond per round trip
    }
    return Error::None;
  }

  // Exchanges datagrams and fires the timers due until `done()` holds, at
  // most `rounds` times; stops early once neither side has a timer set.
  // Returns the first error either side reported.
  template <typename Done>
  Error run_until(Done&& done, int rounds = 50) {
    for (int round = 0; round < rounds; ++round) {
      if (Error error = exchange(); error != Error::None) return error;
      if (done()) return Error::None;
      std::optional<Time> client_deadline = client.next_timeout();
      std::optional<Time> server_deadline = server ? server->next_timeout() : std::nullopt;
      if (!client_deadline && !server_deadline) return Error::None;
      now = std::max(now, std::min(client_deadline.value_or(UINT64_MAX), server_deadline.value_or(UINT64_MAX)));
      if (client_deadline && *client_deadline <= now) {
        if (Error error = client.handle_timeout(now); error != Error::None) return error;
      }
      if (server_deadline && *server_deadline <= now) {
        if (Error error = server->handle_timeout(now); error != Error::None) return error;
      }
    }
    return Error::None;
  }

  // What the server this pair creates is made of, for a test that gives
  // the client another kind of server (an HTTP/3 connection).
  const tls::ServerCredentials& server_credentials() const { return credentials_; }
  const TransportParameters& server_parameters() const { return server_parameters_; }

  bool established() const {
    return server && client.handshake_confirmed() && server->handshake_confirmed();
  }

  // What the endpoint tells the server it creates: after a Retry, the ID the
  // Retry gave the client and the client's original Destination Connection ID.
  struct EndpointContext {
    std::optional<ConnectionId> server_connection_id;
    std::optional<ConnectionId> original_destination_connection_id;
    bool address_validated = false;
  };
  EndpointContext endpoint_context;

  Time now = 1'000'000;
  // The ECN codepoint the network leaves on the client's datagrams.
  uint8_t client_ecn = 0;
  // The address each side's datagrams arrive from (empty: none given).
  std::vector<uint8_t> client_address;
  std::vector<uint8_t> server_address;
  QuicConnection client;
  std::unique_ptr<QuicConnection> server;
  Error start_error = Error::None;
  uint64_t client_bytes_sent = 0;
  uint64_t server_bytes_sent = 0;

 private:
  PairOptions options_;
  tls::ServerCredentials credentials_;
  std::vector<uint8_t> certificate_;
  ByteBuffer client_encoded_;
  ByteBuffer server_encoded_;
  TransportParameters server_parameters_;
};

}  // namespace wirl::quic::testing
