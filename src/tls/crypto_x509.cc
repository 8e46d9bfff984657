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
#include <ctime>
#include <limits>
#include <mutex>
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

// Seconds since the epoch of a certificate date (RFC 5280 §4.1.2.5), or
// nullopt when it does not read as one.
std::optional<int64_t> epoch_seconds(const ASN1_TIME* moment) {
  struct tm fields {};
  if (moment == nullptr || ASN1_TIME_to_tm(moment, &fields) != 1) return std::nullopt;
  // Days from 1970-01-01 to the civil date, proleptic Gregorian calendar.
  int64_t year = fields.tm_year + 1900;
  const int64_t month = fields.tm_mon + 1;
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + fields.tm_mday - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const int64_t days = era * 146097 + day_of_era - 719468;
  return days * 86400 + fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
}

// What identifies a verification apart from its time: every certificate
// with its length (so no two chains hash alike by moving a boundary), the
// name and whether it is an address.
std::optional<Digest> verification_key(std::span<const std::span<const uint8_t>> chain,
                                       const ServerIdentityCheck& check) {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), sha256_md(), nullptr) != 1) return std::nullopt;
  auto feed_length = [&](size_t length) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return EVP_DigestUpdate(context.get(), bytes, sizeof(bytes)) == 1;
  };
  bool fed = feed_length(chain.size());
  for (std::span<const uint8_t> certificate : chain)
    fed = fed && feed_length(certificate.size()) &&
          EVP_DigestUpdate(context.get(), certificate.data(), certificate.size()) == 1;
  const uint8_t kind = check.is_ip_address ? 1 : 0;
  fed = fed && EVP_DigestUpdate(context.get(), &kind, 1) == 1 && feed_length(check.name.size()) &&
        EVP_DigestUpdate(context.get(), check.name.data(), check.name.size()) == 1;
  Digest digest{};
  unsigned int size = 0;
  if (!fed || EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return digest;
}

int64_t time_of(const ServerIdentityCheck& check) {
  return check.time ? *check.time : static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

// Accepted chains of one set of anchors. An entry stands for a verification
// that succeeded at some time; every check the verifier makes except the
// dates depends only on the anchors, the chain's bytes and the name, and
// the dates only on which certificates form the path, so the same success
// holds at any time at which every certificate of that path is valid
// (notBefore <= time < notAfter, as the verifier compares them).
struct VerifiedChainCache {
  struct Entry {
    Digest key{};
    int64_t valid_from = 0;
    int64_t valid_until = 0;
    EVP_PKEY* leaf_key = nullptr;  // one reference held by the entry
    uint64_t last_used = 0;        // 0: an empty slot
  };

  ~VerifiedChainCache() {
    for (Entry& entry : entries) EVP_PKEY_free(entry.leaf_key);
  }

  // The leaf key of a remembered acceptance valid at `time`, with a new
  // reference for the caller; nullptr when there is none.
  EVP_PKEY* find(const Digest& key, int64_t time) {
    std::lock_guard<std::mutex> lock(mutex);
    for (Entry& entry : entries) {
      if (entry.last_used == 0 || entry.key != key) continue;
      if (time < entry.valid_from || time >= entry.valid_until) return nullptr;
      if (EVP_PKEY_up_ref(entry.leaf_key) != 1) return nullptr;
      entry.last_used = ++clock;
      return entry.leaf_key;
    }
    return nullptr;
  }

  // Takes one reference to `leaf_key`.
  void remember(const Digest& key, int64_t valid_from, int64_t valid_until, EVP_PKEY* leaf_key) {
    std::lock_guard<std::mutex> lock(mutex);
    Entry* slot = &entries[0];
    for (Entry& entry : entries) {
      if (entry.last_used != 0 && entry.key == key) {
        slot = &entry;  // the same chain seen again, perhaps over another span
        break;
      }
      if (entry.last_used < slot->last_used) slot = &entry;
    }
    EVP_PKEY_free(slot->leaf_key);
    *slot = Entry{key, valid_from, valid_until, leaf_key, ++clock};
  }

  // Anchors added change which paths can be built: what was accepted
  // before is verified afresh.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Entry& entry : entries) {
      EVP_PKEY_free(entry.leaf_key);
      entry = Entry{};
    }
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& entry) { return entry.last_used != 0; }));
  }

  mutable std::mutex mutex;
  std::array<Entry, TrustAnchors::kRememberedChains> entries{};
  uint64_t clock = 0;
};

