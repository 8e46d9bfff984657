// The ephemeral key exchange of a TLS 1.3 handshake (RFC 8446 §4.2.8,
// §7.4): the groups this library offers and accepts, x25519 and secp256r1,
// one side's key pair for a group, and the shared secret with the peer's
// share. Built on the crypto layer's X25519 and P-256 arithmetic.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/crypto_p256.h"
#include "tls/crypto_x25519.h"
#include "tls/handshake_framing.h"
#include "tls/key_schedule.h"

namespace wirl::tls {

// The groups (code points in handshake_framing.h), in this library's order
// of preference.
inline constexpr std::array<uint16_t, 2> kKeyExchangeGroups = {kGroupX25519, kGroupSecp256r1};

// Whether `group` is one of kKeyExchangeGroups.
bool is_key_exchange_group(uint16_t group);

// The groups one side of a handshake uses, in its order of preference.
struct KeyExchangeGroups {
  std::array<uint16_t, kKeyExchangeGroups.size()> groups{};
  size_t count = 0;
  std::span<const uint16_t> view() const { return {groups.data(), count}; }
  bool contains(uint16_t group) const { return std::ranges::find(view(), group) != view().end(); }
};

// The configured groups, or every group when `requested` is empty.
// Errors: LocalProtocol for a group this library does not implement or one
// named twice.
[[nodiscard]] Error configure_key_exchange_groups(std::span<const uint16_t> requested, KeyExchangeGroups& out);

// The size of a key_exchange value for `group`: 32 for x25519, 65 for a
// secp256r1 point in its uncompressed form (RFC 8446 §4.2.8.2); 0 for any
// other group.
size_t key_share_size(uint16_t group);

// One side's ephemeral key pair.
class KeyShareKey {
 public:
  // Makes the key pair for `group` from a 32-byte secret seed: x25519 uses
  // the seed as its private key; secp256r1 draws its scalar from the seed
  // (deterministic_scalar under a label of its own), so one seed yields
  // unrelated keys for both groups. Errors: LocalProtocol for a group not in
  // kKeyExchangeGroups; OutOfMemory.
  [[nodiscard]] Error generate(uint16_t group, std::span<const uint8_t, 32> seed);

  uint16_t group() const { return group_; }
  // The key_exchange value to send; empty before generate().
  std::span<const uint8_t> public_key() const { return {public_key_.data(), public_size_}; }

  // The shared secret with the peer's key_exchange value: the X25519 output,
  // or the X coordinate of the P-256 product (RFC 8446 §7.4.1, §7.4.2).
  // Errors: InvalidEncoding for a share of the wrong size or, for secp256r1,
  // not an uncompressed point on the curve; IdentityElement for an X25519
  // share of low order; LocalProtocol before generate(); OutOfMemory.
  Result<Secret> shared_secret(std::span<const uint8_t> peer_share) const;

  // Clears the private key (after the shared secret is derived).
  void wipe();

 private:
  uint16_t group_ = 0;
  std::array<uint8_t, 32> private_key_{};
  std::array<uint8_t, kP256UncompressedPointSize> public_key_{};
  size_t public_size_ = 0;
};

}  // namespace wirl::tls
