// Fixed TLS handshake configurations shared by the TLS harnesses, an
// in-memory run of a client against a server that yields real messages for
// the seed corpora, and the seed writer the harnesses run when
// WIRL_FUZZ_WRITE_SEEDS names a directory (fuzz/make_corpus.py does that).
//
// Everything is deterministic: fixed randoms and ephemeral keys, and
// signatures that depend only on key and transcript, so a seed recorded
// against a client configuration is the real answer to the ClientHello that
// the same configuration sends inside a harness.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"
#include "quic/transport_parameters.h"
#include "tls/client_handshake.h"
#include "tls/credentials.h"
#include "tls/handshake.h"
#include "tls/server_handshake.h"

namespace wirl::fuzz::tls_driver {

using namespace wirl::tls;
using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

inline constexpr std::string_view kAlpn = "h3";
inline constexpr std::string_view kResumptionIdentity = "configured resumption";
inline constexpr std::string_view kStoredIdentity = "stored ticket";
inline constexpr std::string_view kServerName = "fuzz.test";

inline Secret fixed_secret(uint8_t fill) {
  Secret secret{};
  secret.fill(fill);
  return secret;
}

inline const ServerCredentials& credentials() {
  static const ServerCredentials* made = [] {
    auto* c = new ServerCredentials;
    std::array<uint8_t, kSigningKeySeedSize> seed{};
    seed.fill(0x5c);
    if (default_credentials_from_seed(seed, *c) != Error::None) std::abort();
    return c;
  }();
  return *made;
}

inline HandshakeConnectionIds ids() {
  HandshakeConnectionIds ids;
  const uint8_t odcid[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  const uint8_t client[] = {0xc1, 0x1e, 0x47};
  const uint8_t server[] = {0x5e, 0x4e, 0x4e, 0x4e};
  (void)quic::ConnectionId::from_bytes(odcid, ids.original_destination);
  (void)quic::ConnectionId::from_bytes(client, ids.client_source);
  (void)quic::ConnectionId::from_bytes(server, ids.server_source);
  return ids;
}

inline Bytes role_parameters(quic::Role role) {
  ByteBuffer encoded;
  (void)quic::append_role_default_transport_parameters(role, encoded);
  return {encoded.view().begin(), encoded.view().end()};
}

// The client's key sets and CRYPTO output.
struct Side {
  HandshakeKeys keys;
  std::array<ByteBuffer, kEncryptionLevelCount> crypto_out;
  HandshakeConnectionIds connection_ids = ids();
  HandshakeIo io() { return {keys, crypto_out, connection_ids}; }
  Bytes take(EncryptionLevel level) {
    ByteBuffer& out = crypto_out[static_cast<size_t>(level)];
    Bytes bytes(out.view().begin(), out.view().end());
    out.clear();
    return bytes;
  }
};

// Client variants: 0 a plain client, 1 with a server name and a PSK of the
// configured pair, 2 with the stored ticket's PSK and early data (and the
// server's remembered limits), 3 without ALPN, 4 as 2 but meeting a server
// that accepts only secp256r1 (a HelloRetryRequest, after which the PSK is
// still offered and early data dropped).
inline constexpr int kClientVariants = 5;

struct ClientSetup {
  Bytes parameters = role_parameters(quic::Role::Client);
  quic::TransportParameters remembered = quic::role_default_transport_parameters(quic::Role::Server);
  ClientHandshakeConfig config;

  explicit ClientSetup(int variant) {
    config.random.fill(0x01);
    config.ephemeral_seed.fill(0x02);
    config.alpn = variant == 3 ? std::span<const uint8_t>() : text(kAlpn);
    config.server_certificate = credentials().chain.entry(0);
    config.transport_parameters = parameters;
    if (variant == 1) {
      config.server_name = text(kServerName);
      config.psk = ClientPsk{text(kResumptionIdentity), fixed_secret(0x11), 0x1234, false};
    } else if (variant == 2 || variant == 4) {
      config.psk = ClientPsk{text(kStoredIdentity), fixed_secret(0x22), 0x5678, true};
      config.remembered_transport_parameters = &remembered;
    }
  }
};

// A ticket store of one entry, the stored ticket, which allows early data
// once.
class OneTicketStore : public SessionTicketLookup {
 public:
  std::optional<StoredTicketMatch> find(std::span<const uint8_t> identity, uint32_t) override {
    std::span<const uint8_t> stored = text(kStoredIdentity);
    if (!std::equal(identity.begin(), identity.end(), stored.begin(), stored.end())) return std::nullopt;
    return StoredTicketMatch{fixed_secret(0x22), !claimed, 0};
  }
  void claim_early_data(uint64_t) override { claimed = true; }
  bool claimed = false;
};

// Server variants: 0 as the clients expect; 1 without ALPN; 2 after a Retry;
// 3 accepting only secp256r1, so that a client's x25519 share draws a
// HelloRetryRequest.
inline constexpr int kServerVariants = 4;
inline constexpr uint16_t kOnlySecp256r1[] = {kGroupSecp256r1};

// The server variant that client variant `variant` meets.
inline int server_variant_for(int client_variant) {
  return client_variant == 3 ? 1 : client_variant == 4 ? 3 : 0;
}

struct ServerSetup {
  Bytes parameters = role_parameters(quic::Role::Server);
  OneTicketStore store;
  ServerHandshakeConfig config;
  HandshakeConnectionIds connection_ids = ids();

  explicit ServerSetup(int variant) {
    config.credentials = &credentials();
    config.random.fill(0x03);
    config.ephemeral_seed.fill(0x04);
    config.alpn = variant == 1 ? std::span<const uint8_t>() : text(kAlpn);
    config.transport_parameters = parameters;
    config.resumption = ServerResumption{text(kResumptionIdentity), fixed_secret(0x11)};
    config.tickets = &store;
    if (variant == 3) config.key_exchange_groups = kOnlySecp256r1;
    if (variant == 2) {
      connection_ids.retry_sent = true;
      const uint8_t retry[] = {0x7e, 0x7e};
      quic::ConnectionId id;
      (void)quic::ConnectionId::from_bytes(retry, id);
      connection_ids.retry_source = id;
    }
  }
};

// What a real server answers to client variant `variant` (the server
// variant server_variant_for names), level by level, with a
// NewSessionTicket after the handshake.
struct Transcript {
  Bytes client_hello;    // both ClientHellos after a HelloRetryRequest
  Bytes server_initial;  // the HelloRetryRequest, if any, and the ServerHello
  Bytes server_handshake;
  Bytes ticket;
  bool completed = false;
};

inline Transcript run_handshake(int variant) {
  Transcript t;
  ClientSetup client_setup(variant);
  ServerSetup server_setup(server_variant_for(variant));
  Side client_side, server_side;
  ClientHandshake client;
  ServerHandshake server;
  if (client.start(client_setup.config, client_side.io()) != Error::None) return t;
  if (server.start(server_setup.config) != Error::None) return t;
  t.client_hello = client_side.take(EncryptionLevel::Initial);
  if (!server.process(EncryptionLevel::Initial, t.client_hello, server_side.io()).ok()) return t;
  t.server_initial = server_side.take(EncryptionLevel::Initial);
  if (server.hello_retry_requested()) {
    if (!client.process(EncryptionLevel::Initial, t.server_initial, client_side.io()).ok()) return t;
    Bytes second = client_side.take(EncryptionLevel::Initial);
    if (!server.process(EncryptionLevel::Initial, second, server_side.io()).ok()) return t;
    t.client_hello.insert(t.client_hello.end(), second.begin(), second.end());
    Bytes server_hello = server_side.take(EncryptionLevel::Initial);
    if (!client.process(EncryptionLevel::Initial, server_hello, client_side.io()).ok()) return t;
    t.server_initial.insert(t.server_initial.end(), server_hello.begin(), server_hello.end());
  } else if (!client.process(EncryptionLevel::Initial, t.server_initial, client_side.io()).ok()) {
    return t;
  }
  t.server_handshake = server_side.take(EncryptionLevel::Handshake);
  if (!client.process(EncryptionLevel::Handshake, t.server_handshake, client_side.io()).ok()) return t;
  Bytes finished = client_side.take(EncryptionLevel::Handshake);
  if (!server.process(EncryptionLevel::Handshake, finished, server_side.io()).ok()) return t;
  t.completed = client.complete() && server.complete();
  // A NewSessionTicket: lifetime, age_add, nonce, ticket, early_data extension.
  t.ticket = {4, 0, 0, 28, 0, 0, 0x1c, 0x20, 1, 2, 3, 4, 1, 0, 0, 6, 't', 'i', 'c', 'k', 'e', 't',
              0, 8, 0, 42, 0, 4, 0, 0, 0x40, 0};
  return t;
}

// Writes `seed` as a file named by its index into `directory`.
inline void write_seed(const char* directory, const char* harness, int index, const Bytes& seed) {
  std::string path = std::string(directory) + "/" + harness + "-" + std::to_string(index);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(seed.data(), 1, seed.size(), file);
  std::fclose(file);
}

// Called from LLVMFuzzerInitialize: when WIRL_FUZZ_WRITE_SEEDS is set,
// writes the harness's seeds into that directory and exits.
template <typename MakeSeeds>
void write_seeds_if_asked(const char* harness, MakeSeeds&& make_seeds) {
  const char* directory = std::getenv("WIRL_FUZZ_WRITE_SEEDS");
  if (directory == nullptr) return;
  std::vector<Bytes> seeds = make_seeds();
  for (size_t i = 0; i < seeds.size(); ++i) write_seed(directory, harness, static_cast<int>(i), seeds[i]);
  std::fprintf(stderr, "%s: %zu seeds written to %s\n", harness, seeds.size(), directory);
  std::exit(0);
}

}  // namespace wirl::fuzz::tls_driver
