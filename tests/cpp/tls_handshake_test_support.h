// An in-memory harness for the TLS handshakes: a client and a server, each
// with the key sets and CRYPTO output buffers a QUIC connection would own,
// joined by moving every queued CRYPTO byte to the other side's input for the
// same level and feeding it in pieces of a chosen size. Also a reader of
// extension lists and a few fixed configurations shared by the handshake
// tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"
#include "common/byte_reader.h"
#include "quic/transport_parameters.h"
#include "tls/client_handshake.h"
#include "tls/credentials.h"
#include "tls/handshake.h"
#include "tls/handshake_framing.h"
#include "tls/server_handshake.h"
#include "tls_test_support.h"

namespace wirl::tls::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline Bytes bytes_of(std::span<const uint8_t> view) { return {view.begin(), view.end()}; }

inline quic::ConnectionId connection_id(std::string_view hex) {
  quic::ConnectionId id;
  EXPECT_TRUE(quic::ConnectionId::from_bytes(from_hex(hex), id));
  return id;
}

inline bool same_keys(const PacketKeys& a, const PacketKeys& b) {
  return a.key == b.key && a.iv == b.iv && a.header_protection_key == b.header_protection_key;
}

// One side's connection-owned state.
struct Endpoint {
  HandshakeKeys keys;
  std::array<ByteBuffer, kEncryptionLevelCount> crypto_out;
  HandshakeConnectionIds ids;
  // CRYPTO bytes received and not yet consumed, per level.
  std::array<Bytes, kEncryptionLevelCount> inbox;

  HandshakeIo io() { return {keys, crypto_out, ids}; }
  Bytes out(EncryptionLevel level) const { return bytes_of(crypto_out[static_cast<size_t>(level)].view()); }
};

inline HandshakeConnectionIds default_ids() {
  HandshakeConnectionIds ids;
  ids.original_destination = connection_id("8394c8f03e515708");
  ids.client_source = connection_id("c0ffee01");
  ids.server_source = connection_id("5e7e7e7e7e01");
  return ids;
}

inline Bytes default_transport_parameters(quic::Role role) {
  ByteBuffer encoded;
  EXPECT_EQ(quic::append_role_default_transport_parameters(role, encoded), Error::None);
  return bytes_of(encoded.view());
}

inline const Bytes& h3() {
  static const Bytes kH3 = bytes_of("h3");
  return kH3;
}

// Raw-key credentials from a fixed seed: the chain is the 65-byte public key.
inline const ServerCredentials& raw_key_credentials() {
  static const ServerCredentials* credentials = [] {
    auto* made = new ServerCredentials;
    std::array<uint8_t, kSigningKeySeedSize> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xa0 + i);
    EXPECT_EQ(default_credentials_from_seed(seed, *made), Error::None);
    return made;
  }();
  return *credentials;
}

// Feeds `endpoint.inbox[level]` to `process` in growing prefixes: `step`
// more bytes each time (0 = all at once), erasing what is consumed.
// Returns the first error, or None.
template <typename Process>
Error feed(Endpoint& endpoint, EncryptionLevel level, size_t step, Process&& process) {
  Bytes& inbox = endpoint.inbox[static_cast<size_t>(level)];
  size_t offered = step == 0 ? inbox.size() : std::min(step, inbox.size());
  while (true) {
    HandshakeProgress progress = process(level, std::span<const uint8_t>(inbox.data(), offered), endpoint.io());
    if (!progress.ok()) return progress.error();
    EXPECT_LE(progress.value(), offered);
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<ptrdiff_t>(progress.value()));
    offered -= progress.value();
    if (offered == inbox.size()) return Error::None;
    offered = step == 0 ? inbox.size() : std::min(offered + step, inbox.size());
  }
}

// Moves everything `from` queued into `to`'s inboxes. True if anything moved.
inline bool transfer(Endpoint& from, Endpoint& to) {
  bool moved = false;
  for (size_t level = 0; level < kEncryptionLevelCount; ++level) {
    std::span<const uint8_t> queued = from.crypto_out[level].view();
    if (queued.empty()) continue;
    to.inbox[level].insert(to.inbox[level].end(), queued.begin(), queued.end());
    from.crypto_out[level].clear();
    moved = true;
  }
  return moved;
}

