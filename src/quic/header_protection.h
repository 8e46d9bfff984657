// The byte side of QUIC header protection (RFC 9001 §5.4): where the sample
// is taken and how the 5-byte mask is applied to the first byte and the
// packet number. Computing the mask from the sample (one AES-128 block) is the
// cipher's job and happens elsewhere; nothing here touches keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace wirl::quic {

// The sample starts 4 bytes after the packet-number offset, as if the packet
// number were 4 bytes long, and is 16 bytes long (RFC 9001 §5.4.2).
inline constexpr size_t kHeaderProtectionSampleOffset = 4;
inline constexpr size_t kHeaderProtectionSampleLength = 16;
inline constexpr size_t kHeaderProtectionMaskLength = 5;
// Smallest protected packet, counted from the packet-number offset.
inline constexpr size_t kMinimumProtectedLength = kHeaderProtectionSampleOffset + kHeaderProtectionSampleLength;

// The 16 sample bytes of a protected packet whose packet number starts at
// `packet_number_offset`; a view into `packet`. Dropped when the packet is
// shorter than packet_number_offset + 20.
Result<std::span<const uint8_t>> header_protection_sample(std::span<const uint8_t> packet,
                                                          size_t packet_number_offset);

struct UnmaskedPacketNumber {
  size_t length = 0;       // 1..4
  uint64_t truncated = 0;  // the Packet Number field as sent
};

// Removes header protection in place: unmasks the low 4 bits of the first
// byte (long header) or the low 5 bits (short header), then the packet-number
// bytes that the unmasked first byte announces. Dropped, with `packet`
// restored, when those bytes run past the end of `packet`.
Result<UnmaskedPacketNumber> remove_header_mask(std::span<uint8_t> packet, size_t packet_number_offset,
                                                std::span<const uint8_t, kHeaderProtectionMaskLength> mask);

// Applies header protection in place to an unprotected packet whose header
// announces its own packet-number length in the first byte. The caller has
// checked that the packet is long enough to be sampled.
void apply_header_mask(std::span<uint8_t> packet, size_t packet_number_offset,
                       std::span<const uint8_t, kHeaderProtectionMaskLength> mask);

}  // namespace wirl::quic
