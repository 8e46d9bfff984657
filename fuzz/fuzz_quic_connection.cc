// Fuzzes a whole QUIC connection after a real handshake: a client and a
// server are wired in memory, complete their handshake, and then the input
// drives them. Most steps put fuzzer-chosen frames, protected like any
// packet, in front of the other side's receive pipeline (so every frame
// handler, the stream and flow-control tables and the acknowledgement
// processing see hostile input past the packet protection); others use the
// application side (open, write, read and consume streams, reset, close,
// key updates, connection IDs, path challenges, tokens, and the client
// moving between three addresses) or move time forward.
//
// Invariants: no crash or sanitizer report; a receive error leaves the
// receiving connection closed; a closed connection sends nothing more; the
// outgoing queue stays within its bounds; the server never sends an
// unvalidated path more than three times what it received from it.
//
// Input: a sequence of steps, each a control byte followed by its operands:
//   low 3 bits  0-2: frames from the client (1: with a stream write first)
//               3-4: frames from the server (3: with a stream write first)
//               5:   an application step (next byte chooses which)
//               6:   advance time by (next byte) milliseconds and fire timers
//               7:   exchange datagrams until quiet
//   frame steps: 1 length byte, then that many bytes of frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quic/connection.h"
#include "quic/packet_header.h"
#include "quic/transport_parameters.h"
#include "tls/credentials.h"

namespace {

using namespace wirl::quic;
using wirl::ByteBuffer;
using wirl::Error;
using wirl::Result;

constexpr uint8_t kAlpn[] = {'h', '3'};

struct Pair {
  wirl::tls::ServerCredentials credentials;
  ByteBuffer client_parameters;
  ByteBuffer server_parameters;
  QuicConnection client;
  std::unique_ptr<QuicConnection> server;
  Time now = 1'000'000;
  // The address the client's datagrams arrive from (one of three); the
  // server's always come from "s".
  uint8_t client_address = 0;
  std::array<uint8_t, 2> client_address_bytes() const { return {'c', static_cast<uint8_t>('0' + client_address)}; }

  bool start() {
    std::array<uint8_t, 32> seed{};
    seed.fill(0x41);
    if (wirl::tls::default_credentials_from_seed(seed, credentials) != Error::None) return false;
    TransportParameters client_local = role_default_transport_parameters(Role::Client);
    client_local.max_idle_timeout = 30000;
    TransportParameters server_local = role_default_transport_parameters(Role::Server);
    if (encode_transport_parameters(client_local, client_parameters) != Error::None ||
        encode_transport_parameters(server_local, server_parameters) != Error::None)
      return false;
    ClientConnectionConfig config;
    config.handshake.random.fill(1);
    config.handshake.ephemeral_seed.fill(2);
    config.handshake.alpn = kAlpn;
    config.handshake.server_certificate = credentials.chain.entry(0);
    config.handshake.transport_parameters = client_parameters.view();
    config.local_parameters = client_local;
    std::array<uint8_t, 8> id{};
    id.fill(3);
    (void)ConnectionId::from_bytes(id, config.connection_id);
    if (client.start_client(config, now) != Error::None) return false;
    exchange();
    return server && client.handshake_confirmed() && server->handshake_confirmed();
  }

  void deliver(QuicConnection& from, bool to_server) {
    DatagramQueue& queue = from.datagrams();
    FUZZ_CHECK(queue.size() <= kMaxQueuedDatagrams, "the datagram queue keeps its bound");
    std::vector<std::vector<uint8_t>> datagrams;
    for (size_t i = 0; i < queue.size(); ++i) {
      datagrams.emplace_back(queue.datagram(i).begin(), queue.datagram(i).end());
      if (!to_server) {
        // RFC 9000 §8.1: three times what arrived, until validated.
        std::optional<uint64_t> key = queue.address_key(i);
        const Path* path = key ? from.paths().find_any(*key) : nullptr;
        FUZZ_CHECK(path == nullptr || path->validated || path->bytes_sent <= 3 * path->bytes_received,
                   "an unvalidated path carries at most three times what came from it");
      }
    }
    from.datagrams_drained();
    const std::array<uint8_t, 2> client_source = client_address_bytes();
    static constexpr uint8_t kServerSource[] = {'s'};
    for (const auto& datagram : datagrams) {
      if (to_server && !server) {
        Result<LongHeader> header = parse_long_header(datagram);
        if (!header.ok()) continue;
        server = std::make_unique<QuicConnection>();
        ServerConnectionConfig config;
        config.handshake.credentials = &credentials;
        config.handshake.random.fill(4);
        config.handshake.ephemeral_seed.fill(5);
        config.handshake.alpn = kAlpn;
        config.handshake.transport_parameters = server_parameters.view();
        config.local_parameters = role_default_transport_parameters(Role::Server);
        if (server->start_server(config, header.value().destination_connection_id,
                                 header.value().source_connection_id, now) != Error::None)
          return;
      }
      QuicConnection& target = to_server ? *server : client;
      bool was_closed = target.is_closed();
      Error error = to_server ? target.receive_datagram(datagram, now, client_source)
                              : target.receive_datagram(datagram, now, kServerSource);
      if (error != Error::None && error != Error::OutOfMemory && !was_closed) {
        // A peer's protocol error ends the connection; a close it could
        // not send (anti-amplification) is the only exception.
        FUZZ_CHECK(target.is_closed() || target.datagrams().empty(), "an error closes the connection");
      }
    }
  }

