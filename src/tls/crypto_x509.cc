// Trust anchors, chain verification and handshake signatures over libcrypto.
// Path building, name matching and date checks are the library's: a
// hand-written validator is where certificate bugs live.
#include "tls/crypto_x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace wirl::tls {
namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

X509Ptr parse_der(std::span<const uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // Trailing bytes after the certificate are not a certificate.
  if (certificate && cursor != der.data() + der.size()) certificate.reset();
  return certificate;
}

bool looks_like_pem(std::span<const uint8_t> data) {
  static constexpr std::string_view kBegin = "-----BEGIN";
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  return text.find(kBegin) != std::string_view::npos;
}

// The digests are fetched once per process: an implicit fetch on every
// signature check costs more than the check of a small key.
const EVP_MD* digest_named(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);
}
const EVP_MD* sha256_md() {
  static const EVP_MD* md = digest_named("SHA256");
  return md;
}
const EVP_MD* sha384_md() {
  static const EVP_MD* md = digest_named("SHA384");
  return md;
}
const EVP_MD* sha512_md() {
  static const EVP_MD* md = digest_named("SHA512");
  return md;
}

enum class KeyKind : uint8_t { Ec, Rsa, Ed25519 };

struct SchemeParameters {
  KeyKind kind;
  const char* curve;  // EC only
  const EVP_MD* (*digest)();
};

std::optional<SchemeParameters> parameters_of(uint16_t scheme) {
  if (!valid_for_certificate_verify(scheme)) return std::nullopt;
  switch (static_cast<SignatureScheme>(scheme)) {
    case SignatureScheme::EcdsaSecp256r1Sha256: return SchemeParameters{KeyKind::Ec, "prime256v1", sha256_md};
    case SignatureScheme::EcdsaSecp384r1Sha384: return SchemeParameters{KeyKind::Ec, "secp384r1", sha384_md};
    case SignatureScheme::EcdsaSecp521r1Sha512: return SchemeParameters{KeyKind::Ec, "secp521r1", sha512_md};
    case SignatureScheme::RsaPssRsaeSha256: return SchemeParameters{KeyKind::Rsa, nullptr, sha256_md};
    case SignatureScheme::RsaPssRsaeSha384: return SchemeParameters{KeyKind::Rsa, nullptr, sha384_md};
    case SignatureScheme::RsaPssRsaeSha512: return SchemeParameters{KeyKind::Rsa, nullptr, sha512_md};
    case SignatureScheme::Ed25519: return SchemeParameters{KeyKind::Ed25519, nullptr, nullptr};
    default: return std::nullopt;
  }
}

bool key_fits(EVP_PKEY* key, const SchemeParameters& parameters) {
  switch (parameters.kind) {
    case KeyKind::Ec: {
      if (!EVP_PKEY_is_a(key, "EC")) return false;
      char group[32] = {};
      size_t length = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof(group), &length) != 1) return false;
      return std::string_view(group, length) == parameters.curve;
    }
    // RFC 8446 §4.2.3: rsa_pss_rsae_* sign with a key whose certificate
    // names rsaEncryption.
    case KeyKind::Rsa: return EVP_PKEY_is_a(key, "RSA");
    case KeyKind::Ed25519: return EVP_PKEY_is_a(key, "ED25519");
  }
  return false;
}

// The alert for a verifier error (RFC 8446 §6.2), and a reason a person can
// act on.
CertificateVerdict verdict_for(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return {TlsAlert::CertificateExpired, "the server's certificate has expired"};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {TlsAlert::CertificateExpired, "the server's certificate is not yet valid"};
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return {TlsAlert::BadCertificate, "the server's certificate is not valid for the host name"};
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return {TlsAlert::BadCertificate, "the server's certificate is not valid for the IP address"};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return {TlsAlert::UnknownCa, "the server's certificate was not issued by a trusted authority"};
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return {TlsAlert::UnknownCa, "the server's certificate chain ends in an untrusted self-signed certificate"};
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return {TlsAlert::UnknownCa, "the server's certificate chain ends in an untrusted certificate"};
    case X509_V_ERR_INVALID_PURPOSE:
      return {TlsAlert::UnsupportedCertificate, "the server's certificate is not for server authentication"};
    case X509_V_ERR_INVALID_CA:
      return {TlsAlert::BadCertificate, "a certificate in the server's chain is not a certificate authority"};
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return {TlsAlert::BadCertificate, "a signature in the server's certificate chain does not verify"};
    case X509_V_ERR_CERT_REVOKED:
      return {TlsAlert::CertificateRevoked, "the server's certificate is revoked"};
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return {TlsAlert::BadCertificate, "the server's certificate chain uses a key or hash that is too weak"};
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return {TlsAlert::BadCertificate, "the server's certificate chain is too long"};
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return {TlsAlert::UnsupportedCertificate, "the server's certificate has an unknown critical extension"};
    default:
      return {TlsAlert::BadCertificate, "the server's certificate chain does not verify"};
  }
}

}  // namespace

