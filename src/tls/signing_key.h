// The server's P-256 signing key: its secret scalar d and public point d·G,
// made either from a 32-byte seed (reproducibly) or from the scalar itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/crypto_p256.h"

namespace wirl::tls {

inline constexpr size_t kSigningKeySeedSize = 32;

struct SigningKey {
  P256Scalar private_scalar{};  // d, big-endian, 1 <= d < n
  P256Point public_key{};       // d·G, uncompressed
};

// d = deterministic_scalar(h = 32 zero bytes, x = 32 bytes of 0x01, z = seed):
// the same seed always yields the same key, so a certificate issued for it
// stays valid. Errors: those of deterministic_scalar.
Result<SigningKey> signing_key_from_seed(std::span<const uint8_t, kSigningKeySeedSize> seed);

// The key with d given as 32 big-endian bytes.
// Errors: InvalidEncoding when d is zero or not below n; OutOfMemory.
Result<SigningKey> signing_key_from_scalar(std::span<const uint8_t, kP256ScalarSize> scalar);

}  // namespace wirl::tls
