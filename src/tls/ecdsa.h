// ECDSA over P-256 (FIPS 186-4 §6) with DER-encoded signatures, for a
// 32-byte message hash. Signing draws its nonce from deterministic_scalar, so
// a key and a hash always give the same signature; no randomness is needed.
#pragma once

#include <span>

#include "common/error.h"
#include "tls/crypto_hash.h"
#include "tls/crypto_p256.h"
#include "tls/ecdsa_der.h"

namespace wirl::tls {

// Signs `message_hash` with the private scalar d (1 <= d < n): the nonce is
// k = deterministic_scalar(h = message_hash, x = d, z absent), r = x(k·G) mod n,
// s = k^-1 (e + r·d) mod n with e = message_hash mod n.
// Errors: IdentityElement when r or s is zero; OutOfMemory.
Result<EcdsaDerSignature> ecdsa_p256_sign(const P256Scalar& private_key, const Digest& message_hash);

// Verifies a DER signature of `message_hash` under `public_key`.
// Errors: InvalidEncoding for malformed DER (see decode_ecdsa_signature);
// SignatureVerificationFailed when r or s is outside [1, n-1] or the
// signature does not match; OutOfMemory.
[[nodiscard]] Error ecdsa_p256_verify(const P256Point& public_key, const Digest& message_hash,
                                      std::span<const uint8_t> der_signature);

}  // namespace wirl::tls
