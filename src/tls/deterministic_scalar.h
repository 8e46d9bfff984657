// The deterministic P-256 scalar generator used both to turn a signing-key
// seed into a private key and to draw ECDSA nonces. It is the HMAC-SHA256
// DRBG of RFC 6979 §3.2 with an extra 32-byte slot z placed between the
// separator byte and the key x, and with h used unreduced; the same inputs
// always give the same scalar, which keeps keys and signatures reproducible.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/crypto_p256.h"

namespace wirl::tls {

// Candidates drawn before giving up. A candidate fails with probability about
// 2^-32, so the limit only bounds the loop; it is never reached in practice.
inline constexpr int kMaxScalarCandidates = 64;

// The first candidate t with 1 <= t < n for inputs h and x (32 bytes each)
// and optional z (null: 32 zero bytes).
// Errors: TooLarge when no candidate qualifies within kMaxScalarCandidates;
// OutOfMemory.
Result<P256Scalar> deterministic_scalar(std::span<const uint8_t, 32> h, std::span<const uint8_t, 32> x,
                                        const std::array<uint8_t, 32>* z);

}  // namespace wirl::tls
