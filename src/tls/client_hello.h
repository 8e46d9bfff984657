// The ClientHello (RFC 8446 §4.1.2) as this library's client writes it and
// as its server reads it: one cipher suite, one group, one signature scheme,
// TLS 1.3 only, the QUIC transport parameters (RFC 9001 §8.2) and at most one
// pre-shared key with its binder (RFC 8446 §4.2.11).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/connection_id.h"
#include "tls/crypto_x25519.h"
#include "tls/handshake_framing.h"
#include "tls/key_schedule.h"

namespace wirl::tls {

// The longest ALPN protocol name (its length prefix is one byte).
inline constexpr size_t kMaxAlpnSize = 255;

struct ClientHelloPsk {
  std::span<const uint8_t> identity;  // 1 to 65535 bytes
  const Secret* psk = nullptr;         // keys the binder
  uint32_t obfuscated_ticket_age = 0;
  bool early_data = false;             // also send the early_data extension
};

struct ClientHelloFields {
  std::span<const uint8_t> random;     // 32 bytes
  std::span<const uint8_t> key_share;  // the 32-byte X25519 public key
  std::optional<std::span<const uint8_t>> server_name;
  std::span<const uint8_t> alpn;  // one protocol name; none sent when empty
  // The encoded local transport parameters, to which the writer appends
  // initial_source_connection_id.
  std::span<const uint8_t> transport_parameters;
  quic::ConnectionId initial_source_connection_id;
  std::optional<ClientHelloPsk> psk;
};

// Appends a whole ClientHello to `out`, extensions in the order server_name
// (when given), supported_groups, signature_algorithms (every scheme in
// kOfferedSignatureSchemes), ALPN (when a name is
// given), supported_versions, key_share, quic_transport_parameters,
// psk_key_exchange_modes, then with a PSK early_data (when requested) and
// pre_shared_key, whose binder is computed over the finished message.
// Errors (nothing appended): EncodingError when a field does not fit its
// length prefix (an ALPN name over 255 bytes, an empty PSK identity, a server
// name or identity too long for its extension); OutOfMemory.
[[nodiscard]] Error write_client_hello(const ClientHelloFields& fields, ByteBuffer& out);

// A ClientHello as the server reads it. Spans point into the parsed body.
struct ParsedClientHello {
  std::span<const uint8_t> random;
  std::span<const uint8_t> key_share;  // the X25519 share, 32 bytes
  // The contents of the ALPN protocol_name_list, when sent: 1-byte-length
  // names, each checked non-empty.
  std::optional<std::span<const uint8_t>> alpn_names;
  std::span<const uint8_t> transport_parameters;
  // The contents of signature_algorithms: 2-byte code points, the client's
  // preference first, at least one.
  std::span<const uint8_t> signature_algorithms;
  bool early_data = false;
  // pre_shared_key, when offered: exactly one identity and one binder.
  bool psk_offered = false;
  std::span<const uint8_t> psk_identity;
  uint32_t obfuscated_ticket_age = 0;
  std::span<const uint8_t> binder;  // 32 bytes
};

// Parses and checks a ClientHello body: the fixed fields (legacy version
// 0x0303, empty legacy_session_id, a non-empty even cipher_suites list, the
// single null compression method), every extension this server reads, the
// required ones (supported_versions with TLS 1.3, one X25519 key share,
// signature_algorithms, recorded for the server to choose from,
// supported_groups with x25519, quic_transport_parameters, and
// TLS_AES_128_GCM_SHA256 among the suites), and the PSK rules: pre_shared_key last, psk_dhe_ke offered, one
// identity and one 32-byte binder, no early_data without a PSK.
// Errors: ProtocolViolation.
[[nodiscard]] Error parse_client_hello(std::span<const uint8_t> body, ParsedClientHello& out);

// Whether a protocol_name_list contains `name` (byte for byte).
bool alpn_list_contains(std::span<const uint8_t> names, std::span<const uint8_t> name);

}  // namespace wirl::tls
