// Retry integrity tag computation and check.
#include "tls/retry_integrity.h"

#include "tls/crypto_memory.h"

namespace wirl::tls {
namespace {

// RFC 9001 §5.8: the fixed key and nonce of QUIC version 1.
constexpr std::array<uint8_t, kAes128KeySize> kRetryKeyV1 = {
    0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e,
};
constexpr std::array<uint8_t, kGcmNonceSize> kRetryNonceV1 = {
    0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb,
};

}  // namespace

Result<RetryIntegrityTag> retry_integrity_tag(std::span<const uint8_t> original_destination_connection_id,
                                              std::span<const uint8_t> retry_without_tag) {
  if (original_destination_connection_id.size() > 255) return Error::TooLarge;
  const uint8_t id_length = static_cast<uint8_t>(original_destination_connection_id.size());
  Aes128Gcm aead;
  if (Error error = aead.set_key(kRetryKeyV1); error != Error::None) return error;
  // The pseudo-packet is the length-prefixed original ID followed by the
  // Retry itself; the plaintext is empty, so the tag is all that is produced.
  RetryIntegrityTag tag{};
  Error error = aead.seal(kRetryNonceV1, {{&id_length, 1}, original_destination_connection_id, retry_without_tag}, {},
                          tag);
  if (error != Error::None) return error;
  return tag;
}

Error retry_integrity_tag_over_pseudo_packet(std::span<const uint8_t> pseudo_packet,
                                              std::span<uint8_t, kGcmTagSize> tag) {
  Aes128Gcm aead;
  if (Error error = aead.set_key(kRetryKeyV1); error != Error::None) return error;
  return aead.seal(kRetryNonceV1, {pseudo_packet}, {}, tag);
}

Error verify_retry_integrity(std::span<const uint8_t> original_destination_connection_id,
                             std::span<const uint8_t> retry_packet) {
  if (retry_packet.size() < kGcmTagSize) return Error::Dropped;
  Result<RetryIntegrityTag> expected =
      retry_integrity_tag(original_destination_connection_id, retry_packet.first(retry_packet.size() - kGcmTagSize));
  if (!expected.ok()) return expected.error() == Error::TooLarge ? Error::Dropped : expected.error();
  return constant_time_equal(expected.value(), retry_packet.last(kGcmTagSize)) ? Error::None : Error::Dropped;
}

}  // namespace wirl::tls