TrustAnchors::~TrustAnchors() { X509_STORE_free(store_); }

size_t TrustAnchors::remembered_chains() const { return verified_ ? verified_->size() : 0; }

Result<std::shared_ptr<TrustAnchors>> TrustAnchors::create() {
  std::shared_ptr<TrustAnchors> anchors(new (std::nothrow) TrustAnchors());
  if (!anchors) return Error::OutOfMemory;
  anchors->store_ = X509_STORE_new();
  if (anchors->store_ == nullptr) return Error::OutOfMemory;
  anchors->verified_.reset(new (std::nothrow) VerifiedChainCache());
  if (!anchors->verified_) return Error::OutOfMemory;
  return anchors;
}

Error TrustAnchors::add_system_defaults() {
  if (verified_) verified_->clear();
  int loaded = X509_STORE_set_default_paths(store_);
  ERR_clear_error();
  return loaded == 1 ? Error::None : Error::UnsupportedCertificate;
}

Result<size_t> TrustAnchors::add_certificates(std::span<const uint8_t> data) {
  if (data.empty()) return Error::UnsupportedCertificate;
  if (verified_) verified_->clear();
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

namespace {

// Remembers an acceptance with the span over which every certificate of the
// verified path (the anchor included) is valid. A path whose dates do not
// read is not remembered.
void remember_path(VerifiedChainCache& cache, const Digest& key, X509_STORE_CTX* context, EVP_PKEY* leaf_key) {
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(context);
  if (path == nullptr || sk_X509_num(path) == 0) return;
  int64_t valid_from = std::numeric_limits<int64_t>::min();
  int64_t valid_until = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < sk_X509_num(path); ++i) {
    X509* certificate = sk_X509_value(path, i);
    std::optional<int64_t> not_before = epoch_seconds(X509_get0_notBefore(certificate));
    std::optional<int64_t> not_after = epoch_seconds(X509_get0_notAfter(certificate));
    if (!not_before || !not_after) {
      ERR_clear_error();
      return;
    }
    valid_from = std::max(valid_from, *not_before);
    valid_until = std::min(valid_until, *not_after);
  }
  if (valid_from >= valid_until || EVP_PKEY_up_ref(leaf_key) != 1) return;
  cache.remember(key, valid_from, valid_until, leaf_key);
}

}  // namespace

CertificateVerdict verify_server_chain(const TrustAnchors& anchors, std::span<const std::span<const uint8_t>> chain,
                                       const ServerIdentityCheck& check, PeerPublicKey& leaf_key) {
  static constexpr CertificateVerdict kUnparsable{TlsAlert::BadCertificate,
                                                  "a certificate in the server's chain does not parse"};
  static constexpr CertificateVerdict kNoMemory{TlsAlert::InternalError, "out of memory verifying the chain"};
  if (chain.empty()) return {TlsAlert::CertificateRequired, "the server sent no certificate"};
  if (chain.size() > kMaxPeerChainLength) return {TlsAlert::BadCertificate, "the server's certificate chain is too long"};
  if (check.name.empty()) return {TlsAlert::BadCertificate, "no server name to check the certificate against"};

  // A chain accepted before for this name, at a time its whole path is
  // still valid: the verifier would accept it again.
  const int64_t time = time_of(check);
  std::optional<Digest> key = verification_key(chain, check);
  if (key && anchors.verified_) {
    if (EVP_PKEY* remembered = anchors.verified_->find(*key, time)) {
      leaf_key.adopt(remembered);
      return {};
    }
  }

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
  // The time the remembered span was checked against is the one verified.
  X509_VERIFY_PARAM_set_time(parameters, static_cast<time_t>(time));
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
  EVP_PKEY* public_key = X509_get_pubkey(leaf.get());
  if (public_key == nullptr) {
    ERR_clear_error();
    return {TlsAlert::UnsupportedCertificate, "the server's certificate holds an unsupported public key"};
  }
  if (key && anchors.verified_) remember_path(*anchors.verified_, *key, context.get(), public_key);
  leaf_key.adopt(public_key);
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
