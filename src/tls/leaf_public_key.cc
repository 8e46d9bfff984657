// Locating a P-256 key inside a certificate by its SubjectPublicKeyInfo prefix.
#include "tls/leaf_public_key.h"

#include <algorithm>
#include <array>
#include <optional>

namespace wirl::tls {
namespace {

// OBJECT IDENTIFIER 1.2.840.10045.2.1 (id-ecPublicKey) followed by OBJECT
// IDENTIFIER 1.2.840.10045.3.1.7 (prime256v1), as they appear in the
// AlgorithmIdentifier of a SubjectPublicKeyInfo (RFC 5480 §2.1.1).
constexpr std::array<uint8_t, 19> kP256KeyAlgorithm = {
    0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,
};
constexpr uint8_t kBitStringTag = 0x03;
// A zero "unused bits" byte and the 65-byte point.
constexpr size_t kKeyBitStringLength = 1 + kP256UncompressedPointSize;
constexpr size_t kMaxLongFormLengthBytes = 8;

// Reads a DER length at `at`; returns its value and moves `at` past it.
std::optional<uint64_t> read_length(std::span<const uint8_t> bytes, size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  uint8_t first = bytes[at++];
  if (first < 0x80) return first;
  size_t count = first & 0x7f;
  if (count < 1 || count > kMaxLongFormLengthBytes || bytes.size() - at < count) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[at++];
  return value;
}

// The position of the 0x04 of a well-formed key BIT STRING starting at `at`.
std::optional<size_t> key_bit_string(std::span<const uint8_t> bytes, size_t at) {
  if (at >= bytes.size() || bytes[at++] != kBitStringTag) return std::nullopt;
  std::optional<uint64_t> length = read_length(bytes, at);
  if (length != kKeyBitStringLength || bytes.size() - at < kKeyBitStringLength) return std::nullopt;
  if (bytes[at] != 0x00 || bytes[at + 1] != 0x04) return std::nullopt;
  return at + 1;
}

}  // namespace

Result<P256Point> extract_leaf_public_key(std::span<const uint8_t> certificate) {
  if (certificate.size() == kP256UncompressedPointSize) return p256_decode_point(certificate);
  if (certificate.size() < kP256KeyAlgorithm.size()) return Error::UnsupportedCertificate;
  for (auto at = certificate.begin();; ++at) {
    at = std::search(at, certificate.end(), kP256KeyAlgorithm.begin(), kP256KeyAlgorithm.end());
    if (at == certificate.end()) return Error::UnsupportedCertificate;
    size_t after = static_cast<size_t>(at - certificate.begin()) + kP256KeyAlgorithm.size();
    if (std::optional<size_t> point = key_bit_string(certificate, after)) {
      return p256_decode_point(certificate.subspan(*point, kP256UncompressedPointSize));
    }
  }
}

}  // namespace wirl::tls
