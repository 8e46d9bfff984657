// Signing keys from seeds and from scalars.
#include "tls/signing_key.h"

#include <algorithm>

#include "tls/deterministic_scalar.h"

namespace wirl::tls {
namespace {

// Fixed inputs that separate key derivation from nonce generation, which
// always has a message hash in h and the key in x.
constexpr std::array<uint8_t, 32> kSeedKeyHash{};
constexpr std::array<uint8_t, 32> kSeedKeyX = [] {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(0x01);
  return bytes;
}();

}  // namespace

Result<SigningKey> signing_key_from_seed(std::span<const uint8_t, kSigningKeySeedSize> seed) {
  std::array<uint8_t, 32> z{};
  std::copy(seed.begin(), seed.end(), z.begin());
  Result<P256Scalar> scalar = deterministic_scalar(kSeedKeyHash, kSeedKeyX, &z);
  if (!scalar.ok()) return scalar.error();
  return signing_key_from_scalar(scalar.value());
}

Result<SigningKey> signing_key_from_scalar(std::span<const uint8_t, kP256ScalarSize> scalar) {
  if (!p256_scalar_is_valid(scalar)) return Error::InvalidEncoding;
  SigningKey key;
  std::copy(scalar.begin(), scalar.end(), key.private_scalar.begin());
  Result<P256Point> public_key = p256_multiply_base(key.private_scalar);
  if (!public_key.ok()) return public_key.error();
  key.public_key = public_key.value();
  return key;
}

}  // namespace wirl::tls