// A client and a server joined in memory.
struct HandshakePair {
  Endpoint client_side;
  Endpoint server_side;
  ClientHandshake client;
  ServerHandshake server;
  Bytes client_parameters = default_transport_parameters(quic::Role::Client);
  Bytes server_parameters = default_transport_parameters(quic::Role::Server);
  ClientHandshakeConfig client_config;
  ServerHandshakeConfig server_config;
  Error client_error = Error::None;
  Error server_error = Error::None;

  explicit HandshakePair(const ServerCredentials& credentials = raw_key_credentials()) {
    client_side.ids = default_ids();
    server_side.ids = default_ids();
    for (size_t i = 0; i < 32; ++i) {
      client_config.random[i] = static_cast<uint8_t>(i);
      client_config.ephemeral_seed[i] = static_cast<uint8_t>(0x40 + i);
      server_config.random[i] = static_cast<uint8_t>(0x80 + i);
      server_config.ephemeral_seed[i] = static_cast<uint8_t>(0xc0 + i);
    }
    client_config.alpn = h3();
    client_config.server_certificate = credentials.chain.entry(0);
    client_config.transport_parameters = client_parameters;
    server_config.credentials = &credentials;
    server_config.alpn = h3();
    server_config.transport_parameters = server_parameters;
  }

  // Starts both sides; the ClientHello is then queued.
  void start() {
    ASSERT_EQ(client.start(client_config, client_side.io()), Error::None);
    ASSERT_EQ(server.start(server_config), Error::None);
  }

  // Moves bytes both ways until nothing moves or a side fails, feeding them
  // `step` bytes at a time (0 = all at once).
  void run(size_t step = 0) {
    auto client_process = [&](EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
      return client.process(level, data, io);
    };
    auto server_process = [&](EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
      return server.process(level, data, io);
    };
    for (int round = 0; round < 16; ++round) {
      bool moved = transfer(client_side, server_side);
      for (size_t level = 0; level < kEncryptionLevelCount && server_error == Error::None; ++level)
        server_error = feed(server_side, static_cast<EncryptionLevel>(level), step, server_process);
      moved = transfer(server_side, client_side) || moved;
      for (size_t level = 0; level < kEncryptionLevelCount && client_error == Error::None; ++level)
        client_error = feed(client_side, static_cast<EncryptionLevel>(level), step, client_process);
      if (!moved || client_error != Error::None || server_error != Error::None) return;
    }
    ADD_FAILURE() << "the handshake did not settle";
  }
};

// The extension types of an extensions block, in order.
inline std::vector<uint16_t> extension_types(std::span<const uint8_t> block) {
  std::vector<uint16_t> types;
  ByteReader reader(block);
  while (!reader.empty()) {
    uint16_t type = 0;
    std::span<const uint8_t> data;
    if (!read_u16(reader, type) || !read_vector(reader, 2, data)) {
      ADD_FAILURE() << "malformed extensions block";
      break;
    }
    types.push_back(type);
  }
  return types;
}

// The data of extension `type` in a block, or nullopt.
inline std::optional<Bytes> extension_data(std::span<const uint8_t> block, uint16_t type) {
  ByteReader reader(block);
  while (!reader.empty()) {
    uint16_t found = 0;
    std::span<const uint8_t> data;
    if (!read_u16(reader, found) || !read_vector(reader, 2, data)) break;
    if (found == type) return bytes_of(data);
  }
  return std::nullopt;
}

// The handshake messages in `bytes`, whole.
inline std::vector<Bytes> split_messages(std::span<const uint8_t> bytes) {
  std::vector<Bytes> messages;
  while (!bytes.empty()) {
    HandshakeMessage message;
    Result<bool> complete = read_handshake_message(bytes, message);
    if (!complete.ok() || !complete.value()) {
      ADD_FAILURE() << "not whole handshake messages";
      break;
    }
    messages.push_back(bytes_of(message.whole));
    bytes = bytes.subspan(message.whole.size());
  }
  return messages;
}

inline Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (std::span<const uint8_t> part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace wirl::tls::testing
