// X25519 on libcrypto's raw-key EVP_PKEY interface.
#include "tls/crypto_x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "tls/crypto_memory.h"

namespace wirl::tls {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using KeyContextPointer = std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter>;

KeyPointer private_key_object(std::span<const uint8_t, kX25519KeySize> private_key) {
  return KeyPointer(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
}

}  // namespace

Result<X25519Key> x25519_public_key(std::span<const uint8_t, kX25519KeySize> private_key) {
  KeyPointer key = private_key_object(private_key);
  X25519Key out{};
  size_t length = out.size();
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    return Error::OutOfMemory;
  }
  return out;
}

Result<X25519Key> x25519_shared_secret(std::span<const uint8_t, kX25519KeySize> private_key,
                                       std::span<const uint8_t, kX25519KeySize> peer_public_key) {
  KeyPointer key = private_key_object(private_key);
  KeyPointer peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (key == nullptr || peer == nullptr) return Error::OutOfMemory;
  KeyContextPointer context(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (context == nullptr || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 0) != 1) {
    return Error::OutOfMemory;
  }
  X25519Key out{};
  size_t length = out.size();
  // The library refuses to return an all-zero result, which is the only way
  // this step fails once the contexts exist.
  if (EVP_PKEY_derive(context.get(), out.data(), &length) != 1 || length != out.size()) {
    return Error::IdentityElement;
  }
  static constexpr X25519Key kAllZero{};
  if (constant_time_equal(out, kAllZero)) return Error::IdentityElement;
  return out;
}

}  // namespace wirl::tls
