// SHA-256 on libcrypto's EVP digest interface, and HMAC-SHA256 built on it.
#include "tls/crypto_hash.h"

#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "tls/crypto_memory.h"

namespace wirl::tls {
namespace {

constexpr size_t kSha256BlockSize = 64;

// Fetched once per process: an explicit fetch avoids the implicit name lookup
// that the library would otherwise repeat on every initialisation.
const EVP_MD* sha256_method() {
  static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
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
  // RFC 2104 on the digest fetched once: H((K ^ opad) || H((K ^ ipad) || m)).
  // The library's MAC interface fetches its digest again by name at every
  // initialisation, which cost about as much as the hashing itself for the
  // short messages of the key schedule.
  const EVP_MD* method = sha256_method();
  if (method == nullptr) return Error::OutOfMemory;
  uint8_t block[kSha256BlockSize] = {};
  if (key.size() > sizeof block) {
    Result<Digest> hashed = sha256(key);
    if (!hashed.ok()) return hashed.error();
    std::memcpy(block, hashed.value().data(), hashed.value().size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  Digest inner{};
  Digest out{};
  unsigned int length = 0;
  for (uint8_t& byte : block) byte ^= 0x36;
  bool ok = context != nullptr && EVP_DigestInit_ex(context, method, nullptr) == 1 &&
            EVP_DigestUpdate(context, block, sizeof block) == 1;
  for (std::span<const uint8_t> part : message_parts) {
    if (!ok) break;
    ok = EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(context, inner.data(), &length) == 1 && length == inner.size();
  for (uint8_t& byte : block) byte ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex(context, method, nullptr) == 1 && EVP_DigestUpdate(context, block, sizeof block) == 1 &&
       EVP_DigestUpdate(context, inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(context, out.data(), &length) == 1 && length == out.size();
  EVP_MD_CTX_free(context);
  wipe_secret(block);
  wipe_secret(inner);
  if (!ok) return Error::OutOfMemory;
  return out;
}

}  // namespace wirl::tls
