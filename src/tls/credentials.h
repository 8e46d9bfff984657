// Turning the caller's TlsCredentials dictionary into the server's signing
// key, certificate chain and leaf public key, with every check and message
// the Python surface reports; and generating a default key, with its raw
// public key in place of a certificate, when a server is given none.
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
  CredentialValue private_key;
  CredentialValue private_key_scalar;
};

struct ServerCredentials {
  SigningKey signing_key;
  CertificateChain chain;  // leaf first
  P256Point leaf_public_key{};

  // Replaces these credentials with a copy of `other`. False on allocation
  // failure.
  [[nodiscard]] bool copy_from(const ServerCredentials& other);
};

// The shape checks made for both roles, in order: a dictionary; not both and
// not neither private_key and private_key_scalar; not both and not neither
// certificate and certificates; no other entry.
CredentialStatus check_credentials_fields(const CredentialsInput& input);

// Server credentials from the dictionary: the shape checks, then the signing
// key (from the seed or the scalar), then the chain, then the leaf key and
// its match with the signing key. On failure `out` is left empty.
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
