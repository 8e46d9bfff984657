// The server's CertificateVerify signature (RFC 8446 §4.4.3) with
// ecdsa_secp256r1_sha256, the only signature scheme: signing on the server,
// verification on the client against the leaf public key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/crypto_hash.h"
#include "tls/ecdsa_der.h"
#include "tls/signing_key.h"

namespace wirl::tls {

// 64 spaces, the server context string, a zero byte and the transcript hash.
inline constexpr size_t kCertificateVerifyContentSize = 130;

// The signed content for `transcript_hash` (the hash through Certificate).
std::array<uint8_t, kCertificateVerifyContentSize> certificate_verify_content(const Digest& transcript_hash);

// The DER signature (at most 72 bytes) over SHA-256 of the content. The same
// key and transcript always give the same bytes.
// Errors: those of ecdsa_p256_sign.
Result<EcdsaDerSignature> sign_certificate_verify(const SigningKey& key, const Digest& transcript_hash);

// Errors: InvalidEncoding for malformed DER; SignatureVerificationFailed;
// OutOfMemory.
[[nodiscard]] Error verify_certificate_verify(const P256Point& leaf_public_key, const Digest& transcript_hash,
                                              std::span<const uint8_t> der_signature);

}  // namespace wirl::tls
