// Choosing the CertificateVerify scheme and signing the message.
#include "tls/server_signature.h"

#include <array>

#include "tls/certificate_verify.h"
#include "tls/server_messages.h"

namespace wirl::tls {

std::optional<SignatureScheme> choose_signature_scheme(std::span<const SignatureScheme> ours,
                                                       std::span<const uint8_t> offered) {
  // Both lists are short (a client offers a dozen or so schemes, the server
  // at most three): a nested scan beats building any index.
  for (SignatureScheme scheme : ours) {
    if (contains_u16(offered, static_cast<uint16_t>(scheme))) return scheme;
  }
  return std::nullopt;
}

Error write_signed_certificate_verify(HandshakeWriter& w, const ServerCredentials& credentials,
                                      SignatureScheme scheme, const Digest& transcript_hash) {
  if (!credentials.crypto_key.loaded()) {
    // The raw key: deterministic ECDSA P-256, exactly as before any other
    // key form existed.
    if (scheme != SignatureScheme::EcdsaSecp256r1Sha256) return Error::LocalProtocol;
    Result<EcdsaDerSignature> signature = sign_certificate_verify(credentials.signing_key, transcript_hash);
    if (!signature.ok()) return signature.error();
    write_certificate_verify(w, scheme, signature.value().view());
    return Error::None;
  }
  // RFC 8446 §4.4.3: libcrypto hashes the content with the scheme's hash
  // (RSA-PSS, ECDSA) or signs it whole (Ed25519, RFC 8032 §5.1.6).
  const std::array<uint8_t, kCertificateVerifyContentSize> content = certificate_verify_content(transcript_hash);
  std::array<uint8_t, kMaxCryptoSignatureSize> signature;
  Result<size_t> size = credentials.crypto_key.sign(scheme, content, signature);
  if (!size.ok()) return size.error();
  write_certificate_verify(w, scheme, std::span<const uint8_t>(signature.data(), size.value()));
  return Error::None;
}

}  // namespace wirl::tls
