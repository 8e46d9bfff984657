// Certificate trust through libcrypto's X.509 store and verifier: trust
// anchors parsed once and shared between connections, path building with the
// intermediates a server sends, host-name and IP checks (RFC 6125 §6.4, the
// wildcard only as the whole leftmost label), validity dates, key usage and
// the serverAuth extended key usage; and the peer's public key with the
// CertificateVerify signature check for every scheme in signature_scheme.h.
// Part of the crypto layer: callers never see library types.
//
// A connection never reads a clock: the verification time is the caller's,
// and only when none is given does the verifier use the system time at the
// moment of the check.
//
// A client that connects to the same server again sees the same chain: the
// anchors remember the chains they accepted (by a hash of the chain, the
// name and its kind) with the span of time over which every certificate of
// the verified path is valid, so a repeat inside that span skips the path
// building and the signature checks. Only acceptances are remembered, and a
// remembered one is used only for the same bytes, name and a time inside the
// span: it never accepts what a fresh verification would refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "tls/crypto_hash.h"
#include "tls/signature_scheme.h"

struct x509_store_st;
struct evp_pkey_st;

namespace wirl::tls {

struct ServerIdentityCheck;
struct CertificateVerdict;
class PeerPublicKey;
struct VerifiedChainCache;

// The most certificates a server's Certificate message may carry that the
// client looks at; a longer chain is refused (RFC 8446 §4.4.2 allows any
// length, but no public hierarchy needs more).
inline constexpr size_t kMaxPeerChainLength = 10;

// Trust anchors: an X.509 store, immutable once built, shared by reference.
class TrustAnchors {
 public:
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // An empty store. Errors: OutOfMemory.
  static Result<std::shared_ptr<TrustAnchors>> create();

  // Adds the system's default trust anchors (the library's default file and
  // directory, which SSL_CERT_FILE and SSL_CERT_DIR can move).
  // Errors: UnsupportedCertificate when the system has none; OutOfMemory.
  [[nodiscard]] Error add_system_defaults();

  // Adds every certificate in `data`: one or more PEM blocks, or one DER
  // certificate, and forgets the chains accepted so far (as does
  // add_system_defaults). Returns how many were added. Errors: UnsupportedCertificate
  // when `data` holds no certificate or one that does not parse.
  Result<size_t> add_certificates(std::span<const uint8_t> data);

  // How many anchors were added through add_certificates (the system's are
  // not counted: they are looked up when needed).
  size_t added() const { return added_; }

  x509_store_st* store() const { return store_; }

  // How many accepted chains are remembered now (at most
  // kRememberedChains).
  size_t remembered_chains() const;

  // The most accepted chains one set of anchors remembers; the least
  // recently used is forgotten first.
  static constexpr size_t kRememberedChains = 32;

 private:
  friend CertificateVerdict verify_server_chain(const TrustAnchors&, std::span<const std::span<const uint8_t>>,
                                                const ServerIdentityCheck&, PeerPublicKey&);
  TrustAnchors() = default;
  x509_store_st* store_ = nullptr;
  size_t added_ = 0;
  std::unique_ptr<VerifiedChainCache> verified_;
};

// Reads a whole file for add_certificates. Errors: UnsupportedCertificate
// when it cannot be opened or read; OutOfMemory.
[[nodiscard]] Error read_certificate_file(const char* path, std::span<const uint8_t>& out_view,
                                          std::unique_ptr<uint8_t[]>& storage);

// What the server's certificate is checked against.
struct ServerIdentityCheck {
  // The name the client asked for: a DNS host name, or the 4 or 16 bytes of
  // an IP address (then `is_ip_address`). Empty: nothing to compare, which
  // fails verification.
  std::span<const uint8_t> name;
  bool is_ip_address = false;
  // Seconds since the Unix epoch; nullopt: the system time at the check.
  std::optional<int64_t> time;
};

// Why a verification failed, as the alert the client sends and a short
// reason for the person reading the exception.
struct CertificateVerdict {
  TlsAlert alert = TlsAlert::None;
  const char* reason = "";  // static text
  bool ok() const { return alert == TlsAlert::None; }
};

// The leaf's public key, owned.
class PeerPublicKey {
 public:
  PeerPublicKey() = default;
  ~PeerPublicKey();
  PeerPublicKey(const PeerPublicKey&) = delete;
  PeerPublicKey& operator=(const PeerPublicKey&) = delete;
  PeerPublicKey(PeerPublicKey&& other) noexcept;
  PeerPublicKey& operator=(PeerPublicKey&& other) noexcept;

  bool empty() const { return key_ == nullptr; }
  void reset();

  // Verifies a CertificateVerify signature made with `scheme` over `content`
  // (RFC 8446 §4.4.3: the scheme must suit the key's type and, for ECDSA,
  // its curve; RSA-PSS uses a salt as long as the hash).
  // Errors: SignatureVerificationFailed for a bad signature; ProtocolViolation
  // for a scheme that cannot sign a CertificateVerify or does not fit the key.
  [[nodiscard]] Error verify(uint16_t scheme, std::span<const uint8_t> content,
                             std::span<const uint8_t> signature) const;

  // SHA-256 of the DER SubjectPublicKeyInfo: what a public-key pin names.
  Result<Digest> spki_sha256() const;

  // Takes ownership of a library key.
  void adopt(evp_pkey_st* key);

 private:
  evp_pkey_st* key_ = nullptr;
};

// Builds and checks the path from `chain` (DER, leaf first; later entries are
// untrusted intermediates in any order) to an anchor of `anchors`, for a TLS
// server named by `check`. On success fills `leaf_key`. An acceptance is
// remembered by `anchors` (see the top of this file); safe to call from
// several threads on the same anchors.
CertificateVerdict verify_server_chain(const TrustAnchors& anchors, std::span<const std::span<const uint8_t>> chain,
                                       const ServerIdentityCheck& check, PeerPublicKey& leaf_key);

// The public key of one DER certificate, without any trust decision (for a
// pinned leaf). Errors: UnsupportedCertificate when it does not parse.
[[nodiscard]] Error certificate_public_key(std::span<const uint8_t> der, PeerPublicKey& out);

// The public key of a 65-byte uncompressed P-256 point used in place of a
// certificate. Errors: UnsupportedCertificate.
[[nodiscard]] Error raw_p256_public_key(std::span<const uint8_t> point, PeerPublicKey& out);

}  // namespace wirl::tls
