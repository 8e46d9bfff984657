// The server's first flight (RFC 8446 §4.1.3, §4.3.1, §4.4.2, §4.4.3,
// §4.4.4): ServerHello, EncryptedExtensions, Certificate, CertificateVerify
// and Finished, as this library's server writes them and its client reads
// them. Readers parse in place; their spans point into the message body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "quic/connection_id.h"
#include "quic/transport_parameters.h"
#include "tls/certificate_chain.h"
#include "tls/crypto_hash.h"
#include "tls/handshake_framing.h"
#include "tls/key_share.h"
#include "tls/signature_scheme.h"

namespace wirl::tls {

struct ServerHelloFields {
  std::span<const uint8_t> random;  // 32 bytes
  uint16_t key_share_group = kGroupX25519;
  std::span<const uint8_t> key_share;  // the server's key_exchange value
  std::optional<uint16_t> selected_identity;
};

// A connection-ID transport parameter to append to the encoded local set.
struct ConnectionIdParameter {
  quic::TransportParameterId id{};
  const quic::ConnectionId* value = nullptr;
};

struct EncryptedExtensionsFields {
  // The encoded local transport parameters, sent followed by the
  // connection-ID parameters in the order given.
  std::span<const uint8_t> transport_parameters;
  std::span<const ConnectionIdParameter> connection_ids;
  std::span<const uint8_t> alpn;  // the selected protocol; none sent when empty
  bool early_data = false;
};

// Each writer appends one whole message through `w` (errors stick in `w`).
// ServerHello: supported_versions, key_share, then pre_shared_key when an
// identity was selected. The legacy_session_id_echo is empty: the server
// accepts no other ClientHello.
void write_server_hello(HandshakeWriter& w, const ServerHelloFields& fields);
// HelloRetryRequest (RFC 8446 §4.1.4): a ServerHello with the special random,
// supported_versions and a key_share naming `selected_group`; no cookie (the
// server keeps its state).
void write_hello_retry_request(HandshakeWriter& w, uint16_t selected_group);
// EncryptedExtensions: quic_transport_parameters, ALPN, early_data.
void write_encrypted_extensions(HandshakeWriter& w, const EncryptedExtensionsFields& fields);
// Certificate: empty request context, every chain entry with no extensions.
void write_certificate(HandshakeWriter& w, const CertificateChain& chain);
// CertificateVerify with `scheme` and its signature (DER for ECDSA).
void write_certificate_verify(HandshakeWriter& w, SignatureScheme scheme, std::span<const uint8_t> signature);
void write_finished(HandshakeWriter& w, const Digest& verify_data);

// The client reads these messages. A parser that refuses a message says which
// alert names the fault in `failure` (RFC 8446 §6.2): decode_error for what
// does not parse, illegal_parameter for a value the client did not offer or a
// known extension in the wrong message, unsupported_extension for an
// extension the client never asked for (RFC 8446 §4.2).

struct ParsedServerHello {
  // A HelloRetryRequest (the special random, RFC 8446 §4.1.3): then
  // key_share_group is the selected group (0 when the request has no
  // key_share) and `cookie` what to echo; key_share is empty.
  bool hello_retry_request = false;
  uint16_t key_share_group = 0;
  std::span<const uint8_t> key_share;  // key_share_size(key_share_group) bytes
  std::span<const uint8_t> cookie;
  std::optional<uint16_t> selected_identity;
  TlsAlert failure = TlsAlert::None;
};

// Checks the fixed fields (legacy version 0x0303, TLS_AES_128_GCM_SHA256, null
// compression, an empty legacy_session_id_echo as the client sent an empty
// session ID) and the extensions. A ServerHello: pre_shared_key of exactly 2
// bytes, supported_versions exactly TLS 1.3, key_share exactly one share of
// x25519 or secp256r1 of its group's size; both of the latter required;
// nothing else. A HelloRetryRequest: supported_versions exactly TLS 1.3
// (required), key_share naming x25519 or secp256r1, a non-empty cookie;
// key_share or cookie required (RFC 8446 §4.1.4: it must change something);
// nothing else. Whether the group is one the client may be asked for or
// answered with is the client's check. Errors: ProtocolViolation.
[[nodiscard]] Error parse_server_hello(std::span<const uint8_t> body, ParsedServerHello& out);

struct ParsedEncryptedExtensions {
  std::optional<std::span<const uint8_t>> alpn;  // the one selected name
  bool early_data = false;
  std::span<const uint8_t> transport_parameters;
  TlsAlert failure = TlsAlert::None;
};

// The extensions block must fill the body; ALPN must hold exactly one
// non-empty name, early_data and server_name must be empty, and
// quic_transport_parameters must be present (missing_extension). Only
// server_name, supported_groups, ALPN, early_data and
// quic_transport_parameters may appear. Errors: ProtocolViolation.
[[nodiscard]] Error parse_encrypted_extensions(std::span<const uint8_t> body, ParsedEncryptedExtensions& out);

// The cert_data of every entry, leaf first: at most kMaxCertificateEntries.
struct ParsedCertificate {
  static constexpr size_t kMaxCertificateEntries = 10;
  std::array<std::span<const uint8_t>, kMaxCertificateEntries> entries{};
  size_t count = 0;
  TlsAlert failure = TlsAlert::None;
  std::span<const std::span<const uint8_t>> chain() const { return {entries.data(), count}; }
};

// Errors: ProtocolViolation for a malformed message, an empty request
// context mismatch, an empty list (RFC 8446 §4.4.2.4: decode_error), an
// empty cert_data, or more entries than the client looks at
// (bad_certificate).
[[nodiscard]] Error parse_certificate(std::span<const uint8_t> body, ParsedCertificate& out);

// The scheme and the signature. Errors: ProtocolViolation when the message
// does not parse (decode_error, in `failure`) or the scheme may not sign a
// CertificateVerify or was not offered (illegal_parameter).
[[nodiscard]] Error parse_certificate_verify(std::span<const uint8_t> body, uint16_t& scheme,
                                             std::span<const uint8_t>& signature, TlsAlert& failure);

}  // namespace wirl::tls
