// The ClientHello (RFC 8446 §4.1.2) as this library's client writes it and
// as its server reads it: one cipher suite, the x25519 and secp256r1 groups
// with one key share, TLS 1.3 only, the QUIC transport parameters (RFC 9001 §8.2) and at most one
// pre-shared key with its binder (RFC 8446 §4.2.11).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/connection_id.h"
#include "tls/crypto_hash.h"
#include "tls/handshake_framing.h"
#include "tls/key_schedule.h"
#include "tls/key_share.h"
#include "tls/signature_scheme.h"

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
  std::span<const uint8_t> random;  // 32 bytes
  // The groups named in supported_groups, in order; empty: kKeyExchangeGroups.
  std::span<const uint16_t> groups;
  // The one share sent: its group and key_exchange value (key_share_size).
  // Group 0 sends an empty list, asking the server to choose (RFC 8446 §4.2.8).
  uint16_t key_share_group = kGroupX25519;
  std::span<const uint8_t> key_share;
  // The cookie of a HelloRetryRequest, echoed in the second ClientHello
  // (RFC 8446 §4.2.2); none sent when empty.
  std::span<const uint8_t> cookie;
  // For a second ClientHello: the transcript through the HelloRetryRequest,
  // which the PSK binder covers before the truncated message (RFC 8446
  // §4.2.11.2). Null for the first.
  const TranscriptHash* binder_transcript = nullptr;
  std::optional<std::span<const uint8_t>> server_name;
  std::span<const uint8_t> alpn;  // one protocol name; none sent when empty
  // The encoded local transport parameters, to which the writer appends
  // initial_source_connection_id.
  std::span<const uint8_t> transport_parameters;
  quic::ConnectionId initial_source_connection_id;
  std::optional<ClientHelloPsk> psk;
};

// Appends a whole ClientHello to `out`, extensions in the order server_name
// (when given), supported_groups, signature_algorithms
// (every scheme in kOfferedSignatureSchemes), ALPN (when a name is
// given), supported_versions, key_share, cookie (when given),
// quic_transport_parameters,
// psk_key_exchange_modes, then with a PSK early_data (when requested) and
// pre_shared_key, whose binder is computed over the finished message.
// Errors (nothing appended): EncodingError when a field does not fit its
// length prefix (an ALPN name over 255 bytes, an empty PSK identity, a server
// name or identity too long for its extension, a key share of the wrong size
// for its group); OutOfMemory.
[[nodiscard]] Error write_client_hello(const ClientHelloFields& fields, ByteBuffer& out);

// A ClientHello as the server reads it. Spans point into the parsed body.
struct ParsedClientHello {
  std::span<const uint8_t> random;
  // The client's shares of the groups in kKeyExchangeGroups, in that order:
  // group 0 for a group it sent none for; a key_exchange value of
  // key_share_size(group) bytes otherwise.
  struct Share {
    uint16_t group = 0;
    std::span<const uint8_t> key;
  };
  std::array<Share, kKeyExchangeGroups.size()> shares{};
  // The share of `group`, or null when the client sent none.
  const Share* share_of(uint16_t group) const {
    for (const Share& share : shares) {
      if (share.group != 0 && share.group == group) return &share;
    }
    return nullptr;
  }
  // How many shares the key_share extension held (of any group).
  size_t key_share_count = 0;
  // The contents of supported_groups: 2-byte code points, at least one.
  std::span<const uint8_t> supported_groups;
  bool cookie = false;  // a cookie extension was sent
  // The fixed fields before the extensions, and the extensions block: what
  // a second ClientHello is compared by (RFC 8446 §4.1.2).
  std::span<const uint8_t> fixed_fields;
  std::span<const uint8_t> extensions;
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
  TlsAlert failure = TlsAlert::None;
};

// Parses and checks a ClientHello body: the fixed fields (legacy version
// 0x0303, empty legacy_session_id, a non-empty even cipher_suites list, the
// single null compression method), every extension this server reads, the
// required ones (supported_versions with TLS 1.3, key_share, at most one
// share of each group this server knows and of the size its group needs,
// signature_algorithms, recorded for the server to choose from,
// supported_groups, quic_transport_parameters, and
// TLS_AES_128_GCM_SHA256 among the suites), and the PSK rules: pre_shared_key last, psk_dhe_ke offered, one
// identity and one 32-byte binder, no early_data without a PSK. Whether a
// group is acceptable at all is the server's decision, not the parser's.
// Errors: ProtocolViolation; out.failure then names illegal_parameter for a
// key share the rules above refuse (RFC 8446 §4.2.8), None otherwise.
[[nodiscard]] Error parse_client_hello(std::span<const uint8_t> body, ParsedClientHello& out);

// Whether a second ClientHello keeps everything of the first that RFC 8446
// §4.1.2 requires: the same fixed fields and the same extensions in the same
// order, except that key_share, early_data, cookie and pre_shared_key may
// change, appear or disappear.
bool same_client_hello_apart_from_retry(const ParsedClientHello& first, const ParsedClientHello& second);

// Whether a protocol_name_list contains `name` (byte for byte).
bool alpn_list_contains(std::span<const uint8_t> names, std::span<const uint8_t> name);

}  // namespace wirl::tls
