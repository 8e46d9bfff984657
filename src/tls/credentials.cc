// TlsCredentials validation, server credential building and default keys.
#include "tls/credentials.h"

#include <array>

#include "tls/crypto_memory.h"
#include "tls/crypto_pem.h"
#include "tls/ecdsa_der.h"
#include "tls/leaf_public_key.h"

namespace wirl::tls {
namespace {

namespace messages = credential_messages;

// Turns a credentials dictionary, or a seed for a default key, into a signing key, a certificate
// chain and a leaf public key. build_server_credentials runs the steps in a fixed order, and the
// later ones lean on the earlier: the readers trust the shape checks to have left one key field
// and one certificate field, and the leaf match needs both key and chain in place. A PEM or DER
// key lands in `crypto_key` and a raw one in `signing_key`; whether `crypto_key` is loaded then
// decides which one the other methods use.
constexpr CredentialStatus type_error(const char* message) { return {CredentialErrorKind::TypeError, message}; }
constexpr CredentialStatus value_error(const char* message) { return {CredentialErrorKind::ValueError, message}; }
constexpr CredentialStatus out_of_memory() { return {CredentialErrorKind::OutOfMemory, nullptr}; }

// The one private key and the one certificate field, plus the two entries
// they account for, are the whole dictionary once the checks pass.
constexpr size_t kCredentialEntries = 2;

// The raw key deterministically signs with ecdsa_secp256r1_sha256 alone.
constexpr std::array<SignatureScheme, 1> kRawKeySchemes = {SignatureScheme::EcdsaSecp256r1Sha256};

CredentialStatus read_private_key_pem(const CredentialValue& value, CryptoSigningKey& out) {
  if (!value.is_bytes) return value_error(messages::kKeyPemNotBytes);
  switch (out.load(value.bytes)) {
    case KeyLoadStatus::Loaded: return {};
    case KeyLoadStatus::NotAKey: return value_error(messages::kKeyPemUnreadable);
    case KeyLoadStatus::UnsupportedType: return value_error(messages::kKeyPemUnsupported);
    case KeyLoadStatus::RsaTooSmall: return value_error(messages::kRsaKeyTooSmall);
    case KeyLoadStatus::RsaTooLarge: return value_error(messages::kRsaKeyTooLarge);
    case KeyLoadStatus::OutOfMemory: return out_of_memory();
  }
  // Reached only for a status that no case names; it still counts as a failure.
  return out_of_memory();
}

// Picks the key form by presence. The scalar is the last resort and its `present` flag is not
// tested, because check_credentials_fields has already refused input without a key.
CredentialStatus read_signing_key(const CredentialsInput& input, ServerCredentials& credentials) {
  if (input.private_key_pem.present) return read_private_key_pem(input.private_key_pem, credentials.crypto_key);
  SigningKey& out = credentials.signing_key;
  if (input.private_key.present) {
    const CredentialValue& seed = input.private_key;
    // The length must be checked before `first`, which requires at least that many bytes.
    if (!seed.is_bytes || seed.bytes.size() != kSigningKeySeedSize) return value_error(messages::kBadSeedLength);
    Result<SigningKey> key = signing_key_from_seed(seed.bytes.first<kSigningKeySeedSize>());
    // Running out of memory is kept apart from a bad seed, so that the caller's input isn't blamed
    // for it.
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

CredentialStatus read_certificate_chain_pem(const CredentialValue& value, CertificateChain& out) {
  if (!value.is_bytes) return value_error(messages::kChainPemNotBytes);
  switch (read_pem_certificates(value.bytes, out)) {
    case PemChainStatus::Read: return {};
    case PemChainStatus::NoCertificate: return value_error(messages::kChainPemEmpty);
    case PemChainStatus::Malformed: return value_error(messages::kChainPemMalformed);
    case PemChainStatus::OutOfMemory: return out_of_memory();
  }
  return out_of_memory();
}

// Appends to `out` without emptying it, so the chain must be empty on entry;
// build_server_credentials clears it first.
CredentialStatus read_certificate_chain(const CredentialsInput& input, CertificateChain& out) {
  if (input.certificate_chain_pem.present) return read_certificate_chain_pem(input.certificate_chain_pem, out);
  if (input.certificate.present) {
    if (!is_nonempty_bytes(input.certificate)) return value_error(messages::kEmptyCertificate);
    return out.append(input.certificate.bytes) ? CredentialStatus{} : out_of_memory();
  }
  const CertificateListValue& list = input.certificates;
  if (!list.is_sequence) return type_error(messages::kCertificatesNotSequence);
  // Together with the non-empty checks, this ensures that match_leaf_key finds an entry 0.
  if (list.items.empty()) return value_error(messages::kEmptyChain);
  for (const CredentialValue& item : list.items) {
    if (!is_nonempty_bytes(item)) return value_error(messages::kEmptyCertificate);
    // A failure partway leaves the earlier entries in `out`: if the second of three items is
    // empty, the first has already been appended. build_server_credentials clears them.
    if (!out.append(item.bytes)) return out_of_memory();
  }
  return {};
}

// The leaf key must be the signing key's, or clients could never verify the
// server's CertificateVerify.
CredentialStatus match_leaf_key(const ServerCredentials& credentials, P256Point& out) {
  // With a library key the comparison happens inside `crypto_key` and `out` is left alone; only
  // the raw key path fills in the leaf point.
  if (credentials.crypto_key.loaded()) {
    Result<bool> same = credentials.crypto_key.matches_certificate(credentials.chain.entry(0));
    // An error means the certificate could not be compared at all, while a false value means it
    // holds another key; each has its own message.
    if (!same.ok()) return same.error() == Error::OutOfMemory ? out_of_memory() : value_error(messages::kLeafNotX509);
    return same.value() ? CredentialStatus{} : value_error(messages::kLeafPrivateKeyMismatch);
  }
  Result<P256Point> key = extract_leaf_public_key(credentials.chain.entry(0));
  if (!key.ok()) return key.error() == Error::OutOfMemory ? out_of_memory() : value_error(messages::kNoLeafKey);
  if (key.value() != credentials.signing_key.public_key) return value_error(messages::kLeafKeyMismatch);
  out = key.value();
  return {};
}

void clear(ServerCredentials& credentials) {
  // Wiped before the assignment below, so that erasing the scalar does not depend on an ordinary
  // store.
  wipe_secret(credentials.signing_key.private_scalar);
  credentials.signing_key = {};
  credentials.crypto_key.reset();
  credentials.chain.clear();
  credentials.leaf_public_key = {};
}

}  // namespace

bool ServerCredentials::copy_from(const ServerCredentials& other) {
  // Copying onto itself succeeds without touching anything.
  if (this == &other) return true;
  // The two copies that report failure come first, so `signing_key` and `leaf_public_key` change
  // only after both have succeeded.
  if (!chain.copy_from(other.chain)) return false;
  if (crypto_key.copy_from(other.crypto_key) != Error::None) {
    chain.clear();
    return false;
  }
  signing_key = other.signing_key;
  leaf_public_key = other.leaf_public_key;
  return true;
}

std::span<const SignatureScheme> ServerCredentials::signature_schemes() const {
  return crypto_key.loaded() ? crypto_key.schemes() : std::span<const SignatureScheme>(kRawKeySchemes);
}

size_t ServerCredentials::max_signature_size() const {
  // An ECDSA signature in DER varies in length, so this is an upper bound: for P-256, `r` and `s`
  // take up to 33 bytes each, giving at most 2 + 2 * (2 + 33) = 72.
  return crypto_key.loaded() ? crypto_key.max_signature_size() : kMaxEcdsaDerSize;
}

CredentialStatus check_credentials_fields(const CredentialsInput& input) {
  if (!input.is_dict) return type_error(messages::kNotADictionary);
  const bool raw_key = input.private_key.present || input.private_key_scalar.present;
  // Tested ahead of the PEM form, so input with all three key fields reports kBothPrivateKeys.
  if (input.private_key.present && input.private_key_scalar.present) return value_error(messages::kBothPrivateKeys);
  if (raw_key && input.private_key_pem.present) return value_error(messages::kPrivateKeyForms);
  // A missing key is a TypeError, whereas a missing certificate below is a ValueError.
  if (!raw_key && !input.private_key_pem.present) return type_error(messages::kNoPrivateKey);
  const bool der_chain = input.certificate.present || input.certificates.present;
  if (input.certificate.present && input.certificates.present) return value_error(messages::kBothCertificateFields);
  if (der_chain && input.certificate_chain_pem.present) return value_error(messages::kCertificateForms);
  if (!der_chain && !input.certificate_chain_pem.present) return value_error(messages::kNoCertificate);
  // Must come last, since the count means something only once exactly one field of each kind is
  // known to be present. A `private_key`, a `certificate` and one unrecognised entry make 3, and
  // are refused here.
  if (input.entry_count != kCredentialEntries) return value_error(messages::kUnknownField);
  return {};
}

CredentialStatus build_server_credentials(const CredentialsInput& input, ServerCredentials& out) {
  // Without this, a `crypto_key` left from earlier use would take precedence over a new raw key,
  // and new certificates would follow the old ones. The views in `input` must therefore not point
  // into `out`.
  clear(out);
  CredentialStatus status = check_credentials_fields(input);
  if (status.ok()) status = read_signing_key(input, out);
  if (status.ok()) status = read_certificate_chain(input, out.chain);
  if (status.ok()) status = match_leaf_key(out, out.leaf_public_key);
  // A late failure, such as a leaf mismatch, comes after the private key has been stored, so it is
  // wiped here.
  if (!status.ok()) clear(out);
  return status;
}

Error default_credentials_from_seed(std::span<const uint8_t, kSigningKeySeedSize> seed, ServerCredentials& out) {
  clear(out);
  Result<SigningKey> key = signing_key_from_seed(seed);
  // `out` is already empty at this point, and generate_server_credentials tries another seed
  // unless the error is OutOfMemory.
  if (!key.ok()) return key.error();
  out.signing_key = key.value();
  // Both the leaf key and the chain entry come from the key just derived, so match_leaf_key has
  // nothing to compare and is not called.
  out.leaf_public_key = key.value().public_key;
  if (!out.chain.append(out.leaf_public_key)) {
    clear(out);
    return Error::OutOfMemory;
  }
  return Error::None;
}

}  // namespace wirl::tls
