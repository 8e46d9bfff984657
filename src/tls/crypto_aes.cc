// AES-128 block and AES-128-GCM contexts on libcrypto's EVP cipher interface.
#include "tls/crypto_aes.h"

#include <openssl/evp.h>

#include <climits>
#include <utility>

namespace wirl::tls {
namespace {

const EVP_CIPHER* aes_128_ecb() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

const EVP_CIPHER* aes_128_gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

// Allocates `context` if needed and (re)keys it for `cipher` in the encrypt
// direction. An existing context keeps its allocation: only the key changes.
bool install_key(EVP_CIPHER_CTX*& context, const EVP_CIPHER* cipher, const uint8_t* key) {
  if (cipher == nullptr) return false;
  if (context == nullptr) {
    context = EVP_CIPHER_CTX_new();
    if (context == nullptr) return false;
    if (EVP_EncryptInit_ex(context, cipher, nullptr, nullptr, nullptr) != 1) return false;
  }
  return EVP_EncryptInit_ex(context, nullptr, nullptr, key, nullptr) == 1;
}

// Feeds the associated data of one GCM operation (output pointer null).
bool add_associated_data(EVP_CIPHER_CTX* context, Aes128Gcm::AdditionalData parts) {
  for (std::span<const uint8_t> part : parts) {
    if (part.empty()) continue;
    if (part.size() > INT_MAX) return false;
    int length = 0;
    if (EVP_CipherUpdate(context, nullptr, &length, part.data(), static_cast<int>(part.size())) != 1) return false;
  }
  return true;
}

// Runs the counter-mode keystream over `data` in place (same for both directions).
bool apply_keystream(EVP_CIPHER_CTX* context, std::span<uint8_t> data) {
  if (data.empty()) return true;
  int length = 0;
  return EVP_CipherUpdate(context, data.data(), &length, data.data(), static_cast<int>(data.size())) == 1 &&
         static_cast<size_t>(length) == data.size();
}

}  // namespace

AesContext::AesContext(AesContext&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), has_key_(std::exchange(other.has_key_, false)) {}

AesContext& AesContext::operator=(AesContext&& other) noexcept {
  if (this != &other) {
    clear();
    context_ = std::exchange(other.context_, nullptr);
    has_key_ = std::exchange(other.has_key_, false);
  }
  return *this;
}

void AesContext::clear() {
  // Freeing the context makes the library wipe the expanded key.
  EVP_CIPHER_CTX_free(context_);
  context_ = nullptr;
  has_key_ = false;
}

Error Aes128Block::set_key(std::span<const uint8_t, kAes128KeySize> key) {
  has_key_ = false;
  if (!install_key(context_, aes_128_ecb(), key.data()) || EVP_CIPHER_CTX_set_padding(context_, 0) != 1) {
    clear();
    return Error::OutOfMemory;
  }
  has_key_ = true;
  return Error::None;
}

Error Aes128Block::encrypt(std::span<const uint8_t, kAesBlockSize> in, std::span<uint8_t, kAesBlockSize> out) {
  if (!has_key_) return Error::ProtocolViolation;
  // ECB without padding emits each whole block at once and keeps no state
  // between calls, so the context needs no re-initialisation per block.
  int length = 0;
  if (EVP_EncryptUpdate(context_, out.data(), &length, in.data(), static_cast<int>(in.size())) != 1 ||
      length != static_cast<int>(kAesBlockSize)) {
    return Error::OutOfMemory;
  }
  return Error::None;
}

Error Aes128Gcm::set_key(std::span<const uint8_t, kAes128KeySize> key) {
  has_key_ = false;
  // The default GCM nonce length is the 12 bytes used here.
  if (!install_key(context_, aes_128_gcm(), key.data())) {
    clear();
    return Error::OutOfMemory;
  }
  has_key_ = true;
  return Error::None;
}

Error Aes128Gcm::seal(std::span<const uint8_t, kGcmNonceSize> nonce, AdditionalData additional_data,
                      std::span<uint8_t> data, std::span<uint8_t, kGcmTagSize> tag) {
  if (!has_key_) return Error::ProtocolViolation;
  if (data.size() > INT_MAX) return Error::TooLarge;
  uint8_t no_output[kAesBlockSize];  // GCM's final step emits nothing
  int length = 0;
  bool ok = EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            add_associated_data(context_, additional_data) && apply_keystream(context_, data) &&
            EVP_EncryptFinal_ex(context_, no_output, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  return ok ? Error::None : Error::OutOfMemory;
}

Error Aes128Gcm::open(std::span<const uint8_t, kGcmNonceSize> nonce, AdditionalData additional_data,
                      std::span<uint8_t> data, std::span<const uint8_t, kGcmTagSize> tag) {
  if (!has_key_) return Error::ProtocolViolation;
  if (data.size() > INT_MAX) return Error::TooLarge;
  // The library takes the expected tag through a non-const pointer but only reads it.
  void* expected_tag = const_cast<uint8_t*>(tag.data());
  bool ok = EVP_DecryptInit_ex(context_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            add_associated_data(context_, additional_data) && apply_keystream(context_, data) &&
            EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), expected_tag) == 1;
  if (!ok) return Error::OutOfMemory;
  uint8_t no_output[kAesBlockSize];  // GCM's final step emits nothing
  int length = 0;
  if (EVP_DecryptFinal_ex(context_, no_output, &length) == 1) return Error::None;
  // Tag mismatch. The library has already decrypted in place; counter mode is
  // its own inverse, so running the same keystream again restores the
  // ciphertext for a retry under another key (RFC 9001 §6.3 trial decryption).
  bool restored = EVP_DecryptInit_ex(context_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                  apply_keystream(context_, data);
  return restored ? Error::DecryptError : Error::OutOfMemory;
}

}  // namespace wirl::tls
