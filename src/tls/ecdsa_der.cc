// DER encoding and strict decoding of ECDSA-Sig-Value for P-256.
#include "tls/ecdsa_der.h"

#include <algorithm>

namespace wirl::tls {
namespace {

constexpr uint8_t kSequenceTag = 0x30;
constexpr uint8_t kIntegerTag = 0x02;
constexpr uint8_t kTopBit = 0x80;
constexpr size_t kMaxIntegerLength = 33;

// Appends one INTEGER and returns the new end.
size_t write_integer(const P256Scalar& value, std::span<uint8_t> out, size_t at) {
  size_t first = 0;
  while (first + 1 < value.size() && value[first] == 0) ++first;
  bool pad = (value[first] & kTopBit) != 0;  // DER INTEGERs are signed
  out[at++] = kIntegerTag;
  out[at++] = static_cast<uint8_t>(value.size() - first + (pad ? 1 : 0));
  if (pad) out[at++] = 0x00;
  return std::copy(value.begin() + first, value.end(), out.begin() + at) - out.begin();
}

// Reads one INTEGER starting at `at`, advancing it. False on any rule broken.
bool read_integer(std::span<const uint8_t> der, size_t& at, P256Scalar& value) {
  if (der.size() - at < 2 || der[at] != kIntegerTag) return false;
  size_t length = der[at + 1];
  at += 2;
  if (length < 1 || length > kMaxIntegerLength || der.size() - at < length) return false;
  std::span<const uint8_t> content = der.subspan(at, length);
  if (length == 33) {
    // The extra byte is allowed only as the sign padding of a large value.
    if (content[0] != 0x00 || (content[1] & kTopBit) == 0) return false;
    content = content.subspan(1);
  } else if (length == 32 && (content[0] & kTopBit) != 0) {
    return false;
  }
  value.fill(0);
  std::copy(content.begin(), content.end(), value.end() - content.size());
  at += length;
  return true;
}

}  // namespace

EcdsaDerSignature encode_ecdsa_signature(const P256Scalar& r, const P256Scalar& s) {
  EcdsaDerSignature signature;
  size_t at = write_integer(r, signature.bytes, 2);
  at = write_integer(s, signature.bytes, at);
  signature.bytes[0] = kSequenceTag;
  signature.bytes[1] = static_cast<uint8_t>(at - 2);
  signature.size = at;
  return signature;
}

Result<EcdsaSignatureValues> decode_ecdsa_signature(std::span<const uint8_t> der) {
  if (der.size() < 2 || der[0] != kSequenceTag || der[1] != der.size() - 2) return Error::InvalidEncoding;
  EcdsaSignatureValues values;
  size_t at = 2;
  if (!read_integer(der, at, values.r) || !read_integer(der, at, values.s) || at != der.size()) {
    return Error::InvalidEncoding;
  }
  return values;
}

}  // namespace wirl::tls