TrustAnchors::~TrustAnchors() { X509_STORE_free(store_); }

Result<std::shared_ptr<TrustAnchors>> TrustAnchors::create() {
  std::shared_ptr<TrustAnchors> anchors(new (std::nothrow) TrustAnchors());
  if (!anchors) return Error::OutOfMemory;
  anchors->store_ = X509_STORE_new();
  if (anchors->store_ == nullptr) return Error::OutOfMemory;
  return anchors;
}

Error TrustAnchors::add_system_defaults() {
  int loaded = X509_STORE_set_default_paths(store_);
  ERR_clear_error();
  return loaded == 1 ? Error::None : Error::UnsupportedCertificate;
}

Result<size_t> TrustAnchors::add_certificates(std::span<const uint8_t> data) {
  if (data.empty()) return Error::UnsupportedCertificate;
  size_t added = 0;
  if (!looks_like_pem(data)) {
    X509Ptr certificate = parse_der(data);
    if (!certificate || X509_STORE_add_cert(store_, certificate.get()) != 1) {
      ERR_clear_error();
      return Error::UnsupportedCertificate;
    }
    ++added_;
    return size_t{1};
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return Error::OutOfMemory;
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
      // The end of the data shows as "no start line"; anything else is a
      // block that does not parse.
      unsigned long reason = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(reason) == PEM_R_NO_START_LINE && added > 0) break;
      return Error::UnsupportedCertificate;
    }
    if (X509_STORE_add_cert(store_, certificate.get()) != 1) {
      ERR_clear_error();
      return Error::UnsupportedCertificate;
    }
    ++added;
  }
  added_ += added;
  return added;
}

Error read_certificate_file(const char* path, std::span<const uint8_t>& out_view,
                            std::unique_ptr<uint8_t[]>& storage) {
  // A trust file larger than this is not a certificate bundle.
  constexpr size_t kMaxTrustFileSize = 16 * 1024 * 1024;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path, "rb"));
  if (!bio) {
    ERR_clear_error();
    return Error::UnsupportedCertificate;
  }
  size_t capacity = 64 * 1024, size = 0;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]);
  if (!buffer) return Error::OutOfMemory;
  for (;;) {
    if (size == capacity) {
      if (capacity >= kMaxTrustFileSize) return Error::UnsupportedCertificate;
      std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity * 2]);
      if (!grown) return Error::OutOfMemory;
      std::memcpy(grown.get(), buffer.get(), size);
      buffer = std::move(grown);
      capacity *= 2;
    }
    int read = BIO_read(bio.get(), buffer.get() + size, static_cast<int>(capacity - size));
    if (read <= 0) break;
    size += static_cast<size_t>(read);
  }
  ERR_clear_error();
  storage = std::move(buffer);
  out_view = {storage.get(), size};
  return Error::None;
}

PeerPublicKey::~PeerPublicKey() { reset(); }

