// CertificateVerify signing keys on libcrypto's EVP interface.
#include "tls/crypto_sign.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <string_view>
#include <utility>

namespace wirl::tls {
namespace {

constexpr std::array<SignatureScheme, 3> kRsaSchemes = {
    SignatureScheme::RsaPssRsaeSha256, SignatureScheme::RsaPssRsaeSha384, SignatureScheme::RsaPssRsaeSha512};
constexpr std::array<SignatureScheme, 1> kP256Schemes = {SignatureScheme::EcdsaSecp256r1Sha256};
constexpr std::array<SignatureScheme, 1> kP384Schemes = {SignatureScheme::EcdsaSecp384r1Sha384};
constexpr std::array<SignatureScheme, 1> kEd25519Schemes = {SignatureScheme::Ed25519};

std::span<const SignatureScheme> schemes_of(SigningKeyType type) {
  switch (type) {
    case SigningKeyType::Rsa: return kRsaSchemes;
    case SigningKeyType::EcdsaP256: return kP256Schemes;
    case SigningKeyType::EcdsaP384: return kP384Schemes;
    case SigningKeyType::Ed25519: return kEd25519Schemes;
    case SigningKeyType::None: break;
  }
  return {};
}

// The hash each scheme signs with; none for Ed25519, which hashes the
// message itself (RFC 8032 §5.1.6).
const char* digest_of(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::EcdsaSecp256r1Sha256:
    case SignatureScheme::RsaPssRsaeSha256: return "SHA256";
    case SignatureScheme::EcdsaSecp384r1Sha384:
    case SignatureScheme::RsaPssRsaeSha384: return "SHA384";
    case SignatureScheme::RsaPssRsaeSha512: return "SHA512";
    default: return nullptr;
  }
}

// The library's error queue is per thread and would otherwise keep this
// failure for whoever looks next.
template <typename T>
T failed(T value) {
  ERR_clear_error();
  return value;
}

// A key in PEM must never make the library ask for a passphrase.
int refuse_passphrase(char*, int, int, void*) { return -1; }

// PEM files may carry text before the first block (tools write
// attributes or comments there); DER never holds this line.
bool looks_like_pem(std::span<const uint8_t> encoded) {
  std::string_view text(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  return text.find("-----BEGIN") != std::string_view::npos;
}

EVP_PKEY* read_key(std::span<const uint8_t> encoded) {
  if (encoded.empty() || encoded.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  if (looks_like_pem(encoded)) {
    BIO* bio = BIO_new_mem_buf(encoded.data(), static_cast<int>(encoded.size()));
    if (bio == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, refuse_passphrase, nullptr);
    BIO_free(bio);
    return key;
  }
  const unsigned char* at = encoded.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(encoded.size()));
  // Trailing bytes after the key mean the caller gave something else.
  if (key != nullptr && at != encoded.data() + encoded.size()) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

KeyLoadStatus classify(EVP_PKEY* key, SigningKeyType& type) {
  // rsaEncryption keys only: an RSASSA-PSS key would sign with the
  // rsa_pss_pss_* schemes, which this server does not offer.
  if (EVP_PKEY_is_a(key, "RSA")) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits < kMinRsaKeyBits) return KeyLoadStatus::RsaTooSmall;
    if (bits > kMaxRsaKeyBits) return KeyLoadStatus::RsaTooLarge;
    type = SigningKeyType::Rsa;
    return KeyLoadStatus::Loaded;
  }
  if (EVP_PKEY_is_a(key, "ED25519")) {
    type = SigningKeyType::Ed25519;
    return KeyLoadStatus::Loaded;
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
      return KeyLoadStatus::UnsupportedType;
    int nid = OBJ_sn2nid(group);
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    if (nid == NID_X9_62_prime256v1) {
      type = SigningKeyType::EcdsaP256;
      return KeyLoadStatus::Loaded;
    }
    if (nid == NID_secp384r1) {
      type = SigningKeyType::EcdsaP384;
      return KeyLoadStatus::Loaded;
    }
  }
  return KeyLoadStatus::UnsupportedType;
}

// A signing context for `scheme` ready for EVP_DigestSign: RSA-PSS as RFC
// 8446 §4.2.3 fixes it (salt as long as the hash, MGF1 with the same hash).
bool prepare_context(EVP_MD_CTX* context, EVP_PKEY* key, SignatureScheme scheme) {
  const char* digest = digest_of(scheme);
  EVP_PKEY_CTX* key_context = nullptr;
  if (EVP_DigestSignInit_ex(context, &key_context, digest, nullptr, nullptr, key, nullptr) != 1) return false;
  const auto code = static_cast<uint16_t>(scheme);
  if (code >= static_cast<uint16_t>(SignatureScheme::RsaPssRsaeSha256) &&
      code <= static_cast<uint16_t>(SignatureScheme::RsaPssRsaeSha512)) {
    if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(key_context, digest, nullptr) != 1)
      return false;
  }
  return true;
}

}  // namespace

CryptoSigningKey::~CryptoSigningKey() { reset(); }

