// TlsCredentials validation, server credential building and default keys.
#include "tls/credentials.h"

#include "tls/crypto_memory.h"
#include "tls/leaf_public_key.h"

namespace wirl::tls {
namespace {

namespace messages = credential_messages;

constexpr CredentialStatus type_error(const char* message) { return {CredentialErrorKind::TypeError, message}; }
constexpr CredentialStatus value_error(const char* message) { return {CredentialErrorKind::ValueError, message}; }
constexpr CredentialStatus out_of_memory() { return {CredentialErrorKind::OutOfMemory, nullptr}; }

// The one private key and the one certificate field, plus the two entries
// they account for, are the whole dictionary once the checks pass.
constexpr size_t kCredentialEntries = 2;

CredentialStatus read_signing_key(const CredentialsInput& input, SigningKey& out) {
  if (input.private_key.present) {
    const CredentialValue& seed = input.private_key;
    if (!seed.is_bytes || seed.bytes.size() != kSigningKeySeedSize) return value_error(messages::kBadSeedLength);
    Result<SigningKey> key = signing_key_from_seed(seed.bytes.first<kSigningKeySeedSize>());
    if (!key.ok()) return key.error() == Error::OutOfMemory ? out_of_memory() : value_error(messages::kBadSeed);
    out = key.value();
    return {};
  }
  const CredentialValue& scalar = input.private_key_scalar;
  if (!scalar.is_bytes || scalar.bytes.size() != kP256ScalarSize) return value_error(messages::kBadScalarLength);
  Result<SigningKey> key = signing_key_from_scalar(scalar.bytes.first<kP256ScalarSize>());
  if (!key.ok()) return key.error() == Error::OutOfMemory ? out_of_memory() : value_error(messages::kBadScalar);
  out = key.value();
  return {};
}

bool is_nonempty_bytes(const CredentialValue& value) { return value.is_bytes && !value.bytes.empty(); }

CredentialStatus read_certificate_chain(const CredentialsInput& input, CertificateChain& out) {
  if (input.certificate.present) {
    if (!is_nonempty_bytes(input.certificate)) return value_error(messages::kEmptyCertificate);
    return out.append(input.certificate.bytes) ? CredentialStatus{} : out_of_memory();
  }
  const CertificateListValue& list = input.certificates;
  if (!list.is_sequence) return type_error(messages::kCertificatesNotSequence);
  if (list.items.empty()) return value_error(messages::kEmptyChain);
  for (const CredentialValue& item : list.items) {
    if (!is_nonempty_bytes(item)) return value_error(messages::kEmptyCertificate);
    if (!out.append(item.bytes)) return out_of_memory();
  }
  return {};
}

// The leaf key must be the signing key's, or clients could never verify the
// server's CertificateVerify.
CredentialStatus match_leaf_key(const ServerCredentials& credentials, P256Point& out) {
  Result<P256Point> key = extract_leaf_public_key(credentials.chain.entry(0));
  if (!key.ok()) return key.error() == Error::OutOfMemory ? out_of_memory() : value_error(messages::kNoLeafKey);
  if (key.value() != credentials.signing_key.public_key) return value_error(messages::kLeafKeyMismatch);
  out = key.value();
  return {};
}

void clear(ServerCredentials& credentials) {
  wipe_secret(credentials.signing_key.private_scalar);
  credentials.signing_key = {};
  credentials.chain.clear();
  credentials.leaf_public_key = {};
}

}  // namespace

bool ServerCredentials::copy_from(const ServerCredentials& other) {
  if (this == &other) return true;
  if (!chain.copy_from(other.chain)) return false;
  signing_key = other.signing_key;
  leaf_public_key = other.leaf_public_key;
  return true;
}

CredentialStatus check_credentials_fields(const CredentialsInput& input) {
  if (!input.is_dict) return type_error(messages::kNotADictionary);
  if (input.private_key.present && input.private_key_scalar.present) return value_error(messages::kBothPrivateKeys);
  if (!input.private_key.present && !input.private_key_scalar.present) return type_error(messages::kNoPrivateKey);
  if (input.certificate.present && input.certificates.present) return value_error(messages::kBothCertificateFields);
  if (!input.certificate.present && !input.certificates.present) return value_error(messages::kNoCertificate);
  if (input.entry_count != kCredentialEntries) return value_error(messages::kUnknownField);
  return {};
}

CredentialStatus build_server_credentials(const CredentialsInput& input, ServerCredentials& out) {
  clear(out);
  CredentialStatus status = check_credentials_fields(input);
  if (status.ok()) status = read_signing_key(input, out.signing_key);
  if (status.ok()) status = read_certificate_chain(input, out.chain);
  if (status.ok()) status = match_leaf_key(out, out.leaf_public_key);
  if (!status.ok()) clear(out);
  return status;
}

Error default_credentials_from_seed(std::span<const uint8_t, kSigningKeySeedSize> seed, ServerCredentials& out) {
  clear(out);
  Result<SigningKey> key = signing_key_from_seed(seed);
  if (!key.ok()) return key.error();
  out.signing_key = key.value();
  out.leaf_public_key = key.value().public_key;
  if (!out.chain.append(out.leaf_public_key)) {
    clear(out);
    return Error::OutOfMemory;
  }
  return Error::None;
}

}  // namespace wirl::tls
