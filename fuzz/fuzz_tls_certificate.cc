// Fuzzes the leaf public-key scan of a certificate, against a plain reading
// of its rule: a 65-byte input is the point itself; otherwise the first
// id-ecPublicKey/prime256v1 identifier that is followed by a BIT STRING of
// length 66 (short or long form, 1 to 8 length bytes) present in full with
// content 00 04 gives the point. The point decoder decides validity in both
// readings, and a found key always appears in the input.
//
// Input layout: the certificate bytes.
#include <array>
#include <cstring>
#include <optional>

#include "fuzz_support.h"
#include "tls/crypto_p256.h"
#include "tls/leaf_public_key.h"

namespace {

using wirl::Error;
using wirl::Result;
using wirl::tls::P256Point;

constexpr std::array<uint8_t, 19> kAlgorithm = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                                0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// Where the 65 point bytes start for the identifier ending at `at`, if the
// BIT STRING there qualifies.
std::optional<size_t> point_after(const uint8_t* data, size_t size, size_t at) {
  if (at >= size || data[at] != 0x03) return std::nullopt;
  ++at;
  if (at >= size) return std::nullopt;
  uint64_t length = 0;
  if (data[at] < 0x80) {
    length = data[at++];
  } else {
    size_t count = data[at++] & 0x7f;
    if (count < 1 || count > 8 || size - at < count) return std::nullopt;
    for (size_t i = 0; i < count; ++i) length = length << 8 | data[at++];
  }
  if (length != 66 || size - at < 66 || data[at] != 0x00 || data[at + 1] != 0x04) return std::nullopt;
  return at + 1;
}

Result<P256Point> reference(const uint8_t* data, size_t size) {
  if (size == 65) return wirl::tls::p256_decode_point({data, size});
  for (size_t i = 0; size >= kAlgorithm.size() && i <= size - kAlgorithm.size(); ++i) {
    if (std::memcmp(data + i, kAlgorithm.data(), kAlgorithm.size()) != 0) continue;
    if (std::optional<size_t> point = point_after(data, size, i + kAlgorithm.size()))
      return wirl::tls::p256_decode_point({data + *point, 65});
  }
  return Error::UnsupportedCertificate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<P256Point> found = wirl::tls::extract_leaf_public_key({data, size});
  Result<P256Point> expected = reference(data, size);
  FUZZ_CHECK(found.ok() == expected.ok(), "scan disagrees with the reference on success");
  if (!found.ok()) {
    FUZZ_CHECK(found.error() == expected.error(), "scan disagrees with the reference on the error");
    return 0;
  }
  FUZZ_CHECK(found.value() == expected.value(), "scan found another key");
  FUZZ_CHECK(found.value()[0] == 0x04, "key not uncompressed");
  bool present = false;
  for (size_t i = 0; i + 65 <= size && !present; ++i) present = std::memcmp(data + i, found.value().data(), 65) == 0;
  FUZZ_CHECK(present, "the key is not in the input");
  return 0;
}
