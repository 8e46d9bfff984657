// The TLS 1.3 signature schemes this library signs and verifies
// CertificateVerify with (RFC 8446 §4.2.3), and the list a client offers.
//
// rsa_pkcs1_* appear only in what a client offers: RFC 8446 §4.2.3 allows
// them for signatures inside certificates (a chain that an older CA signed
// with PKCS #1 v1.5), never for a CertificateVerify, so a handshake
// signature made with one is refused.
#pragma once

#include <array>
#include <cstdint>

namespace wirl::tls {

enum class SignatureScheme : uint16_t {
  RsaPkcs1Sha256 = 0x0401,
  RsaPkcs1Sha384 = 0x0501,
  RsaPkcs1Sha512 = 0x0601,
  EcdsaSecp256r1Sha256 = 0x0403,
  EcdsaSecp384r1Sha384 = 0x0503,
  EcdsaSecp521r1Sha512 = 0x0603,
  RsaPssRsaeSha256 = 0x0804,
  RsaPssRsaeSha384 = 0x0805,
  RsaPssRsaeSha512 = 0x0806,
  Ed25519 = 0x0807,
};

// The client's signature_algorithms, most preferred first: every scheme it
// can verify in a CertificateVerify, then the PKCS #1 schemes for chains.
inline constexpr std::array<SignatureScheme, 10> kOfferedSignatureSchemes = {
    SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::EcdsaSecp384r1Sha384,
    SignatureScheme::RsaPssRsaeSha256,     SignatureScheme::RsaPssRsaeSha384,
    SignatureScheme::RsaPssRsaeSha512,     SignatureScheme::Ed25519,
    SignatureScheme::EcdsaSecp521r1Sha512, SignatureScheme::RsaPkcs1Sha256,
    SignatureScheme::RsaPkcs1Sha384,       SignatureScheme::RsaPkcs1Sha512,
};

// Whether `scheme` may sign a CertificateVerify (RFC 8446 §4.4.3).
constexpr bool valid_for_certificate_verify(uint16_t scheme) {
  switch (static_cast<SignatureScheme>(scheme)) {
    case SignatureScheme::EcdsaSecp256r1Sha256:
    case SignatureScheme::EcdsaSecp384r1Sha384:
    case SignatureScheme::EcdsaSecp521r1Sha512:
    case SignatureScheme::RsaPssRsaeSha256:
    case SignatureScheme::RsaPssRsaeSha384:
    case SignatureScheme::RsaPssRsaeSha512:
    case SignatureScheme::Ed25519:
      return true;
    default:
      return false;
  }
}

// TLS alert descriptions (RFC 8446 §6.2) that a failed handshake closes with:
// QUIC carries them as CRYPTO_ERROR 0x100 + the description (RFC 9001 §4.8).
enum class TlsAlert : uint8_t {
  None = 0,
  UnexpectedMessage = 10,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCa = 48,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InternalError = 80,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  UnrecognizedName = 112,
  CertificateRequired = 116,
  NoApplicationProtocol = 120,
};

// The alert's name as RFC 8446 §6 spells it, for reason phrases and logs.
constexpr const char* alert_name(TlsAlert alert) {
  switch (alert) {
    case TlsAlert::None: return "";
    case TlsAlert::UnexpectedMessage: return "unexpected_message";
    case TlsAlert::HandshakeFailure: return "handshake_failure";
    case TlsAlert::BadCertificate: return "bad_certificate";
    case TlsAlert::UnsupportedCertificate: return "unsupported_certificate";
    case TlsAlert::CertificateRevoked: return "certificate_revoked";
    case TlsAlert::CertificateExpired: return "certificate_expired";
    case TlsAlert::CertificateUnknown: return "certificate_unknown";
    case TlsAlert::IllegalParameter: return "illegal_parameter";
    case TlsAlert::UnknownCa: return "unknown_ca";
    case TlsAlert::DecodeError: return "decode_error";
    case TlsAlert::DecryptError: return "decrypt_error";
    case TlsAlert::ProtocolVersion: return "protocol_version";
    case TlsAlert::InternalError: return "internal_error";
    case TlsAlert::MissingExtension: return "missing_extension";
    case TlsAlert::UnsupportedExtension: return "unsupported_extension";
    case TlsAlert::UnrecognizedName: return "unrecognized_name";
    case TlsAlert::CertificateRequired: return "certificate_required";
    case TlsAlert::NoApplicationProtocol: return "no_application_protocol";
  }
  return "";
}

}  // namespace wirl::tls
