// Secret wiping and constant-time comparison on top of libcrypto.
#include "tls/crypto_memory.h"

#include <openssl/crypto.h>

namespace wirl::tls {

void wipe_secret(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The lengths are public (fixed-size MACs and tags); only the content is secret.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace wirl::tls
