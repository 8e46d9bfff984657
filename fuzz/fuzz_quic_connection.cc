// Fuzzes a whole QUIC connection after a real handshake: a client and a
// server are wired in memory, complete their handshake, and then the input
// drives them. Most steps put fuzzer-chosen frames, protected like any
// packet, in front of the other side's receive pipeline (so every frame
// handler, the stream and flow-control tables and the acknowledgement
// processing see hostile input past the packet protection); others use the
// application side (open, write, read and consume streams, reset, close,
// key updates) or move time forward.
//
// Invariants: no crash or sanitizer report; a receive error leaves the
// receiving connection closed; a closed connection sends nothing more; the
// outgoing queue stays within its bounds.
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
    for (size_t i = 0; i < queue.size(); ++i) datagrams.emplace_back(queue.datagram(i).begin(), queue.datagram(i).end());
    queue.clear();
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
      Error error = target.receive_datagram(datagram, now);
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
  switch (choice % 8) {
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
  }
  (void)side.flush();
  (void)pair;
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
