// Arithmetic on the NIST P-256 curve (SEC 2 secp256r1): SEC 1 point encoding
// and decoding, base-point and double-base scalar multiplication, and integers
// modulo the group order n. Part of the crypto layer: the only code that talks
// to libcrypto. ECDSA and key derivation are built on these operations.
//
// Values cross this interface as fixed-size byte arrays, never library types:
// a scalar is 32 big-endian bytes, and a point is its 65-byte uncompressed
// SEC 1 encoding (0x04, X, Y) of a valid affine point, never the identity.
// Every operation may fail with OutOfMemory when the library cannot allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace wirl::tls {

inline constexpr size_t kP256ScalarSize = 32;
inline constexpr size_t kP256CompressedPointSize = 33;
inline constexpr size_t kP256UncompressedPointSize = 65;

using P256Scalar = std::array<uint8_t, kP256ScalarSize>;
using P256Point = std::array<uint8_t, kP256UncompressedPointSize>;

// The group order n, big-endian.
extern const P256Scalar kP256Order;

// True when 1 <= scalar < n. The time taken does not depend on the value.
bool p256_scalar_is_valid(std::span<const uint8_t, kP256ScalarSize> scalar);

// Decodes a SEC 1 point: 65 bytes uncompressed (0x04, X, Y) or 33 bytes
// compressed (0x02 or 0x03 for an even or odd Y, then X).
// Errors: IdentityElement for the one-byte identity encoding 0x00;
// NotSquare for a compressed X with no point on the curve; InvalidEncoding
// for any other length or prefix, a coordinate not below p, or an
// uncompressed point off the curve.
Result<P256Point> p256_decode_point(std::span<const uint8_t> encoded);

// The 33-byte compressed SEC 1 encoding of `point`.
std::array<uint8_t, kP256CompressedPointSize> p256_compress_point(const P256Point& point);

// The X coordinate of `point`, big-endian.
std::span<const uint8_t, 32> p256_point_x(const P256Point& point);

// value mod n, for any 32-byte big-endian value.
Result<P256Scalar> p256_scalar_reduce(std::span<const uint8_t, kP256ScalarSize> value);
// (a + b) mod n and (a · b) mod n.
Result<P256Scalar> p256_scalar_add(const P256Scalar& a, const P256Scalar& b);
Result<P256Scalar> p256_scalar_multiply(const P256Scalar& a, const P256Scalar& b);
// a^-1 mod n, in time independent of a (it may be a secret nonce).
// Errors: IdentityElement when a ≡ 0 (mod n).
Result<P256Scalar> p256_scalar_invert(const P256Scalar& a);
// The same for a public value (a signature's s): faster, in time that
// depends on a.
Result<P256Scalar> p256_scalar_invert_public(const P256Scalar& a);

// k·G, in time independent of k (it may be a secret key or nonce).
// Errors: IdentityElement when k ≡ 0 (mod n).
Result<P256Point> p256_multiply_base(const P256Scalar& k);

// k·Q for a secret k and a decoded point Q (ECDH, RFC 8446 §7.4.2), in time
// independent of k. Errors: IdentityElement when k ≡ 0 (mod n).
Result<P256Point> p256_multiply(const P256Scalar& k, const P256Point& q);

// u1·G + u2·Q, for public scalars (signature verification).
// Errors: IdentityElement when the sum is the identity.
Result<P256Point> p256_multiply_double(const P256Scalar& u1, const P256Scalar& u2, const P256Point& q);

}  // namespace wirl::tls
