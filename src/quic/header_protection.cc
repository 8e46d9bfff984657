// Header-protection masking (RFC 9001 §5.4.1).
#include "quic/header_protection.h"

namespace wirl::quic {

namespace {

// Long headers protect the reserved and packet-number-length bits; short
// headers also protect the key-phase bit (RFC 9001 §5.4.1).
uint8_t first_byte_mask_bits(uint8_t first_byte) { return (first_byte & 0x80) != 0 ? 0x0f : 0x1f; }

}  // namespace

// Returns a view into `packet`. The sample is located from the start of the packet number, not its
// end, since a receiver cannot know the number's length before unmasking.
Result<std::span<const uint8_t>> header_protection_sample(std::span<const uint8_t> packet,
                                                          size_t packet_number_offset) {
  // Comparing the offset first keeps the subtraction from wrapping.
  if (packet_number_offset > packet.size() || packet.size() - packet_number_offset < kMinimumProtectedLength)
    return Error::Dropped;
  return packet.subspan(packet_number_offset + kHeaderProtectionSampleOffset, kHeaderProtectionSampleLength);
}

Result<UnmaskedPacketNumber> remove_header_mask(std::span<uint8_t> packet, size_t packet_number_offset,
                                                std::span<const uint8_t, kHeaderProtectionMaskLength> mask) {
  if (packet.empty()) return Error::Dropped;
  // The mask choice depends only on the top bit, which is never masked, so it comes out the same
  // for protected and plain bytes. The result stays in a local until the length check passes,
  // leaving a dropped packet unmodified.
  uint8_t first_byte = packet[0] ^ (mask[0] & first_byte_mask_bits(packet[0]));
  UnmaskedPacketNumber result;
  result.length = static_cast<size_t>(first_byte & 0x03) + 1;
  if (packet_number_offset > packet.size() || packet.size() - packet_number_offset < result.length)
    return Error::Dropped;
  packet[0] = first_byte;
  for (size_t i = 0; i < result.length; ++i) {
    uint8_t& byte = packet[packet_number_offset + i];
    byte ^= mask[1 + i];
    // Bytes arrive most significant first: 0x12 then 0x34 adds up to 0x1234.
    result.truncated = (result.truncated << 8) | byte;
  }
  return result;
}

void apply_header_mask(std::span<uint8_t> packet, size_t packet_number_offset,
                       std::span<const uint8_t, kHeaderProtectionMaskLength> mask) {
  // The length must be read before the next line masks the bits that hold it. The caller
  // guarantees a non-empty packet that contains the whole packet number.
  size_t length = static_cast<size_t>(packet[0] & 0x03) + 1;
  packet[0] ^= mask[0] & first_byte_mask_bits(packet[0]);
  for (size_t i = 0; i < length; ++i) packet[packet_number_offset + i] ^= mask[1 + i];
}

}  // namespace wirl::quic
