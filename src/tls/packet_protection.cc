// QUIC payload and header protection with cached cipher contexts.
#include "tls/packet_protection.h"

#include "tls/crypto_memory.h"

namespace wirl::tls {
namespace {

constexpr uint8_t kLongHeaderForm = 0x80;
// RFC 9001 §5.4.1: a long header protects the low 4 bits of the first byte
// (reserved bits and packet-number length), a short header the low 5 (these
// plus the key phase).
constexpr uint8_t kLongHeaderProtectedBits = 0x0f;
constexpr uint8_t kShortHeaderProtectedBits = 0x1f;
constexpr uint8_t kPacketNumberLengthBits = 0x03;

uint8_t protected_bits(uint8_t first_byte) {
  return (first_byte & kLongHeaderForm) != 0 ? kLongHeaderProtectedBits : kShortHeaderProtectedBits;
}

}  // namespace

std::array<uint8_t, kGcmNonceSize> packet_nonce(const std::array<uint8_t, kGcmNonceSize>& iv, uint64_t packet_number) {
  std::array<uint8_t, kGcmNonceSize> nonce = iv;
  for (size_t i = 0; i < 8; ++i) {
    nonce[kGcmNonceSize - 1 - i] ^= static_cast<uint8_t>(packet_number >> (8 * i));
  }
  return nonce;
}

Error PacketProtection::install(const PacketKeys& keys) {
  installed_ = false;
  Error error = aead_.set_key(keys.key);
  if (error == Error::None) error = header_protection_.set_key(keys.header_protection_key);
  if (error != Error::None) {
    clear();
    return error;
  }
  keys_ = keys;
  installed_ = true;
  return Error::None;
}

void PacketProtection::clear() {
  aead_.clear();
  header_protection_.clear();
  wipe_secret(keys_.key);
  wipe_secret(keys_.iv);
  wipe_secret(keys_.header_protection_key);
  installed_ = false;
}

Error PacketProtection::seal(uint64_t packet_number, std::span<uint8_t> packet, size_t header_length) {
  if (!installed_) return Error::ProtocolViolation;
  if (header_length > packet.size() || packet.size() - header_length < kGcmTagSize) return Error::Truncated;
  size_t payload_length = packet.size() - header_length - kGcmTagSize;
  // RFC 9001 §5.3: the associated data is the header through the packet number.
  return aead_.seal(packet_nonce(keys_.iv, packet_number), {packet.first(header_length)},
                    packet.subspan(header_length, payload_length),
                    std::span<uint8_t, kGcmTagSize>(packet.last(kGcmTagSize)));
}

Result<size_t> PacketProtection::open(uint64_t packet_number, std::span<uint8_t> packet, size_t header_length) {
  if (!installed_) return Error::Dropped;
  if (header_length > packet.size() || packet.size() - header_length < kGcmTagSize) return Error::Dropped;
  size_t payload_length = packet.size() - header_length - kGcmTagSize;
  Error error = aead_.open(packet_nonce(keys_.iv, packet_number), {packet.first(header_length)},
                           packet.subspan(header_length, payload_length),
                           std::span<const uint8_t, kGcmTagSize>(packet.last(kGcmTagSize)));
  // A packet that fails authentication is discarded quietly (RFC 9001 §5.3).
  if (error == Error::DecryptError) return Error::Dropped;
  if (error != Error::None) return error;
  return payload_length;
}

Error PacketProtection::header_mask(std::span<const uint8_t> packet, size_t packet_number_offset,
                                    std::array<uint8_t, kAesBlockSize>& mask) {
  std::span<const uint8_t, kHeaderProtectionSampleSize> sample(
      packet.data() + packet_number_offset + kHeaderProtectionSampleOffset, kHeaderProtectionSampleSize);
  return header_protection_.encrypt(sample, mask);
}

Error PacketProtection::protect_header(std::span<uint8_t> packet, size_t packet_number_offset) {
  if (!installed_) return Error::ProtocolViolation;
  // The sample position assumes a 4-byte packet number whatever the real
  // length, so the size rule does not depend on it (RFC 9001 §5.4.2).
  if (packet_number_offset > packet.size() || packet.size() - packet_number_offset < kMinBytesFromPacketNumber) {
    return Error::Truncated;
  }
  std::array<uint8_t, kAesBlockSize> mask{};
  if (Error error = header_mask(packet, packet_number_offset, mask); error != Error::None) return error;
  // The length is read before its bits are masked.
  size_t packet_number_length = (packet[0] & kPacketNumberLengthBits) + 1;
  packet[0] ^= mask[0] & protected_bits(packet[0]);
  for (size_t i = 0; i < packet_number_length; ++i) packet[packet_number_offset + i] ^= mask[1 + i];
  return Error::None;
}

Result<UnprotectedHeader> PacketProtection::unprotect_header(std::span<uint8_t> packet, size_t packet_number_offset) {
  if (!installed_) return Error::Dropped;
  if (packet_number_offset > packet.size() || packet.size() - packet_number_offset < kMinBytesFromPacketNumber) {
    return Error::Dropped;
  }
  std::array<uint8_t, kAesBlockSize> mask{};
  if (Error error = header_mask(packet, packet_number_offset, mask); error != Error::None) return error;
  UnprotectedHeader header;
  // The first byte is unmasked first: it tells how many packet-number bytes follow.
  packet[0] ^= mask[0] & protected_bits(packet[0]);
  header.first_byte = packet[0];
  header.packet_number_length = (packet[0] & kPacketNumberLengthBits) + 1;
  for (size_t i = 0; i < header.packet_number_length; ++i) {
    packet[packet_number_offset + i] ^= mask[1 + i];
    header.truncated_packet_number = (header.truncated_packet_number << 8) | packet[packet_number_offset + i];
  }
  return header;
}

}  // namespace wirl::tls
