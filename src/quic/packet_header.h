// QUIC packet headers: parsing and writing the long header (RFC 9000 §17.2)
// and the short header (§17.3), before or after header protection. Header
// protection itself lives in header_protection.h; Version Negotiation and
// Retry, which carry no protected payload, in stateless_packets.h.
//
// Parsers return spans into the bytes they were given; the spans are valid as
// long as those bytes are. Parsers never read past their input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"

namespace wirl::quic {

inline constexpr uint32_t kQuicVersion1 = 0x00000001;
inline constexpr uint32_t kVersionNegotiationVersion = 0x00000000;

// AEAD tag that ends every protected packet (AES-128-GCM, RFC 9001 §5.3).
inline constexpr size_t kAeadTagLength = 16;
inline constexpr size_t kRetryIntegrityTagLength = 16;

// A header whose fields break the wire format (as opposed to running past the
// end of the input, which is Truncated). The shared error set has no member
// of this name yet; every QUIC header parser reports it through this constant
// so that introducing Error::Malformed is a one-line change.
inline constexpr Error kMalformed = Error::Malformed;

// The bits of the first byte, under header protection, that version 1
// reserves and that must be zero once the protection is removed (RFC 9000
// §17.2, §17.3.1).
inline constexpr uint8_t kLongHeaderReservedBits = 0x0c;
inline constexpr uint8_t kShortHeaderReservedBits = 0x18;

enum class LongPacketType : uint8_t { Initial = 0, ZeroRtt = 1, Handshake = 2, Retry = 3 };

// The version-independent part of a long header (RFC 8999 §5.1): enough to
// route a packet or answer it with Version Negotiation whatever its version.
struct LongHeaderInvariants {
  uint8_t first_byte = 0;
  uint32_t version = 0;
  std::span<const uint8_t> destination_connection_id;
  std::span<const uint8_t> source_connection_id;
  size_t end = 0;  // offset of the first byte after the Source Connection ID
};

// Parses the version-independent fields at the start of `bytes`.
// Errors: Truncated when fewer than 7 bytes remain or a connection ID runs
// past the end; kMalformed when the first byte is below 0xC0 (not a long
// header, or the fixed bit is clear) or a connection-ID length exceeds 20.
Result<LongHeaderInvariants> parse_long_header_invariants(std::span<const uint8_t> bytes);

// A QUIC version 1 long header.
struct LongHeader {
  LongPacketType type = LongPacketType::Initial;
  uint8_t first_byte = 0;  // as received: header-protected unless type is Retry
  uint32_t version = 0;
  std::span<const uint8_t> destination_connection_id;
  std::span<const uint8_t> source_connection_id;
  // Initial: the Token field. Retry: the Retry Token (possibly empty).
  std::span<const uint8_t> token;
  // Retry only: the 16-byte Retry Integrity Tag.
  std::span<const uint8_t> retry_integrity_tag;
  // Initial, 0-RTT and Handshake only: the Length field (packet number plus
  // protected payload) and the offset of the packet number from the first byte.
  uint64_t length = 0;
  size_t packet_number_offset = 0;
  // Bytes of `bytes` this packet occupies: packet_number_offset + length, or
  // everything for a Retry, which has no Length and ends its datagram.
  size_t packet_size = 0;
};

// Parses a version 1 long header at the start of `bytes` (which may hold
// further coalesced packets after it).
// Errors: those of parse_long_header_invariants; UnknownVersion when the
// version is not 1; Truncated when the token, the Length field, the packet
// Length announces, or a Retry's 16-byte tag runs past the end of `bytes`.
Result<LongHeader> parse_long_header(std::span<const uint8_t> bytes);

// A short header as received. Only the fixed parts are readable before header
// protection is removed: the spin, key-phase and packet-number-length bits of
// `first_byte` are still masked.
struct ShortHeader {
  uint8_t first_byte = 0;
  std::span<const uint8_t> destination_connection_id;
  size_t packet_number_offset = 0;
};

// Parses a short header whose Destination Connection ID has the length the
// receiver chose. Errors: Truncated when `packet` is empty or shorter than the
// ID; kMalformed when bit 7 is set (a long header) or the fixed bit is clear.
Result<ShortHeader> parse_short_header(std::span<const uint8_t> packet, size_t destination_connection_id_length);

// The fields of a long header the library writes.
struct LongHeaderFields {
  LongPacketType type = LongPacketType::Initial;  // Initial, ZeroRtt or Handshake
  std::span<const uint8_t> destination_connection_id;
  std::span<const uint8_t> source_connection_id;
  std::span<const uint8_t> token;  // written for Initial packets only
  uint64_t packet_number = 0;
  size_t packet_number_length = 1;  // 1..4
  size_t payload_length = 0;        // frame bytes, excluding the AEAD tag
};

// Exact size of the header append_long_header writes for `fields`, packet
// number included.
size_t long_header_length(const LongHeaderFields& fields);

// Appends the unprotected long header: first byte 0xC0 | type << 4 |
// (packet number length - 1), version 1, both connection IDs, for Initial the
// token, the Length field (packet number + payload + AEAD tag, shortest form)
// and the truncated packet number. Returns the offset of the packet number
// from the start of the header. Errors: TooLarge for a connection ID above 20
// bytes; EncodingError for a Retry type or a packet-number length outside
// 1..4; OutOfMemory. Nothing is appended on error.
Result<size_t> append_long_header(ByteBuffer& out, const LongHeaderFields& fields);

struct ShortHeaderFields {
  std::span<const uint8_t> destination_connection_id;
  bool key_phase = false;
  uint64_t packet_number = 0;
  size_t packet_number_length = 1;  // 1..4
};

// Appends the unprotected short header: 0x40 | key phase << 2 | (packet number
// length - 1), the Destination Connection ID and the truncated packet number
// (spin bit and reserved bits zero). Returns the packet-number offset.
// Errors as append_long_header.
Result<size_t> append_short_header(ByteBuffer& out, const ShortHeaderFields& fields);

}  // namespace wirl::quic
