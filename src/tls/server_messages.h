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
#include "tls/signature_scheme.h"

namespace wirl::tls {

struct ServerHelloFields {
  std::span<const uint8_t> random;     // 32 bytes
  std::span<const uint8_t> key_share;  // the 32-byte X25519 public key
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
// EncryptedExtensions: quic_transport_parameters, ALPN, early_data.
void write_encrypted_extensions(HandshakeWriter& w, const EncryptedExtensionsFields& fields);
// Certificate: empty request context, every chain entry with no extensions.
void write_certificate(HandshakeWriter& w, const CertificateChain& chain);
// CertificateVerify with `scheme` and its signature (DER for ECDSA).
void write_certificate_verify(HandshakeWriter& w, SignatureScheme scheme, std::span<const uint8_t> signature);
void write_finished(HandshakeWriter& w, const Digest& verify_data);

struct ParsedServerHello {
  std::span<const uint8_t> key_share;  // 32 bytes
  std::optional<uint16_t> selected_identity;
};

// Checks the fixed fields (legacy version 0x0303, TLS_AES_128_GCM_SHA256, null
// compression; the session ID echo is skipped whatever its length) and the
// extensions: pre_shared_key of exactly 2 bytes, supported_versions exactly
// TLS 1.3, key_share exactly one 32-byte x25519 share (so a
// HelloRetryRequest, which carries only a group, is refused); both of the
// latter required. Errors: ProtocolViolation.
[[nodiscard]] Error parse_server_hello(std::span<const uint8_t> body, ParsedServerHello& out);

struct ParsedEncryptedExtensions {
  std::optional<std::span<const uint8_t>> alpn;  // the one selected name
  bool early_data = false;
  std::span<const uint8_t> transport_parameters;
};

// The extensions block must fill the body; ALPN must hold exactly one
// non-empty name, early_data must be empty, and quic_transport_parameters
// must be present. Errors: ProtocolViolation.
[[nodiscard]] Error parse_encrypted_extensions(std::span<const uint8_t> body, ParsedEncryptedExtensions& out);

// The leaf (the first entry's cert_data), or nullopt for an empty list. Later
// entries are not examined. Errors: ProtocolViolation.
[[nodiscard]] Error parse_certificate(std::span<const uint8_t> body, std::optional<std::span<const uint8_t>>& leaf);

// The DER signature; the algorithm must be ecdsa_secp256r1_sha256.
// Errors: ProtocolViolation.
[[nodiscard]] Error parse_certificate_verify(std::span<const uint8_t> body, std::span<const uint8_t>& signature);

}  // namespace wirl::tls
