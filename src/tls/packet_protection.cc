// QUIC payload and header protection with cached cipher contexts.
#include "tls/packet_protection.h"

#include "quic/header_protection.h"
#include "tls/crypto_memory.h"

namespace wirl::tls {

// Encrypts packet payloads and masks packet headers in place, with cipher contexts that install
// must key first. A sender calls seal and then protect_header, because the mask is computed from
// ciphertext. A receiver goes the other way, unprotect_header and then open, because the unmasked
// header is the associated data the tag was made over. Without keys the sending calls return
// ProtocolViolation and the receiving calls return Dropped.
std::array<uint8_t, kGcmNonceSize> packet_nonce(const std::array<uint8_t, kGcmNonceSize>& iv, uint64_t packet_number) {
  std::array<uint8_t, kGcmNonceSize> nonce = iv;
  for (size_t i = 0; i < 8; ++i) {
    // The lowest byte of the number lands in the last nonce byte: 0x0102 XORs 0x02 into byte 11
    // and 0x01 into byte 10. Bytes 0 to 3 are always the IV's own.
    nonce[kGcmNonceSize - 1 - i] ^= static_cast<uint8_t>(packet_number >> (8 * i));
  }
  return nonce;
}

Error PacketProtection::install(const PacketKeys& keys) {
  // Cleared before re-keying, since a failure between the two set_key calls would otherwise leave
  // contexts from different key sets marked usable.
  installed_ = false;
  Error error = aead_.set_key(keys.key);
  if (error == Error::None) error = header_protection_.set_key(keys.header_protection_key);
  if (error != Error::None) {
    clear();
    return error;
  }
  // The copy is needed after keying because seal and open take the IV from it for every nonce.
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
  // The first comparison must come first, as the unsigned subtraction would wrap for a header
  // longer than the packet. A 50-byte packet with a 20-byte header leaves 50 - 20 - 16 = 14
  // payload bytes.
  if (header_length > packet.size() || packet.size() - header_length < kGcmTagSize) return Error::Truncated;
  size_t payload_length = packet.size() - header_length - kGcmTagSize;
  // RFC 9001 §5.3: the associated data is the header through the packet number.
  return aead_.seal(packet_nonce(keys_.iv, packet_number), {packet.first(header_length)},
                    packet.subspan(header_length, payload_length),
                    std::span<uint8_t, kGcmTagSize>(packet.last(kGcmTagSize)));
}

Result<size_t> PacketProtection::open(uint64_t packet_number, std::span<uint8_t> packet, size_t header_length) {
  // Dropped makes a missing key set look like a bad tag, so a caller can try several sets in turn.
  if (!installed_) return Error::Dropped;
  if (header_length > packet.size() || packet.size() - header_length < kGcmTagSize) return Error::Dropped;
  size_t payload_length = packet.size() - header_length - kGcmTagSize;
  Error error = aead_.open(packet_nonce(keys_.iv, packet_number), {packet.first(header_length)},
                           packet.subspan(header_length, payload_length),
                           std::span<const uint8_t, kGcmTagSize>(packet.last(kGcmTagSize)));
  // A packet that fails authentication is discarded quietly (RFC 9001 §5.3).
  if (error == Error::DecryptError) return Error::Dropped;
  // Other errors, such as OutOfMemory, are passed on so that they are not mistaken for a forged
  // packet.
  if (error != Error::None) return error;
  return payload_length;
}

// Sender and receiver get the same mask because the sample starts 4 bytes past the offset, beyond
// anything masking changes. For offset 18 it is bytes 22 to 37.
Error PacketProtection::header_mask(std::span<const uint8_t> packet, size_t packet_number_offset,
                                    std::array<uint8_t, kAesBlockSize>& mask) {
  Result<std::span<const uint8_t>> sample = quic::header_protection_sample(packet, packet_number_offset);
  if (!sample.ok()) return sample.error();
  return header_protection_.encrypt(sample.value().first<quic::kHeaderProtectionSampleLength>(), mask);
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
  quic::apply_header_mask(packet, packet_number_offset, std::span<const uint8_t, quic::kHeaderProtectionMaskLength>(
                                                            mask.data(), quic::kHeaderProtectionMaskLength));
  return Error::None;
}

Result<UnprotectedHeader> PacketProtection::unprotect_header(std::span<uint8_t> packet, size_t packet_number_offset) {
  if (!installed_) return Error::Dropped;
  if (packet_number_offset > packet.size() || packet.size() - packet_number_offset < kMinBytesFromPacketNumber) {
    return Error::Dropped;
  }
  std::array<uint8_t, kAesBlockSize> mask{};
  if (Error error = header_mask(packet, packet_number_offset, mask); error != Error::None) return error;
  Result<quic::UnmaskedPacketNumber> unmasked = quic::remove_header_mask(
      packet, packet_number_offset,
      std::span<const uint8_t, quic::kHeaderProtectionMaskLength>(mask.data(), quic::kHeaderProtectionMaskLength));
  if (!unmasked.ok()) return unmasked.error();
  UnprotectedHeader header;
  // Read only after the mask is removed, since the call restores this byte in place.
  header.first_byte = packet[0];
  header.packet_number_length = unmasked.value().length;
  header.truncated_packet_number = static_cast<uint32_t>(unmasked.value().truncated);
  return header;
}

}  // namespace wirl::tls
