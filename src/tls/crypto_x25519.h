// X25519 Diffie-Hellman (RFC 7748) for the TLS key exchange. Part of the
// crypto layer: the only code that talks to libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace wirl::tls {

inline constexpr size_t kX25519KeySize = 32;
using X25519Key = std::array<uint8_t, kX25519KeySize>;

// The public key X25519(private_key, 9). The private key is used as given;
// the scalar multiplication applies the RFC 7748 §5 clamping itself.
// Errors: OutOfMemory.
Result<X25519Key> x25519_public_key(std::span<const uint8_t, kX25519KeySize> private_key);

// The shared secret X25519(private_key, peer_public_key). `public_key` must
// be x25519_public_key(private_key): given the pair, the library does not
// derive the public key again (a second scalar multiplication).
// Errors: IdentityElement when the result is all zero (the peer sent a
// low-order point, RFC 7748 §6.1, RFC 8446 §7.4.2); OutOfMemory.
Result<X25519Key> x25519_shared_secret(std::span<const uint8_t, kX25519KeySize> private_key,
                                       std::span<const uint8_t, kX25519KeySize> public_key,
                                       std::span<const uint8_t, kX25519KeySize> peer_public_key);

}  // namespace wirl::tls