  void exchange(int rounds = 50) {
    for (int round = 0; round < rounds; ++round) {
      deliver(client, true);
      if (server) {
        (void)server->flush();
        deliver(*server, false);
      }
      (void)client.flush();
      if (client.datagrams().empty() && (!server || server->datagrams().empty())) return;
      now += 1000;
    }
  }
};

void application_step(Pair& pair, QuicConnection& side, uint8_t choice, uint8_t operand) {
  QuicStreams& streams = side.streams();
  uint64_t id = static_cast<uint64_t>(operand) & 0x3f;
  switch (choice % 12) {
    case 0: (void)streams.open_stream((operand & 1) != 0); break;
    case 1: {
      std::vector<uint8_t> body(static_cast<size_t>(operand) * 37, operand);
      (void)streams.write(id, body, (operand & 0x40) != 0);
      break;
    }
    case 2: {
      std::span<const uint8_t> readable = streams.readable(id);
      streams.consume(id, readable.size() / ((operand & 3) + 1));
      break;
    }
    case 3: (void)streams.reset(id, operand); break;
    case 4: (void)streams.stop_sending(id, operand); break;
    case 5: (void)side.request_key_update(); break;
    case 6: streams.reset_reported(id); break;
    case 7:
      if ((operand & 0x0f) == 0) (void)side.close((operand & 0x10) != 0, operand, {});
      break;
    case 8: {
      std::vector<uint8_t> bytes(1 + operand % 20, operand);
      ConnectionId connection_id;
      (void)ConnectionId::from_bytes(bytes, connection_id);
      ResetToken token;
      token.fill(operand);
      (void)side.issue_connection_id(operand & 0x1f, connection_id, token, operand >> 5);
      break;
    }
    case 9: (void)side.use_peer_connection_id(operand & 7); break;
    case 10: {
      const uint8_t address[] = {'c', static_cast<uint8_t>('0' + operand % 3)};
      std::array<uint8_t, kPathDataLength> data;
      data.fill(operand);
      (void)side.challenge_path(address, data);
      break;
    }
    case 11:
      if (&side == pair.server.get()) {
        const uint8_t token[] = {'t', operand};
        (void)side.send_new_token(token);
      } else {
        pair.client_address = operand % 3;  // the client's NAT rebinds, or it moves
      }
      break;
  }
  (void)side.flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pair pair;
  if (!pair.start()) return 0;
  wirl::fuzz::ControlReader input(data, size);
  size_t steps = 0;
  while (!input.empty() && steps++ < 64) {
    uint8_t control = input.byte();
    uint8_t kind = control & 7;
    if (kind <= 4) {
      QuicConnection& from = kind <= 2 ? pair.client : *pair.server;
      if (kind == 1 || kind == 3) application_step(pair, from, 1, control);
      std::span<const uint8_t> frames = input.take(input.byte());
      bool was_closed = from.is_closed();
      size_t queued = from.datagrams().size();
      (void)from.send_frames(frames);
      if (was_closed) FUZZ_CHECK(from.datagrams().size() == queued, "a closed connection sends nothing");
      pair.deliver(from, kind <= 2);
    } else if (kind == 5) {
      uint8_t choice = input.byte();
      application_step(pair, (choice & 0x80) != 0 ? *pair.server : pair.client, choice, input.byte());
    } else if (kind == 6) {
      pair.now += static_cast<Time>(input.byte()) * 1000;
      (void)pair.client.handle_timeout(pair.now);
      (void)pair.server->handle_timeout(pair.now);
    } else {
      pair.exchange();
    }
  }
  pair.exchange();
  return 0;
}
