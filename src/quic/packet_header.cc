// Long and short QUIC header parsing and writing (RFC 9000 §17).
#include "quic/packet_header.h"

#include <cstring>

#include "common/byte_reader.h"
#include "common/varint.h"
#include "quic/connection_id.h"
#include "quic/packet_number.h"

namespace wirl::quic {

namespace {

// Converts between raw bytes and header structs, one packet at a time. A long header is read in
// two stages: the fields common to all versions are checked first, and the version 1 parser
// resumes at the offset where that stage stopped. Writing goes the other way: check the fields,
// compute the exact header size, extend the buffer once, then fill it through a moving pointer.
// The size calculation and the writer must therefore agree byte for byte. Parsers and writers both
// report where the packet number starts, the position header protection works from.
constexpr uint8_t kLongHeaderBit = 0x80;
constexpr uint8_t kFixedBit = 0x40;

// Reads one length-prefixed connection ID. RFC 9000 §17.2 caps version 1 IDs
// at 20 bytes; a longer length byte is refused rather than read, which also
// keeps every later offset small.
Error read_connection_id(ByteReader& reader, std::span<const uint8_t>& out) {
  uint8_t length = 0;
  if (!reader.read_u8(length)) return Error::Truncated;
  if (length > kMaxConnectionIdLength) return kMalformed;
  if (!reader.read_bytes(length, out)) return Error::Truncated;
  return Error::None;
}

// Most significant byte first, as the wire requires: version 1 becomes 00 00 00 01.
void write_u32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Returns the position just past the ID so that calls can be chained. The narrowing to one length
// byte loses nothing because append_long_header has already refused IDs above 20 bytes.
uint8_t* write_connection_id(uint8_t* at, std::span<const uint8_t> id) {
  *at++ = static_cast<uint8_t>(id.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!id.empty()) std::memcpy(at, id.data(), id.size());
  return at + id.size();
}

// The first byte stores this length minus one in two bits. A length of 0 would wrap in that
// subtraction, and 5 would spill into bit 2, the key phase of a short header.
bool valid_packet_number_length(size_t length) { return length >= 1 && length <= 4; }

}  // namespace

Result<LongHeaderInvariants> parse_long_header_invariants(std::span<const uint8_t> bytes) {
  // First byte, version and two length bytes: the smallest possible header.
  if (bytes.size() < 7) return Error::Truncated;
  LongHeaderInvariants header;
  ByteReader reader(bytes);
  (void)reader.read_u8(header.first_byte);
  (void)reader.read_u32(header.version);
  // The library only accepts long headers with the fixed bit set, including
  // Version Negotiation, which it writes as 0xC0 as well.
  if ((header.first_byte & (kLongHeaderBit | kFixedBit)) != (kLongHeaderBit | kFixedBit)) return kMalformed;
  // Both calls advance the same reader, so they must stay in wire order, destination first. The
  // size check above covers only two empty IDs; either read can still run out of bytes.
  if (Error error = read_connection_id(reader, header.destination_connection_id); error != Error::None) return error;
  if (Error error = read_connection_id(reader, header.source_connection_id); error != Error::None) return error;
  // With an 8-byte destination ID and an empty source ID this is 1 + 4 + 1 + 8 + 1 = 15.
  header.end = reader.position();
  return header;
}

Result<LongHeader> parse_long_header(std::span<const uint8_t> bytes) {
  Result<LongHeaderInvariants> invariants = parse_long_header_invariants(bytes);
  if (!invariants.ok()) return invariants.error();
  const LongHeaderInvariants& fixed = invariants.value();
  // The type bits and everything after the IDs have this layout only in version 1, so the version
  // is settled before they are decoded.
  if (fixed.version != kQuicVersion1) return Error::UnknownVersion;

  LongHeader header;
  // Header protection masks only the low 4 bits of a long first byte, so the type is readable
  // before unmasking. 0xE3 gives 0x0E after the shift and 2 after the mask, a Handshake.
  header.type = static_cast<LongPacketType>((fixed.first_byte >> 4) & 0x03);
  header.first_byte = fixed.first_byte;
  header.version = fixed.version;
  header.destination_connection_id = fixed.destination_connection_id;
  header.source_connection_id = fixed.source_connection_id;

  ByteReader reader(bytes);
  (void)reader.skip(fixed.end);

  if (header.type == LongPacketType::Retry) {
    // RFC 9000 §17.2.5: a Retry has no Length field; the token runs to the
    // integrity tag, which ends the datagram.
    if (reader.remaining() < kRetryIntegrityTagLength) return Error::Truncated;
    (void)reader.read_bytes(reader.remaining() - kRetryIntegrityTagLength, header.token);
    (void)reader.read_bytes(kRetryIntegrityTagLength, header.retry_integrity_tag);
    // length and packet_number_offset keep their zero defaults on this branch, so callers must
    // look at the type before using them.
    header.packet_size = bytes.size();
    return header;
  }

  if (header.type == LongPacketType::Initial) {
    uint64_t token_length = 0;
    if (!reader.read_varint(token_length)) return Error::Truncated;
    // The 64-bit comparison comes first, so a huge announced token is refused before its length is
    // used as a byte count.
    if (token_length > reader.remaining() || !reader.read_bytes(token_length, header.token)) return Error::Truncated;
  }
  if (!reader.read_varint(header.length)) return Error::Truncated;
  // Length counts from this position, so the offset is taken right after that field is read.
  header.packet_number_offset = reader.position();
  // Compare against what remains rather than adding to the offset, so that a
  // Length near 2^62 cannot wrap.
  if (header.length > reader.remaining()) return Error::Truncated;
  // The check above bounds this sum by the input size. With an offset of 18 and a Length of 100
  // the packet ends at 118, where a coalesced packet may begin.
  header.packet_size = header.packet_number_offset + header.length;
  return header;
}

Result<ShortHeader> parse_short_header(std::span<const uint8_t> packet, size_t destination_connection_id_length) {
  if (packet.empty()) return Error::Truncated;
  ShortHeader header;
  header.first_byte = packet[0];
  // Together the two tests admit only first bytes 0x40 to 0x7F.
  if ((header.first_byte & kLongHeaderBit) != 0 || (header.first_byte & kFixedBit) == 0) return kMalformed;
  // The empty case is already gone, so the subtraction cannot wrap, whereas adding 1 to a huge ID
  // length could.
  if (packet.size() - 1 < destination_connection_id_length) return Error::Truncated;
  header.destination_connection_id = packet.subspan(1, destination_connection_id_length);
  header.packet_number_offset = 1 + destination_connection_id_length;
  return header;
}

size_t long_header_length(const LongHeaderFields& fields) {
  // An Initial with an 8-byte destination ID, no source ID, no token, a 2-byte packet number and
  // 100 payload bytes takes 15 bytes here, 1 for the token length, 2 for a Length of 118 and 2 for
  // the packet number: 20.
  size_t length = 1 + 4 + 1 + fields.destination_connection_id.size() + 1 + fields.source_connection_id.size();
  if (fields.type == LongPacketType::Initial) length += varint_length(fields.token.size()) + fields.token.size();
  uint64_t length_field = fields.packet_number_length + fields.payload_length + kAeadTagLength;
  return length + varint_length(length_field) + fields.packet_number_length;
}

Result<size_t> append_long_header(ByteBuffer& out, const LongHeaderFields& fields) {
  if (fields.destination_connection_id.size() > kMaxConnectionIdLength ||
      fields.source_connection_id.size() > kMaxConnectionIdLength)
    return Error::TooLarge;
  if (fields.type == LongPacketType::Retry || !valid_packet_number_length(fields.packet_number_length))
    return Error::EncodingError;
  bool is_initial = fields.type == LongPacketType::Initial;
  uint64_t length_field = fields.packet_number_length + fields.payload_length + kAeadTagLength;
  if ((is_initial && fields.token.size() > kVarintMax) || length_field > kVarintMax) return Error::TooLarge;

  size_t header_length = long_header_length(fields);
  // This is the last step that can fail, so an error leaves no partial header behind.
  uint8_t* start = out.extend(header_length);
  if (start == nullptr) return Error::OutOfMemory;
  // start stays put as the base for the returned offset while at moves. The first byte of a
  // Handshake with a 2-byte packet number is 0xC0 | 0x20 | 0x01 = 0xE1.
  uint8_t* at = start;
  *at++ = static_cast<uint8_t>(0xC0 | static_cast<uint8_t>(fields.type) << 4 | (fields.packet_number_length - 1));
  write_u32(at, kQuicVersion1);
  at += 4;
  at = write_connection_id(at, fields.destination_connection_id);
  at = write_connection_id(at, fields.source_connection_id);
  if (is_initial) {
    at += write_varint(at, fields.token.size());
    if (!fields.token.empty()) std::memcpy(at, fields.token.data(), fields.token.size());
    at += fields.token.size();
  }
  at += write_varint(at, length_field);
  // Measured from this header's start, not the buffer's, since out may already hold an earlier
  // packet.
  size_t packet_number_offset = static_cast<size_t>(at - start);
  write_truncated_packet_number(at, fields.packet_number, fields.packet_number_length);
  return packet_number_offset;
}

Result<size_t> append_short_header(ByteBuffer& out, const ShortHeaderFields& fields) {
  if (fields.destination_connection_id.size() > kMaxConnectionIdLength) return Error::TooLarge;
  if (!valid_packet_number_length(fields.packet_number_length)) return Error::EncodingError;
  size_t packet_number_offset = 1 + fields.destination_connection_id.size();
  // No ID length is written; the receiver has to know it, as parse_short_header expects.
  uint8_t* start = out.extend(packet_number_offset + fields.packet_number_length);
  if (start == nullptr) return Error::OutOfMemory;
  // Key phase set and a 2-byte packet number give 0x40 | 0x04 | 0x01 = 0x45.
  start[0] = static_cast<uint8_t>(kFixedBit | (fields.key_phase ? 0x04 : 0) | (fields.packet_number_length - 1));
  if (!fields.destination_connection_id.empty())
    std::memcpy(start + 1, fields.destination_connection_id.data(), fields.destination_connection_id.size());
  write_truncated_packet_number(start + packet_number_offset, fields.packet_number, fields.packet_number_length);
  return packet_number_offset;
}

}  // namespace wirl::quic