PeerPublicKey::PeerPublicKey(PeerPublicKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

PeerPublicKey& PeerPublicKey::operator=(PeerPublicKey&& other) noexcept {
  if (this != &other) {
    reset();
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

void PeerPublicKey::reset() {
  EVP_PKEY_free(key_);
  key_ = nullptr;
}

void PeerPublicKey::adopt(evp_pkey_st* key) {
  reset();
  key_ = key;
}

Error PeerPublicKey::verify(uint16_t scheme, std::span<const uint8_t> content,
                            std::span<const uint8_t> signature) const {
  std::optional<SchemeParameters> parameters = parameters_of(scheme);
  if (key_ == nullptr || !parameters || !key_fits(key_, *parameters)) return Error::ProtocolViolation;
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  if (!context) return Error::OutOfMemory;
  EVP_PKEY_CTX* key_context = nullptr;
  const EVP_MD* md = parameters->digest ? parameters->digest() : nullptr;
  if (EVP_DigestVerifyInit(context.get(), &key_context, md, nullptr, key_) != 1) {
    ERR_clear_error();
    return Error::SignatureVerificationFailed;
  }
  if (parameters->kind == KeyKind::Rsa) {
    // RFC 8446 §4.2.3: PSS with MGF1 over the same hash and a salt as long
    // as the digest.
    if (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, md) != 1) {
      ERR_clear_error();
      return Error::SignatureVerificationFailed;
    }
  }
  int verified = EVP_DigestVerify(context.get(), signature.data(), signature.size(), content.data(), content.size());
  ERR_clear_error();
  return verified == 1 ? Error::None : Error::SignatureVerificationFailed;
}

Result<Digest> PeerPublicKey::spki_sha256() const {
  if (key_ == nullptr) return Error::UnsupportedCertificate;
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key_, &der);
  if (length <= 0) {
    ERR_clear_error();
    return Error::OutOfMemory;
  }
  Result<Digest> digest = sha256({der, static_cast<size_t>(length)});
  OPENSSL_free(der);
  return digest;
}

CertificateVerdict verify_server_chain(const TrustAnchors& anchors, std::span<const std::span<const uint8_t>> chain,
                                       const ServerIdentityCheck& check, PeerPublicKey& leaf_key) {
  static constexpr CertificateVerdict kUnparsable{TlsAlert::BadCertificate,
                                                  "a certificate in the server's chain does not parse"};
  static constexpr CertificateVerdict kNoMemory{TlsAlert::InternalError, "out of memory verifying the chain"};
  if (chain.empty()) return {TlsAlert::CertificateRequired, "the server sent no certificate"};
  if (chain.size() > kMaxPeerChainLength) return {TlsAlert::BadCertificate, "the server's certificate chain is too long"};
  if (check.name.empty()) return {TlsAlert::BadCertificate, "no server name to check the certificate against"};

  X509Ptr leaf = parse_der(chain[0]);
  if (!leaf) {
    ERR_clear_error();
    return kUnparsable;
  }
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  std::array<X509Ptr, kMaxPeerChainLength> owned;
  if (!intermediates) return kNoMemory;
  for (size_t i = 1; i < chain.size(); ++i) {
    owned[i] = parse_der(chain[i]);
    if (!owned[i]) {
      ERR_clear_error();
      return kUnparsable;
    }
    if (sk_X509_push(intermediates.get(), owned[i].get()) == 0) return kNoMemory;
  }

  std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), anchors.store(), leaf.get(), intermediates.get()) != 1) {
    ERR_clear_error();
    return kNoMemory;
  }
  // The TLS server profile: serverAuth in the extended key usage (when the
  // leaf has one), a key usage that allows signing, and the SSL server trust.
  X509_STORE_CTX_set_default(context.get(), "ssl_server");
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  // An anchor the caller gave need not be self-signed (an intermediate they
  // chose to trust); RSA under 2048 bits and SHA-1 signatures are refused.
  X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_auth_level(parameters, 2);
  if (check.time) X509_VERIFY_PARAM_set_time(parameters, static_cast<time_t>(*check.time));
  int name_set;
  if (check.is_ip_address) {
    name_set = X509_VERIFY_PARAM_set1_ip(parameters, check.name.data(), check.name.size());
  } else {
    // RFC 6125 §6.4.3: a wildcard only as the whole leftmost label.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    name_set = X509_VERIFY_PARAM_set1_host(parameters, reinterpret_cast<const char*>(check.name.data()),
                                           check.name.size());
  }
  if (name_set != 1) {
    ERR_clear_error();
    return {TlsAlert::BadCertificate, "the server name is not a valid host name or address"};
  }
  int verified = X509_verify_cert(context.get());
  int error = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  if (verified != 1) return verdict_for(error);
  EVP_PKEY* key = X509_get_pubkey(leaf.get());
  if (key == nullptr) {
    ERR_clear_error();
    return {TlsAlert::UnsupportedCertificate, "the server's certificate holds an unsupported public key"};
  }
  leaf_key.adopt(key);
  return {};
}

Error certificate_public_key(std::span<const uint8_t> der, PeerPublicKey& out) {
  X509Ptr certificate = parse_der(der);
  EVP_PKEY* key = certificate ? X509_get_pubkey(certificate.get()) : nullptr;
  ERR_clear_error();
  if (key == nullptr) return Error::UnsupportedCertificate;
  out.adopt(key);
  return Error::None;
}

Error raw_p256_public_key(std::span<const uint8_t> point, PeerPublicKey& out) {
  // The DER SubjectPublicKeyInfo of a P-256 key is this fixed prefix and the
  // 65-byte point.
  static constexpr uint8_t kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                        0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01,
                                        0x07, 0x03, 0x42, 0x00};
  if (point.size() != 65 || point[0] != 0x04) return Error::UnsupportedCertificate;
  std::array<uint8_t, sizeof(kPrefix) + 65> der{};
  std::copy(std::begin(kPrefix), std::end(kPrefix), der.begin());
  std::copy(point.begin(), point.end(), der.begin() + sizeof(kPrefix));
  const unsigned char* cursor = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  ERR_clear_error();
  if (key == nullptr) return Error::UnsupportedCertificate;
  out.adopt(key);
  return Error::None;
}

}  // namespace wirl::tls
