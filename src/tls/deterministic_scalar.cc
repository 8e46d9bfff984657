// The RFC 6979-style HMAC-SHA256 scalar generator with the extra z slot.
#include "tls/deterministic_scalar.h"

#include <algorithm>

#include "tls/crypto_hash.h"
#include "tls/crypto_memory.h"

namespace wirl::tls {
namespace {

// The seeding message M = V | separator | Z | x | h.
constexpr size_t kSeparatorAt = 32;
constexpr size_t kZAt = 33;
constexpr size_t kXAt = 65;
constexpr size_t kHAt = 97;
constexpr size_t kSeedMessageSize = 129;

// out = HMAC(key, parts...), keeping the first error.
bool hmac_into(Digest& out, const Digest& key, std::initializer_list<std::span<const uint8_t>> parts) {
  Result<Digest> mac = hmac_sha256(key, parts);
  if (!mac.ok()) return false;
  out = mac.value();
  return true;
}

}  // namespace

Result<P256Scalar> deterministic_scalar(std::span<const uint8_t, 32> h, std::span<const uint8_t, 32> x,
                                        const std::array<uint8_t, 32>* z) {
  Digest v;
  Digest k{};
  v.fill(0x01);
  std::array<uint8_t, kSeedMessageSize> message{};
  std::copy(v.begin(), v.end(), message.begin());
  message[kSeparatorAt] = 0x00;
  if (z != nullptr) std::copy(z->begin(), z->end(), message.begin() + kZAt);
  std::copy(x.begin(), x.end(), message.begin() + kXAt);
  std::copy(h.begin(), h.end(), message.begin() + kHAt);

  bool ok = true;
  // RFC 6979 §3.2 steps d-g: seed K and V twice, with separators 0x00 and 0x01.
  for (uint8_t separator : {uint8_t{0x00}, uint8_t{0x01}}) {
    message[kSeparatorAt] = separator;
    ok = ok && hmac_into(k, k, {message}) && hmac_into(v, k, {v});
    std::copy(v.begin(), v.end(), message.begin());
  }
  wipe_secret(message);

  // Step h: draw candidates until one lies in [1, n-1].
  static constexpr uint8_t kZero = 0x00;
  for (int round = 0; ok && round < kMaxScalarCandidates; ++round) {
    ok = hmac_into(v, k, {v});
    if (ok && p256_scalar_is_valid(v)) {
      wipe_secret(k);
      return v;
    }
    ok = ok && hmac_into(k, k, {v, {&kZero, 1}}) && hmac_into(v, k, {v});
  }
  wipe_secret(k);
  wipe_secret(v);
  return ok ? Error::TooLarge : Error::OutOfMemory;
}

}  // namespace wirl::tls
