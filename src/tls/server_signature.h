// The server's CertificateVerify (RFC 8446 §4.4.3): which signature scheme
// it signs with, chosen against the client's signature_algorithms (RFC 8446
// §4.2.3), and the message itself, signed with the server credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "tls/credentials.h"
#include "tls/crypto_hash.h"
#include "tls/handshake_framing.h"
#include "tls/signature_scheme.h"

namespace wirl::tls {

// The first scheme of `ours` (the server's preference order) that `offered`
// (the client's list of 2-byte code points, as the ClientHello carries it)
// contains; nullopt when they share none. The client's order does not
// matter: the server picks among what the client can verify.
std::optional<SignatureScheme> choose_signature_scheme(std::span<const SignatureScheme> ours,
                                                       std::span<const uint8_t> offered);

// Appends a CertificateVerify with `scheme` (one of
// credentials.signature_schemes()) and its signature over the content for
// `transcript_hash` (the hash through Certificate). Signing errors are
// returned (nothing is appended): IdentityElement for a raw-key signature
// with r or s zero, LocalProtocol for a scheme the credentials do not sign
// with, OutOfMemory; write errors stick in `w`.
[[nodiscard]] Error write_signed_certificate_verify(HandshakeWriter& w, const ServerCredentials& credentials,
                                                    SignatureScheme scheme, const Digest& transcript_hash);

}  // namespace wirl::tls