CryptoSigningKey::CryptoSigningKey(CryptoSigningKey&& other) noexcept { *this = std::move(other); }

CryptoSigningKey& CryptoSigningKey::operator=(CryptoSigningKey&& other) noexcept {
  if (this != &other) {
    reset();
    std::swap(key_, other.key_);
    std::swap(type_, other.type_);
    std::swap(max_signature_size_, other.max_signature_size_);
    std::swap(prepared_, other.prepared_);
  }
  return *this;
}

void CryptoSigningKey::reset() {
  for (evp_md_ctx_st*& context : prepared_) {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
  EVP_PKEY_free(key_);
  key_ = nullptr;
  type_ = SigningKeyType::None;
  max_signature_size_ = 0;
}

std::span<const SignatureScheme> CryptoSigningKey::schemes() const { return schemes_of(type_); }

KeyLoadStatus CryptoSigningKey::load(std::span<const uint8_t> encoded) {
  reset();
  EVP_PKEY* key = read_key(encoded);
  if (key == nullptr) {
    // The library reports allocation failure and malformed input the same
    // way; input that is not a key is by far the likelier.
    return failed(KeyLoadStatus::NotAKey);
  }
  SigningKeyType type = SigningKeyType::None;
  KeyLoadStatus status = classify(key, type);
  if (status != KeyLoadStatus::Loaded) {
    EVP_PKEY_free(key);
    return failed(status);
  }
  key_ = key;
  type_ = type;
  status = prepare();
  if (status != KeyLoadStatus::Loaded) reset();
  return status;
}

KeyLoadStatus CryptoSigningKey::prepare() {
  int size = EVP_PKEY_get_size(key_);
  if (size <= 0 || static_cast<size_t>(size) > kMaxCryptoSignatureSize) return failed(KeyLoadStatus::UnsupportedType);
  max_signature_size_ = static_cast<size_t>(size);
  std::span<const SignatureScheme> schemes = schemes_of(type_);
  for (size_t i = 0; i < schemes.size(); ++i) {
    prepared_[i] = EVP_MD_CTX_new();
    if (prepared_[i] == nullptr) return failed(KeyLoadStatus::OutOfMemory);
    if (!prepare_context(prepared_[i], key_, schemes[i])) return failed(KeyLoadStatus::UnsupportedType);
  }
  return KeyLoadStatus::Loaded;
}

Result<bool> CryptoSigningKey::matches_certificate(std::span<const uint8_t> certificate) const {
  if (key_ == nullptr) return Error::LocalProtocol;
  if (certificate.empty() || certificate.size() > static_cast<size_t>(LONG_MAX)) return Error::UnsupportedCertificate;
  const unsigned char* at = certificate.data();
  X509* parsed = d2i_X509(nullptr, &at, static_cast<long>(certificate.size()));
  if (parsed == nullptr) return failed(Error::UnsupportedCertificate);
  EVP_PKEY* public_key = X509_get0_pubkey(parsed);
  if (public_key == nullptr) {
    X509_free(parsed);
    return failed(Error::UnsupportedCertificate);
  }
  // 1 for the same key; 0, -1 (another type) or -2 all mean it is not ours.
  const bool same = EVP_PKEY_eq(public_key, key_) == 1;
  X509_free(parsed);
  ERR_clear_error();
  return same;
}

Result<size_t> CryptoSigningKey::sign(SignatureScheme scheme, std::span<const uint8_t> message,
                                      std::span<uint8_t> out) const {
  if (key_ == nullptr || out.size() < max_signature_size_) return Error::LocalProtocol;
  std::span<const SignatureScheme> schemes = schemes_of(type_);
  size_t index = 0;
  while (index < schemes.size() && schemes[index] != scheme) ++index;
  if (index == schemes.size()) return Error::LocalProtocol;

  // The prepared context stays untouched (it may be shared by connections
  // of other threads); each signature runs on a copy of it.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return failed(Error::OutOfMemory);
  size_t size = out.size();
  const bool signed_ok = EVP_MD_CTX_copy_ex(context, prepared_[index]) == 1 &&
                         EVP_DigestSign(context, out.data(), &size, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!signed_ok) return failed(Error::OutOfMemory);
  return size;
}

Error CryptoSigningKey::copy_from(const CryptoSigningKey& other) {
  if (this == &other) return Error::None;
  reset();
  if (other.key_ == nullptr) return Error::None;
  if (EVP_PKEY_up_ref(other.key_) != 1) return failed(Error::OutOfMemory);
  key_ = other.key_;
  type_ = other.type_;
  max_signature_size_ = other.max_signature_size_;
  for (size_t i = 0; i < schemes_of(type_).size(); ++i) {
    prepared_[i] = EVP_MD_CTX_new();
    if (prepared_[i] == nullptr || EVP_MD_CTX_copy_ex(prepared_[i], other.prepared_[i]) != 1) {
      reset();
      return failed(Error::OutOfMemory);
    }
  }
  return Error::None;
}

}  // namespace wirl::tls
