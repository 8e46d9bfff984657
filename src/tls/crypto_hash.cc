// SHA-256 and HMAC-SHA256 on libcrypto's EVP digest and MAC interfaces.
#include "tls/crypto_hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <utility>

namespace wirl::tls {
namespace {

// Fetched once per process: an explicit fetch avoids the implicit name lookup
// that the library would otherwise repeat on every initialisation.
const EVP_MD* sha256_method() {
  static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

EVP_MAC* hmac_method() {
  static EVP_MAC* method = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return method;
}

}  // namespace

Sha256::~Sha256() { reset(); }

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    reset();
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Sha256::reset() {
  EVP_MD_CTX_free(context_);
  context_ = nullptr;
}

Error Sha256::start() {
  if (context_ != nullptr) return Error::None;
  const EVP_MD* method = sha256_method();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (method == nullptr || context == nullptr || EVP_DigestInit_ex(context, method, nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return Error::OutOfMemory;
  }
  context_ = context;
  return Error::None;
}

Error Sha256::update(std::span<const uint8_t> bytes) {
  if (Error error = start(); error != Error::None) return error;
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) return Error::OutOfMemory;
  return Error::None;
}

Result<Digest> Sha256::digest() const {
  if (context_ == nullptr) return sha256({});
  // Finishing consumes a context, so finish a copy and keep the original running.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Digest out{};
  unsigned int length = 0;
  bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, context_) == 1 &&
            EVP_DigestFinal_ex(copy, out.data(), &length) == 1 && length == out.size();
  EVP_MD_CTX_free(copy);
  if (!ok) return Error::OutOfMemory;
  return out;
}

Error Sha256::copy_from(const Sha256& other) {
  if (this == &other) return Error::None;
  if (other.context_ == nullptr) {
    reset();
    return Error::None;
  }
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, other.context_) != 1) {
    EVP_MD_CTX_free(copy);
    return Error::OutOfMemory;
  }
  reset();
  context_ = copy;
  return Error::None;
}

Result<Digest> sha256(std::span<const uint8_t> bytes) {
  const EVP_MD* method = sha256_method();
  Digest out{};
  unsigned int length = 0;
  if (method == nullptr || EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, method, nullptr) != 1 ||
      length != out.size()) {
    return Error::OutOfMemory;
  }
  return out;
}

Result<Digest> hmac_sha256(std::span<const uint8_t> key,
                           std::initializer_list<std::span<const uint8_t>> message_parts) {
  EVP_MAC* method = hmac_method();
  if (method == nullptr) return Error::OutOfMemory;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(method);
  if (context == nullptr) return Error::OutOfMemory;

  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key pointer means "keep the previous key" to the library, so an
  // empty key is passed as a valid pointer with length zero.
  static const uint8_t kNoKey = 0;
  const uint8_t* key_bytes = key.empty() ? &kNoKey : key.data();
  bool ok = EVP_MAC_init(context, key_bytes, key.size(), params) == 1;
  for (std::span<const uint8_t> part : message_parts) {
    if (!ok) break;
    ok = EVP_MAC_update(context, part.data(), part.size()) == 1;
  }
  Digest out{};
  size_t length = 0;
  ok = ok && EVP_MAC_final(context, out.data(), &length, out.size()) == 1 && length == out.size();
  EVP_MAC_CTX_free(context);
  if (!ok) return Error::OutOfMemory;
  return out;
}

}  // namespace wirl::tls
