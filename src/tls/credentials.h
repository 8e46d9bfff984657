// Turning the caller's TlsCredentials dictionary into the server's signing
// key, certificate chain and leaf public key, with every check and message
// the Python surface reports; and generating a default key, with its raw
// public key in place of a certificate, when a server is given none.
//
// The key comes in one of three forms: a 32-byte seed (`private_key`) or
// P-256 scalar (`private_key_scalar`), signed with deterministic ECDSA; or a
// PEM or DER private key (`private_key_pem`: RSA, ECDSA P-256 or P-384,
// Ed25519) that libcrypto signs with. The chain is one DER certificate
// (`certificate`), a list of them (`certificates`), or the CERTIFICATE
// blocks of one PEM file (`certificate_chain_pem`). Any key form goes with
// any chain form. Everything is parsed here, once: a handshake only signs.
//
// The binding converts the dictionary into a CredentialsInput (which keys
// are present, what type each value has, borrowed views of the bytes) and
// raises the exception that a CredentialStatus names, with its message.
// Nothing here touches Python objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/certificate_chain.h"
#include "tls/crypto_p256.h"
#include "tls/crypto_sign.h"
#include "tls/signature_scheme.h"
#include "tls/signing_key.h"

namespace wirl::tls {

// The messages, exactly as the Python exceptions carry them.
namespace credential_messages {
inline constexpr const char* kNotADictionary = "credentials must be a TlsCredentials dictionary";
inline constexpr const char* kBothPrivateKeys = "pass either private_key or private_key_scalar, not both";
inline constexpr const char* kNoPrivateKey = "credentials must include private_key or private_key_scalar";
inline constexpr const char* kBothCertificateFields = "pass either certificate or certificates, not both";
inline constexpr const char* kNoCertificate = "credentials must include certificate or certificates";
inline constexpr const char* kUnknownField = "credentials contains an unknown field";
inline constexpr const char* kBadSeedLength = "private_key must be 32 bytes (the signing key seed)";
inline constexpr const char* kBadSeed = "private_key is not a valid signing key seed";
inline constexpr const char* kBadScalarLength = "private_key_scalar must be exactly 32 bytes";
inline constexpr const char* kBadScalar = "private_key_scalar is not a valid P-256 scalar";
inline constexpr const char* kEmptyCertificate = "every certificate must be non-empty bytes";
inline constexpr const char* kCertificatesNotSequence = "certificates must be a sequence";
inline constexpr const char* kEmptyChain = "the certificate chain must not be empty";
inline constexpr const char* kNoLeafKey = "the leaf certificate must contain a P-256 public key";
inline constexpr const char* kLeafKeyMismatch = "the leaf certificate public key does not match the signing key";
inline constexpr const char* kPrivateKeyForms = "pass only one of private_key, private_key_scalar and private_key_pem";
inline constexpr const char* kCertificateForms = "pass only one of certificate, certificates and certificate_chain_pem";
inline constexpr const char* kKeyPemNotBytes = "private_key_pem must be bytes (a PEM or DER private key)";
inline constexpr const char* kKeyPemUnreadable =
    "private_key_pem holds no readable private key (PEM or DER, PKCS #8 or traditional, not encrypted)";
inline constexpr const char* kKeyPemUnsupported =
    "private_key_pem holds an unsupported key type (supported: RSA, ECDSA P-256 or P-384, Ed25519)";
inline constexpr const char* kRsaKeyTooSmall = "private_key_pem holds an RSA key under 2048 bits";
inline constexpr const char* kRsaKeyTooLarge = "private_key_pem holds an RSA key over 16384 bits";
inline constexpr const char* kChainPemNotBytes = "certificate_chain_pem must be bytes (PEM certificates, leaf first)";
inline constexpr const char* kChainPemEmpty = "certificate_chain_pem holds no PEM certificate";
inline constexpr const char* kChainPemMalformed = "certificate_chain_pem holds a malformed PEM block";
inline constexpr const char* kLeafNotX509 = "the leaf certificate is not a DER X.509 certificate";
inline constexpr const char* kLeafPrivateKeyMismatch = "the leaf certificate public key does not match the private key";
inline constexpr const char* kKeyGenerationFailed = "could not generate a valid HTTP/3 server signing key";
inline constexpr const char* kUnexpectedRandomLength = "os.urandom returned an unexpected number of bytes";
}  // namespace credential_messages

// Which Python exception a failed check becomes.
enum class CredentialErrorKind : uint8_t {
  None,
  TypeError,
  ValueError,
  RuntimeError,
  OutOfMemory,         // MemoryError
  RandomSourceFailed,  // the seed source raised; its own exception propagates
};

struct CredentialStatus {
  CredentialErrorKind kind = CredentialErrorKind::None;
  const char* message = nullptr;  // static text; null for None, OutOfMemory, RandomSourceFailed
  bool ok() const { return kind == CredentialErrorKind::None; }
};

// One dictionary value as the binding found it. `bytes` is a borrowed view,
// needed only during the call.
struct CredentialValue {
  bool present = false;
  bool is_bytes = false;
  std::span<const uint8_t> bytes;
};

// The `certificates` value: whether it is a sequence, and its elements.
struct CertificateListValue {
  bool present = false;
  bool is_sequence = false;
  std::span<const CredentialValue> items;  // each with present = true
};

struct CredentialsInput {
  bool is_dict = false;
  size_t entry_count = 0;  // number of entries in the dictionary, known or not
  CredentialValue certificate;
  CertificateListValue certificates;
  CredentialValue certificate_chain_pem;
  CredentialValue private_key;
  CredentialValue private_key_scalar;
  CredentialValue private_key_pem;
};

struct ServerCredentials {
  // The raw P-256 key (a seed, a scalar or the default key), used unless
  // crypto_key holds a key.
  SigningKey signing_key;
  // The key from private_key_pem, with its signing contexts prepared.
  CryptoSigningKey crypto_key;
  CertificateChain chain;  // leaf first
  P256Point leaf_public_key{};  // with the raw key only

