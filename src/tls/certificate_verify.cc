// CertificateVerify content, signing and verification.
#include "tls/certificate_verify.h"

#include <algorithm>
#include <string_view>

#include "tls/ecdsa.h"

namespace wirl::tls {
namespace {

// RFC 8446 §4.4.3: the padding keeps the signed bytes from being a valid
// prefix of anything else signed with the key, and the context string keeps
// a server signature from passing as a client one.
constexpr size_t kPaddingSize = 64;
constexpr std::string_view kServerContext = "TLS 1.3, server CertificateVerify";
static_assert(kPaddingSize + kServerContext.size() + 1 + kSha256Size == kCertificateVerifyContentSize);

Result<Digest> content_hash(const Digest& transcript_hash) {
  return sha256(certificate_verify_content(transcript_hash));
}

}  // namespace

std::array<uint8_t, kCertificateVerifyContentSize> certificate_verify_content(const Digest& transcript_hash) {
  std::array<uint8_t, kCertificateVerifyContentSize> content{};
  std::fill_n(content.begin(), kPaddingSize, 0x20);
  auto at = std::copy(kServerContext.begin(), kServerContext.end(), content.begin() + kPaddingSize);
  *at++ = 0x00;
  std::copy(transcript_hash.begin(), transcript_hash.end(), at);
  return content;
}

Result<EcdsaDerSignature> sign_certificate_verify(const SigningKey& key, const Digest& transcript_hash) {
  Result<Digest> hash = content_hash(transcript_hash);
  if (!hash.ok()) return hash.error();
  return ecdsa_p256_sign(key.private_scalar, hash.value());
}

Error verify_certificate_verify(const P256Point& leaf_public_key, const Digest& transcript_hash,
                                std::span<const uint8_t> der_signature) {
  Result<Digest> hash = content_hash(transcript_hash);
  if (!hash.ok()) return hash.error();
  return ecdsa_p256_verify(leaf_public_key, hash.value(), der_signature);
}

}  // namespace wirl::tls
