// The QUIC version 1 Retry integrity tag (RFC 9001 §5.8): an AES-128-GCM tag
// under a fixed published key and nonce over the Retry pseudo-packet, which
// binds a Retry to the Destination Connection ID the client first chose.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/crypto_aes.h"

namespace wirl::tls {

using RetryIntegrityTag = std::array<uint8_t, kGcmTagSize>;

// The tag for a Retry packet `retry_without_tag` (everything but the last 16
// bytes) sent in answer to a client whose first Destination Connection ID was
// `original_destination_connection_id`.
// Errors: TooLarge for a connection ID over 255 bytes; OutOfMemory.
Result<RetryIntegrityTag> retry_integrity_tag(std::span<const uint8_t> original_destination_connection_id,
                                              std::span<const uint8_t> retry_without_tag);

// The tag over an already assembled Retry pseudo-packet (the length-prefixed
// original Destination Connection ID followed by the Retry without its tag).
// Matches quic::RetryIntegrityTagFunction. Errors: OutOfMemory.
[[nodiscard]] Error retry_integrity_tag_over_pseudo_packet(std::span<const uint8_t> pseudo_packet,
                                                           std::span<uint8_t, kGcmTagSize> tag);

// Checks the tag in the last 16 bytes of a received Retry packet, comparing
// all 16 bytes in constant time. Errors: Dropped when the packet is shorter
// than a tag or the tag differs; OutOfMemory.
[[nodiscard]] Error verify_retry_integrity(std::span<const uint8_t> original_destination_connection_id,
                                           std::span<const uint8_t> retry_packet);

}  // namespace wirl::tls
