// A server's CertificateVerify key held by libcrypto: RSA, ECDSA P-256 or
// P-384, or Ed25519, read once from PEM or DER, with one signing context
// prepared for each signature scheme the key can make (RFC 8446 §4.2.3).
// Part of the crypto layer: the only code that talks to libcrypto; callers
// see no library types.
//
// The key and its prepared contexts are never changed after load(): a
// signature starts from a copy of the prepared context, so one key can be
// shared by every connection of a server and a handshake never parses or
// sets up the key again.
//
// ECDSA nonces and RSA-PSS salts come from libcrypto's own generator (the
// raw P-256 key of signing_key.h signs deterministically instead).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/signature_scheme.h"

struct evp_pkey_st;
struct evp_md_ctx_st;

namespace wirl::tls {

enum class SigningKeyType : uint8_t { None, Rsa, EcdsaP256, EcdsaP384, Ed25519 };

// RFC 8446 leaves RSA sizes to policy; keys under 2048 bits are refused.
inline constexpr int kMinRsaKeyBits = 2048;
// The largest RSA key accepted, so a signature always fits the flight's
// fixed reserve: 16384 bits give 2048-byte signatures.
inline constexpr int kMaxRsaKeyBits = 16384;
inline constexpr size_t kMaxCryptoSignatureSize = kMaxRsaKeyBits / 8;

enum class KeyLoadStatus : uint8_t {
  Loaded,
  NotAKey,          // no private key in the bytes (also: an encrypted PEM key)
  UnsupportedType,  // a key of another type, curve or RSA variant
  RsaTooSmall,      // under kMinRsaKeyBits
  RsaTooLarge,      // over kMaxRsaKeyBits
  OutOfMemory,
};

class CryptoSigningKey {
 public:
  CryptoSigningKey() = default;
  ~CryptoSigningKey();
  CryptoSigningKey(const CryptoSigningKey&) = delete;
  CryptoSigningKey& operator=(const CryptoSigningKey&) = delete;
  CryptoSigningKey(CryptoSigningKey&& other) noexcept;
  CryptoSigningKey& operator=(CryptoSigningKey&& other) noexcept;

  // Reads a private key: PEM (a "PRIVATE KEY" PKCS #8 block, or a
  // traditional "RSA PRIVATE KEY" or "EC PRIVATE KEY" block, found among any
  // other blocks and text) when the bytes hold a "-----BEGIN" line, DER
  // (PKCS #8 or traditional, nothing after it) otherwise. Encrypted keys are
  // refused as NotAKey (no passphrase is ever asked for). Replaces any key
  // held; on failure none is held.
  [[nodiscard]] KeyLoadStatus load(std::span<const uint8_t> encoded);

  bool loaded() const { return key_ != nullptr; }
  SigningKeyType type() const { return type_; }

  // The schemes this key signs with, the server's preference first: the
  // RSA-PSS schemes from SHA-256 up, or the one scheme of an EC or Ed25519
  // key. Empty when no key is held.
  std::span<const SignatureScheme> schemes() const;

  // The most bytes sign() writes.
  size_t max_signature_size() const { return max_signature_size_; }

  // Whether the public key in the SubjectPublicKeyInfo of `certificate` (a
  // DER X.509 certificate) is this key's. Errors: UnsupportedCertificate
  // when the bytes are not a certificate or its key cannot be read;
  // LocalProtocol when no key is held; OutOfMemory.
  Result<bool> matches_certificate(std::span<const uint8_t> certificate) const;

  // Signs `message` with `scheme`, which must be one of schemes(), into
  // `out` (at least max_signature_size() bytes) and returns the signature's
  // size: DER ECDSA-Sig-Value for ECDSA, the raw signature for RSA-PSS
  // (salt as long as the hash, MGF1 with the same hash) and Ed25519.
  // Errors: LocalProtocol for another scheme, no key or a short `out`;
  // OutOfMemory, also for any failure inside the library.
  Result<size_t> sign(SignatureScheme scheme, std::span<const uint8_t> message, std::span<uint8_t> out) const;

  // Replaces this key with a copy of `other` sharing its key object.
  // Errors: OutOfMemory (this key is then empty).
  [[nodiscard]] Error copy_from(const CryptoSigningKey& other);

  void reset();

 private:
  static constexpr size_t kMaxSchemes = 3;

  [[nodiscard]] KeyLoadStatus prepare();

  evp_pkey_st* key_ = nullptr;
  SigningKeyType type_ = SigningKeyType::None;
  size_t max_signature_size_ = 0;
  // One prepared context per entry of schemes(), in the same order.
  std::array<evp_md_ctx_st*, kMaxSchemes> prepared_{};
};

}  // namespace wirl::tls
