// AES-128 single-block encryption (FIPS 197), used for the QUIC header
// protection mask, and AES-128-GCM (NIST SP 800-38D) with a 12-byte nonce and a
// 16-byte tag, used for QUIC packet payloads and the Retry integrity tag. Part
// of the crypto layer: the only code that talks to libcrypto.
//
// Each object owns one library cipher context, allocated when its first key is
// set and reused for every later key and every block or packet, so the packet
// path never allocates. Objects are move-only; the context is freed (and the
// expanded key wiped by the library) on clear() or destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/error.h"

struct evp_cipher_ctx_st;

namespace wirl::tls {

inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Base for the two keyed AES objects: ownership of the library context.
class AesContext {
 public:
  AesContext() = default;
  ~AesContext() { clear(); }
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;
  AesContext(AesContext&& other) noexcept;
  AesContext& operator=(AesContext&& other) noexcept;

  bool has_key() const { return has_key_; }
  // Forgets the key and releases the context.
  void clear();

 protected:
  evp_cipher_ctx_st* context_ = nullptr;
  bool has_key_ = false;
};

// AES-128 in single-block (ECB) mode.
class Aes128Block : public AesContext {
 public:
  // Installs `key`, replacing any previous one. Errors: OutOfMemory (the
  // object then has no key).
  [[nodiscard]] Error set_key(std::span<const uint8_t, kAes128KeySize> key);

  // Encrypts one block; `in` and `out` may be the same bytes. Requires a key.
  // Errors: OutOfMemory for a library failure, ProtocolViolation without a key.
  [[nodiscard]] Error encrypt(std::span<const uint8_t, kAesBlockSize> in, std::span<uint8_t, kAesBlockSize> out);
};

// AES-128-GCM.
class Aes128Gcm : public AesContext {
 public:
  using AdditionalData = std::initializer_list<std::span<const uint8_t>>;

  // Installs `key`, replacing any previous one. Errors: OutOfMemory (the
  // object then has no key).
  [[nodiscard]] Error set_key(std::span<const uint8_t, kAes128KeySize> key);

  // Encrypts `data` in place under `nonce`, authenticating the concatenation
  // of `additional_data` too, and writes the tag to `tag`.
  // Errors: TooLarge for data over 2^31 bytes, ProtocolViolation without a
  // key, OutOfMemory for a library failure.
  [[nodiscard]] Error seal(std::span<const uint8_t, kGcmNonceSize> nonce, AdditionalData additional_data,
                           std::span<uint8_t> data, std::span<uint8_t, kGcmTagSize> tag);

  // Decrypts `data` in place and checks `tag`. On DecryptError (tag mismatch)
  // `data` holds the ciphertext again, so the caller may retry with another
  // key. Other errors as for seal().
  [[nodiscard]] Error open(std::span<const uint8_t, kGcmNonceSize> nonce, AdditionalData additional_data,
                           std::span<uint8_t> data, std::span<const uint8_t, kGcmTagSize> tag);
};

}  // namespace wirl::tls
