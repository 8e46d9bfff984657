// QUIC packet protection for one direction at one encryption level (RFC 9001
// §5.3, §5.4): AEAD sealing and opening of the payload with the
// packet-number nonce, and applying and removing header protection.
//
// A PacketProtection holds a PacketKeys set together with the cipher contexts
// keyed from it. Contexts are allocated by the first install() and reused by
// later installs (key updates), so sealing, opening and masking never
// allocate. Packet layout (where the header ends, where the packet number
// starts) is the caller's knowledge; all offsets are passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "quic/header_protection.h"
#include "tls/crypto_aes.h"
#include "tls/key_schedule.h"

namespace wirl::tls {

// Header protection samples 16 bytes starting 4 bytes after the start of the
// Packet Number field, assuming its longest length (RFC 9001 §5.4.2), so a
// protected packet holds at least this many bytes from that start on. The
// byte side of header protection lives in quic/header_protection.h.
inline constexpr size_t kMinBytesFromPacketNumber = quic::kMinimumProtectedLength;

// The usage limits of one AEAD (RFC 9001 §6.6): packets sealed with one key
// (confidentiality), and received packets that fail to open over the whole
// connection (integrity). Every suite the library offers has its own
// constant; a connection takes the one of its negotiated suite.
struct AeadLimits {
  uint64_t confidentiality = 0;
  uint64_t integrity = 0;
};
// RFC 9001 §6.6 for AEAD_AES_128_GCM: 2^23 packets per key, 2^52 forgeries.
inline constexpr AeadLimits kAes128GcmLimits{uint64_t{1} << 23, uint64_t{1} << 52};

// The header fields that header protection hides, after removing it.
struct UnprotectedHeader {
  uint8_t first_byte = 0;                // with the protected bits restored
  size_t packet_number_length = 0;       // 1 to 4, from the first byte
  uint32_t truncated_packet_number = 0;  // as sent; the caller expands it (RFC 9000 §A.3)
};

// The AEAD nonce of a packet: the IV with the 62-bit packet number, as a
// 64-bit big-endian integer, XORed into its last 8 bytes.
std::array<uint8_t, kGcmNonceSize> packet_nonce(const std::array<uint8_t, kGcmNonceSize>& iv, uint64_t packet_number);

class PacketProtection {
 public:
  // Keys the contexts from `keys`, replacing any earlier key set. On error
  // (OutOfMemory) the object is left without keys.
  [[nodiscard]] Error install(const PacketKeys& keys);

  // Discards the keys (wiped) and releases the contexts.
  void clear();

  bool installed() const { return installed_; }
  const PacketKeys& keys() const { return keys_; }

  // Seals a packet laid out as header | plaintext payload | 16 bytes of room
  // for the tag: the payload is encrypted in place with the header as
  // associated data and the tag is written into the last 16 bytes. The header
  // must still be unprotected. Errors: Truncated when `packet` has no room
  // for the tag after the header; ProtocolViolation without keys;
  // OutOfMemory, TooLarge from the cipher.
  [[nodiscard]] Error seal(uint64_t packet_number, std::span<uint8_t> packet, size_t header_length);

  // Opens a packet laid out as header | ciphertext | tag, whose header
  // protection has been removed. On success the payload is decrypted in place
  // after the header and its length (packet size - header - 16) is returned.
  // Errors: Dropped when there are no keys, the packet is shorter than
  // header + tag, or the tag does not match (the bytes are then unchanged);
  // OutOfMemory.
  Result<size_t> open(uint64_t packet_number, std::span<uint8_t> packet, size_t header_length);

  // Applies header protection to a sealed packet whose Packet Number field
  // starts at `packet_number_offset`. The header form (long or short) is
  // read from the first byte's top bit, which is never masked.
  // Errors: Truncated when the packet has fewer than
  // kMinBytesFromPacketNumber bytes from that offset (nothing is changed);
  // ProtocolViolation without keys; OutOfMemory.
  [[nodiscard]] Error protect_header(std::span<uint8_t> packet, size_t packet_number_offset);

  // Removes header protection in place and returns the recovered fields.
  // Errors: Dropped when there are no keys or the packet is too short as for
  // protect_header (nothing is changed); OutOfMemory.
  Result<UnprotectedHeader> unprotect_header(std::span<uint8_t> packet, size_t packet_number_offset);

 private:
  // The 5 mask bytes used from AES(hp_key, sample).
  [[nodiscard]] Error header_mask(std::span<const uint8_t> packet, size_t packet_number_offset,
                                  std::array<uint8_t, kAesBlockSize>& mask);

  PacketKeys keys_;
  Aes128Gcm aead_;
  Aes128Block header_protection_;
  bool installed_ = false;
};

}  // namespace wirl::tls
