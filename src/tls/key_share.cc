// Key pairs and shared secrets for the two key-exchange groups.
#include "tls/key_share.h"

#include <algorithm>

#include "tls/crypto_hash.h"
#include "tls/crypto_memory.h"
#include "tls/deterministic_scalar.h"

namespace wirl::tls {
namespace {

// SHA-256("wirl secp256r1 key share"): the fixed first input that sets a
// P-256 key-share scalar apart from anything else drawn from the same seed.
constexpr std::array<uint8_t, 32> kP256ShareLabel = {
    0x26, 0x0f, 0x91, 0xf1, 0xb4, 0x05, 0xc3, 0x5e, 0x0b, 0x59, 0x05, 0xe3, 0x8f, 0x92, 0x0f, 0xa4,
    0x3b, 0x40, 0xce, 0x8c, 0x36, 0xfe, 0xc3, 0x35, 0x03, 0x33, 0xb3, 0x5e, 0x5a, 0xc1, 0x8b, 0x63};

}  // namespace

bool is_key_exchange_group(uint16_t group) {
  return std::ranges::find(kKeyExchangeGroups, group) != kKeyExchangeGroups.end();
}

// Entries are checked and copied in one pass, each against those before it: for {0x001d, 0x001d}
// the second is found in first(1) and refused. `count` is set last, so a freshly made `out` still
// has an empty view() after an error.
Error configure_key_exchange_groups(std::span<const uint16_t> requested, KeyExchangeGroups& out) {
  std::span<const uint16_t> groups = requested.empty() ? std::span<const uint16_t>(kKeyExchangeGroups) : requested;
  // Has to come before the loop, which indexes `out.groups` with no further bound.
  if (groups.size() > out.groups.size()) return Error::LocalProtocol;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!is_key_exchange_group(groups[i]) || std::ranges::find(groups.first(i), groups[i]) != groups.first(i).end())
      return Error::LocalProtocol;
    out.groups[i] = groups[i];
  }
  out.count = groups.size();
  return Error::None;
}

size_t key_share_size(uint16_t group) {
  switch (group) {
    case kGroupX25519: return kX25519KeySize;
    case kGroupSecp256r1: return kP256UncompressedPointSize;
    default: return 0;
  }
}

// Each branch writes its members only after its last step that can fail, and `group_` follows at
// the end, so a failed call leaves the object as it was.
Error KeyShareKey::generate(uint16_t group, std::span<const uint8_t, 32> seed) {
  if (group == kGroupX25519) {
    Result<X25519Key> public_key = x25519_public_key(seed);
    if (!public_key.ok()) return public_key.error();
    std::copy(seed.begin(), seed.end(), private_key_.begin());
    std::copy(public_key.value().begin(), public_key.value().end(), public_key_.begin());
    // `public_key_` has room for the longer P-256 point; this size limits public_key() to the 32
    // bytes in use.
    public_size_ = kX25519KeySize;
  } else if (group == kGroupSecp256r1) {
    Result<P256Scalar> scalar = deterministic_scalar(kP256ShareLabel, seed, nullptr);
    // No peer input is involved in making a key pair, so every cause other than allocation is
    // reported as a local error.
    if (!scalar.ok()) return scalar.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::LocalProtocol;
    Result<P256Point> public_key = p256_multiply_base(scalar.value());
    if (!public_key.ok()) return public_key.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::LocalProtocol;
    private_key_ = scalar.value();
    // The scalar now lives in `private_key_`; without this a second copy would stay behind in the
    // local result.
    wipe_secret(scalar.value());
    public_key_ = public_key.value();
    public_size_ = kP256UncompressedPointSize;
  } else {
    return Error::LocalProtocol;
  }
  group_ = group;
  return Error::None;
}

// Returns the raw 32-byte exchange result without hashing it; derive_handshake_secrets() takes
// such a value and does the extraction.
Result<Secret> KeyShareKey::shared_secret(std::span<const uint8_t> peer_share) const {
  Secret out{};
  if (group_ == kGroupX25519) {
    if (peer_share.size() != kX25519KeySize) return Error::InvalidEncoding;
    Result<X25519Key> shared =
        x25519_shared_secret(private_key_, std::span<const uint8_t, kX25519KeySize>(public_key_.data(), kX25519KeySize),
                             peer_share.first<kX25519KeySize>());
    if (!shared.ok()) return shared.error();
    std::copy(shared.value().begin(), shared.value().end(), out.begin());
    return out;
  }
  // `group_` is 0 until generate() first succeeds, so an object without a key pair ends here.
  if (group_ != kGroupSecp256r1) return Error::LocalProtocol;
  // RFC 8446 §4.2.8.2: only the uncompressed form is allowed, and the point
  // must be on the curve (P-256 has cofactor 1: every such point other than
  // the identity, which has no uncompressed encoding, is in the group).
  if (peer_share.size() != kP256UncompressedPointSize || peer_share[0] != 0x04) return Error::InvalidEncoding;
  Result<P256Point> peer = p256_decode_point(peer_share);
  // A share that does not decode is the peer's error, while running out of memory is kept apart as
  // a local one.
  if (!peer.ok()) return peer.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidEncoding;
  Result<P256Point> product = p256_multiply(private_key_, peer.value());
  if (!product.ok()) return product.error();
  std::span<const uint8_t, 32> x = p256_point_x(product.value());
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

// Derive the shared secret first: the private key is gone afterwards, while the group and public
// share remain readable.
void KeyShareKey::wipe() { wipe_secret(private_key_); }

}  // namespace wirl::tls
