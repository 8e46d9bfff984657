// X25519 on libcrypto's raw-key EVP_PKEY interface.
#include "tls/crypto_x25519.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

// A key object from both halves. Built from the private key alone, the
// library computes the public key (a full scalar multiplication, as costly
// as the exchange itself); given both, it takes them as they are.
KeyPointer key_pair_object(std::span<const uint8_t, kX25519KeySize> private_key,
                           std::span<const uint8_t, kX25519KeySize> public_key) {
  KeyContextPointer context(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (context == nullptr || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  // The library copies the values and only reads them through these pointers.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(private_key.data()),
                                        private_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(public_key.data()),
                                        public_key.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) return nullptr;
  return KeyPointer(key);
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
                                       std::span<const uint8_t, kX25519KeySize> public_key,
                                       std::span<const uint8_t, kX25519KeySize> peer_public_key) {
  KeyPointer key = key_pair_object(private_key, public_key);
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
