// The DER encoding of an ECDSA signature (the ECDSA-Sig-Value SEQUENCE of
// two INTEGERs r and s, RFC 3279 §2.2.3) as TLS 1.3 carries it in
// CertificateVerify (RFC 8446 §4.2.3), for P-256 values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/crypto_p256.h"

namespace wirl::tls {

// 0x30, length, then two INTEGERs of at most 2 + 33 bytes each.
inline constexpr size_t kMaxEcdsaDerSize = 72;

struct EcdsaDerSignature {
  std::array<uint8_t, kMaxEcdsaDerSize> bytes{};
  size_t size = 0;
  std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};

struct EcdsaSignatureValues {
  P256Scalar r{};
  P256Scalar s{};
};

// DER of (r, s): each INTEGER holds the minimal big-endian bytes of its value,
// with one leading 0x00 when the top bit would otherwise be set.
EcdsaDerSignature encode_ecdsa_signature(const P256Scalar& r, const P256Scalar& s);

// Reads (r, s) from `der`, which must be exactly: 0x30, one length byte equal
// to the remaining size, then two INTEGERs (tag 0x02, length 1 to 33) filling
// the rest; a 33-byte INTEGER is 0x00 followed by a byte with its top bit
// set, and a 32-byte INTEGER has its top bit clear. Values are not range
// checked. Errors: InvalidEncoding.
Result<EcdsaSignatureValues> decode_ecdsa_signature(std::span<const uint8_t> der);

}  // namespace wirl::tls