  // The schemes these credentials sign CertificateVerify with, the server's
  // preference first (RFC 8446 §4.2.3).
  std::span<const SignatureScheme> signature_schemes() const;
  // The most bytes a CertificateVerify signature of these credentials takes.
  size_t max_signature_size() const;

  // Replaces these credentials with a copy of `other`. False on allocation
  // failure.
  [[nodiscard]] bool copy_from(const ServerCredentials& other);
};

// The shape checks made for both roles, in order: a dictionary; not both
// private_key and private_key_scalar; not private_key_pem with either; at
// least one key field; not both certificate and certificates; not
// certificate_chain_pem with either; at least one certificate field; no
// other entry.
CredentialStatus check_credentials_fields(const CredentialsInput& input);

// Server credentials from the dictionary: the shape checks, then the signing
// key (from the seed, the scalar or the PEM/DER key), then the chain, then
// the leaf key and its match with the signing key (for a PEM/DER key: the
// leaf's SubjectPublicKeyInfo against the key). On failure `out` is left
// empty.
CredentialStatus build_server_credentials(const CredentialsInput& input, ServerCredentials& out);

// Number of fresh seeds tried for a default key before giving up.
inline constexpr int kDefaultKeyAttempts = 16;

// The result of asking the random source for one 32-byte seed.
enum class SeedDraw : uint8_t { Drawn, WrongLength, Failed };

// Default credentials from one seed: the key derived as for private_key, and a
// chain holding only its 65-byte uncompressed public key, which clients take
// as a raw key in place of a certificate.
// Errors: OutOfMemory; any other error means this seed gives no key.
[[nodiscard]] Error default_credentials_from_seed(std::span<const uint8_t, kSigningKeySeedSize> seed,
                                                  ServerCredentials& out);

// Default credentials for a server built without any: up to
// kDefaultKeyAttempts seeds from `draw_seed`, a callable
// SeedDraw(std::span<uint8_t, 32>) that fills its argument (os.urandom in the
// binding).
template <typename DrawSeed>
CredentialStatus generate_server_credentials(DrawSeed&& draw_seed, ServerCredentials& out) {
  for (int attempt = 0; attempt < kDefaultKeyAttempts; ++attempt) {
    std::array<uint8_t, kSigningKeySeedSize> seed{};
    switch (draw_seed(std::span<uint8_t, kSigningKeySeedSize>(seed))) {
      case SeedDraw::Drawn:
        break;
      case SeedDraw::WrongLength:
        return {CredentialErrorKind::RuntimeError, credential_messages::kUnexpectedRandomLength};
      case SeedDraw::Failed:
        return {CredentialErrorKind::RandomSourceFailed, nullptr};
    }
    Error error = default_credentials_from_seed(seed, out);
    if (error == Error::None) return {};
    if (error == Error::OutOfMemory) return {CredentialErrorKind::OutOfMemory, nullptr};
  }
  return {CredentialErrorKind::RuntimeError, credential_messages::kKeyGenerationFailed};
}

}  // namespace wirl::tls
