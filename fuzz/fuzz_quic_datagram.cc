// Fuzzes the QUIC datagram walk, the long and short header parsers and
// writers, Version Negotiation parsing and building, packet-number recovery,
// and parse_datagram_header.
//
// The walk must cover the datagram with contiguous packets, classify each as
// the header parsers do, end only where its contract says a datagram is
// dropped, and then stay ended. Parsed headers are written again with
// append_long_header / append_short_header and must parse back to the same
// fields. parse_datagram_header is compared with a reading of the invariant
// header fields done here.
//
// Input layout:
//   byte 0     bit 0: walk as a server; bit 1: pad the datagram with zeros to
//              1200 bytes; bits 2-6: short-header connection ID length (mod 21)
//   bytes 1-8  the largest packet number received, for recovery (62 bits used)
//   the rest   the datagram
#include <optional>
#include <vector>

#include "common/byte_buffer.h"
#include "common/varint.h"
#include "fuzz_support.h"
#include "quic/datagram_header.h"
#include "quic/datagram_walk.h"
#include "quic/packet_header.h"
#include "quic/packet_number.h"
#include "quic/packet_size.h"
#include "quic/stateless_packets.h"

namespace {

using namespace wirl::quic;
using wirl::Error;
using wirl::Result;
using wirl::fuzz::Bytes;
using wirl::fuzz::same_bytes;

// Assembles four big-endian bytes; 00 00 00 01 gives 1. The caller must have at least four bytes
// at p, as there is no length here. Each byte is widened to uint32_t before its shift, so a top
// byte of 0x80 or more does not shift into the sign bit of an int.
uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The version-independent fields read directly: first byte, version, two
// length-prefixed connection IDs of at most 20 bytes.
struct Invariants {
  // Stays false on each early return of read_invariants. The version and destination ID may
  // already be filled in by then, so callers test this before they use the other fields.
  bool ok = false;
  uint32_t version = 0;
  std::span<const uint8_t> dcid, scid;
  // Offset of the first byte after the source connection ID, where the token length of a version 1
  // Initial or the list of a Version Negotiation packet starts.
  size_t end = 0;
};

Invariants read_invariants(std::span<const uint8_t> bytes) {
  Invariants out;
  // Seven bytes is the shortest readable header: one first byte, four of version and two length
  // bytes for empty IDs. Both top bits must be set, whatever the version.
  if (bytes.size() < 7 || (bytes[0] & 0xC0) != 0xC0) return out;
  out.version = read_u32(bytes.data() + 1);
  size_t at = 5;
  size_t dcid_length = bytes[at++];
  // The size left is compared before subspan is called, because subspan does not check its bounds.
  // With IDs of 8 and 0 bytes, the first ID takes bytes 6 to 13, byte 14 is the second length, and
  // end is 15.
  if (dcid_length > 20 || bytes.size() - at < dcid_length) return out;
  out.dcid = bytes.subspan(at, dcid_length);
  at += dcid_length;
  // The first ID may reach exactly to the end of the input, which leaves no byte to read the
  // second length from.
  if (at >= bytes.size()) return out;
  size_t scid_length = bytes[at++];
  if (scid_length > 20 || bytes.size() - at < scid_length) return out;
  out.scid = bytes.subspan(at, scid_length);
  out.end = at + scid_length;
  out.ok = true;
  return out;
}

// Works out from the raw bytes alone whether the datagram must be accepted and with which fields,
// then compares that with the parser's result. Both directions are checked: a bad header must be
// refused, and a readable one must not be.
void check_datagram_header(std::span<const uint8_t> datagram) {
  Result<DatagramHeader> parsed = parse_datagram_header(datagram);
  if (datagram.empty()) {
    FUZZ_CHECK(!parsed.ok(), "empty datagram routed");
    return;
  }
  if ((datagram[0] & 0x80) == 0) {
    // The short header carries no connection ID length, so the parser can report nothing beyond
    // acceptance; the fields tested next must all keep their empty values.
    FUZZ_CHECK(parsed.ok() == ((datagram[0] & 0x40) != 0), "short header acceptance follows the fixed bit");
    if (parsed.ok()) {
      const DatagramHeader& h = parsed.value();
      FUZZ_CHECK(!h.is_long_header && !h.is_initial && h.version == 0 && h.destination_connection_id.empty() &&
                     h.source_connection_id.empty() && h.token.empty(),
                 "short header with long-header fields");
    }
    return;
  }
  Invariants expected = read_invariants(datagram);
  if (!expected.ok) {
    FUZZ_CHECK(!parsed.ok(), "unreadable long header routed");
    return;
  }
  // A token exists only in an Initial, and the type bits are read as Initial only for version 1.
  // For other versions and types the token stays empty, and the last check expects the same of the
  // parser.
  bool initial = expected.version == kQuicVersion1 && (datagram[0] & 0xF0) == 0xC0;
  std::span<const uint8_t> token;
  if (initial) {
    Result<wirl::DecodedVarint> length = wirl::decode_varint(datagram.subspan(expected.end));
    size_t after = expected.end + (length.ok() ? length.value().length : 0);
    // The token length is compared as a 64-bit value before it is narrowed to size_t, so a huge
    // varint cannot wrap into a small one. With end 15, a datagram of 40 bytes and a length byte
    // of 0x05, after is 16, 24 bytes remain, and the token is bytes 16 to 20.
    if (!length.ok() || length.value().value > datagram.size() - after) {
      FUZZ_CHECK(!parsed.ok(), "Initial with a truncated token routed");
      return;
    }
    token = datagram.subspan(after, static_cast<size_t>(length.value().value));
  }
  FUZZ_CHECK(parsed.ok(), "readable long header not routed");
  const DatagramHeader& h = parsed.value();
  FUZZ_CHECK(h.is_long_header && h.version == expected.version && h.is_initial == initial, "routing fields");
  FUZZ_CHECK(same_bytes(h.destination_connection_id, expected.dcid) && same_bytes(h.source_connection_id, expected.scid),
             "routing connection IDs");
  FUZZ_CHECK(same_bytes(h.token, token), "routing token");
}

// Compares the ID, token and tag views by content and the remaining fields by value, so two
// separate parses of the same bytes count as equal.
bool same_long_header(const LongHeader& a, const LongHeader& b) {
  return a.type == b.type && a.first_byte == b.first_byte && a.version == b.version &&
         same_bytes(a.destination_connection_id, b.destination_connection_id) &&
         same_bytes(a.source_connection_id, b.source_connection_id) && same_bytes(a.token, b.token) &&
         same_bytes(a.retry_integrity_tag, b.retry_integrity_tag) && a.length == b.length &&
         a.packet_number_offset == b.packet_number_offset && a.packet_size == b.packet_size;
}

// Writes a parsed Initial, 0-RTT or Handshake header again and parses it back.
void check_long_header_round_trip(const LongHeader& header, std::span<const uint8_t> packet) {
  // The low two bits hold the packet number length less one, so 0xC3 means four bytes.
  size_t pn_length = (header.first_byte & 0x03) + 1;
  // Besides skipping packets too short to rebuild, this keeps the payload_length subtraction below
  // from wrapping. It also keeps the packet number reads inside the packet, given that the caller
  // has already checked that packet_size is packet_number_offset plus length.
  if (header.length < pn_length + kAeadTagLength) return;  // no room for a packet number and a tag
  LongHeaderFields fields;
  fields.type = header.type;
  fields.destination_connection_id = header.destination_connection_id;
  fields.source_connection_id = header.source_connection_id;
  if (header.type == LongPacketType::Initial) fields.token = header.token;
  fields.packet_number_length = pn_length;
  uint64_t pn = 0;
  for (size_t i = 0; i < pn_length; ++i) pn = pn << 8 | packet[header.packet_number_offset + i];
  fields.packet_number = pn;
  // Length counts the packet number, the payload and the tag. A Length of 50 with a 2-byte packet
  // number and a 16-byte tag leaves a payload of 32.
  fields.payload_length = static_cast<size_t>(header.length) - pn_length - kAeadTagLength;

  wirl::ByteBuffer out;
  Result<size_t> offset = append_long_header(out, fields);
  FUZZ_CHECK(offset.ok(), "a parsed header cannot be written");
  FUZZ_CHECK(out.size() == long_header_length(fields), "long_header_length differs from what was written");
  FUZZ_CHECK(offset.value() + pn_length == out.size(), "packet number offset of the written header");
  size_t header_size = out.size();
  // The parser needs as many bytes after the header as the Length field announces, so a zero body
  // of payload plus tag size is added. Its content does not matter, since nothing here decrypts
  // it.
  FUZZ_CHECK(out.extend(fields.payload_length + kAeadTagLength) != nullptr, "allocation");
  std::memset(out.data() + header_size, 0, fields.payload_length + kAeadTagLength);
  Result<LongHeader> again = parse_long_header(out.view());
  FUZZ_CHECK(again.ok(), "a written header does not parse");
  const LongHeader& h = again.value();
  // The first byte is rebuilt rather than compared with the input's, because bits 2 and 3 of the
  // input may be set while the writer leaves them clear. A Handshake header (type 2) with a 2-byte
  // packet number must give 0xE1.
  FUZZ_CHECK(h.type == header.type && h.first_byte == (0xC0 | static_cast<uint8_t>(header.type) << 4 | (pn_length - 1)),
             "written first byte");
  FUZZ_CHECK(same_bytes(h.destination_connection_id, header.destination_connection_id) &&
                 same_bytes(h.source_connection_id, header.source_connection_id) && same_bytes(h.token, fields.token),
             "written connection IDs or token");
  // The size is compared with the new buffer, not with the original packet: the input may have
  // spent more bytes than needed on its varints, so the two sizes can differ while Length stays
  // equal.
  FUZZ_CHECK(h.length == header.length && h.packet_number_offset == offset.value() && h.packet_size == out.size(),
             "written Length field");
  uint64_t pn_again = 0;
  for (size_t i = 0; i < pn_length; ++i) pn_again = pn_again << 8 | out.data()[h.packet_number_offset + i];
  FUZZ_CHECK(pn_again == pn, "written packet number");
}

// Needs a non-empty packet, since it reads packet[0] and subtracts one from the size; the walk
// loop checks that before calling. The expected order of errors is fixed too: a wrong first byte
// gives kMalformed even when the packet is also too short for its ID.
void check_short_header(std::span<const uint8_t> packet, size_t dcid_length) {
  Result<ShortHeader> parsed = parse_short_header(packet, dcid_length);
  bool shape_ok = (packet[0] & 0x80) == 0 && (packet[0] & 0x40) != 0;
  if (!shape_ok) {
    FUZZ_CHECK(!parsed.ok() && parsed.error() == kMalformed, "short header shape");
    return;
  }
  if (packet.size() - 1 < dcid_length) {
    FUZZ_CHECK(!parsed.ok() && parsed.error() == Error::Truncated, "short header shorter than its ID");
    return;
  }
  FUZZ_CHECK(parsed.ok(), "short header refused");
  const ShortHeader& h = parsed.value();
  FUZZ_CHECK(h.first_byte == packet[0] && same_bytes(h.destination_connection_id, packet.subspan(1, dcid_length)) &&
                 h.packet_number_offset == 1 + dcid_length,
             "short header fields");

  ShortHeaderFields fields;
  fields.destination_connection_id = h.destination_connection_id;
  fields.key_phase = (packet[0] & 0x04) != 0;
  fields.packet_number_length = (packet[0] & 0x03) + 1;
  // One byte fits each of the four packet number lengths, so the writer can take the value
  // whichever length the first byte chose. The number is only test data; it need not be the
  // packet's own.
  fields.packet_number = packet.size() > 1 ? packet.back() : 0;
  wirl::ByteBuffer out;
  Result<size_t> offset = append_short_header(out, fields);
  FUZZ_CHECK(offset.ok() && offset.value() == 1 + dcid_length, "writing a short header");
  FUZZ_CHECK(out.size() == offset.value() + fields.packet_number_length, "written short header size");
  Result<ShortHeader> again = parse_short_header(out.view(), dcid_length);
  FUZZ_CHECK(again.ok(), "a written short header does not parse");
  // Bits 3 to 5 of the input are not carried over, so they are expected to be zero. Key phase set
  // with a 2-byte packet number gives 0x40 | 0x04 | 0x01 = 0x45.
  uint8_t expected_first = static_cast<uint8_t>(0x40 | (fields.key_phase ? 0x04 : 0) | (fields.packet_number_length - 1));
  FUZZ_CHECK(again.value().first_byte == expected_first, "written short first byte");
  FUZZ_CHECK(same_bytes(again.value().destination_connection_id, fields.destination_connection_id), "written short ID");
  FUZZ_CHECK(out.data()[out.size() - 1] == static_cast<uint8_t>(fields.packet_number), "written short packet number");
}

// The walk hands over version 0 packets even when their version list is malformed, so both
// outcomes of the parser are legal here and the list size decides which one is due.
void check_version_negotiation(const WalkedPacket& packet) {
  Result<VersionNegotiation> parsed = parse_version_negotiation(packet.bytes);
  Invariants fixed = read_invariants(packet.bytes);
  FUZZ_CHECK(fixed.ok, "walked Version Negotiation without invariants");
  size_t list_size = packet.bytes.size() - fixed.end;
  // Versions take four bytes each. With two empty IDs the list starts at offset 7, so a 15-byte
  // packet holds two versions, while a 14-byte or a 7-byte one must be refused.
  FUZZ_CHECK(parsed.ok() == (list_size > 0 && list_size % 4 == 0), "Version Negotiation list acceptance");
  if (parsed.ok()) {
    const VersionNegotiation& vn = parsed.value();
    FUZZ_CHECK(same_bytes(vn.destination_connection_id, fixed.dcid) && same_bytes(vn.source_connection_id, fixed.scid),
               "Version Negotiation connection IDs");
    FUZZ_CHECK(vn.versions.size() == list_size, "Version Negotiation list view");
    bool has_one = false;
    for (size_t at = 0; at < list_size; at += 4) has_one |= read_u32(vn.versions.data() + at) == kQuicVersion1;
    FUZZ_CHECK(vn.offers(kQuicVersion1) == has_one, "offers(1) differs from the list");
  }
  // The answer to this packet's IDs echoes them crosswise and offers version 1.
  wirl::ByteBuffer out;
  // Takes the IDs from read_invariants, not from the parsed record, so the building side is tested
  // even when the received list was refused.
  FUZZ_CHECK(build_version_negotiation(fixed.dcid, fixed.scid, out) == Error::None, "building Version Negotiation");
  Result<VersionNegotiation> answer = parse_version_negotiation(out.view());
  FUZZ_CHECK(answer.ok(), "a built Version Negotiation does not parse");
  FUZZ_CHECK(same_bytes(answer.value().destination_connection_id, fixed.scid) &&
                 same_bytes(answer.value().source_connection_id, fixed.dcid),
             "built Version Negotiation does not echo the IDs crosswise");
  FUZZ_CHECK(answer.value().versions.size() == 4 && answer.value().offers(kQuicVersion1), "built version list");
}

// Expects largest to be below kMaxPacketNumber, which the entry point arranges, so that largest +
// 1 is still a valid packet number.
void check_recovery(uint64_t largest, std::span<const uint8_t> datagram) {
  if (datagram.empty()) return;
  size_t length = (datagram[0] & 0x03) + 1;
  uint64_t truncated = 0;
  for (size_t i = 0; i < length && i < datagram.size(); ++i) truncated = truncated << 8 | datagram[i];
  uint64_t window = uint64_t{1} << (8 * length), half = window / 2;
  truncated &= window - 1;
  uint64_t recovered = recover_packet_number(largest, truncated, length);
  FUZZ_CHECK((recovered & (window - 1)) == truncated, "recovered number does not end in the truncated bits");
  FUZZ_CHECK(recovered <= kMaxPacketNumber, "recovered number above 2^62 - 1");
  uint64_t expected = largest + 1;
  // The window test is left out near both ends of the number space, where the closest candidate
  // could be negative or above the maximum. It also keeps expected - half from wrapping. For
  // length 1 and largest 999, expected is 1000 and the result must lie in 873 to 1128, so
  // truncated 0x10 recovers as 1040.
  if (expected >= window && expected + window <= kMaxPacketNumber)
    FUZZ_CHECK(recovered > expected - half && recovered <= expected + half, "recovered number outside the window");
  // Sending side: a number truncated to the length chosen for it is recovered.
  uint64_t sent = largest + 1 + (truncated % 1000);
  // Here largest stands for the highest number the peer has acknowledged. The distances run from 1
  // to 1000, which crosses the point where one byte stops being enough: a 1-byte form recovers
  // only up to largest + 129.
  if (sent <= kMaxPacketNumber) {
    size_t send_length = packet_number_length(sent, largest);
    FUZZ_CHECK(send_length >= 1 && send_length <= 4, "packet number length outside 1..4");
    uint8_t bytes[4];
    write_truncated_packet_number(bytes, sent, send_length);
    uint64_t value = 0;
    for (size_t i = 0; i < send_length; ++i) value = value << 8 | bytes[i];
    FUZZ_CHECK(recover_packet_number(largest, value, send_length) == sent, "a sent number is not recovered");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirl::fuzz::ControlReader control(data, size);
  uint8_t flags = control.byte();
  uint64_t largest = control.u64() & kMaxPacketNumber;
  // check_recovery works with largest + 1, which would otherwise exceed the maximum packet number.
  if (largest == kMaxPacketNumber) --largest;
  std::span<const uint8_t> rest = control.rest();
  bool is_server = (flags & 1) != 0;
  // Folds five bits into 0 to 20, the lengths a connection ID may have here. Flags of 0x57 mean
  // server and padding, and (0x15 % 21) gives length 0.
  size_t short_dcid_length = ((flags >> 2) & 0x1F) % 21;
  // A copy is needed because padding changes the size. The view taken below and the packets of the
  // walk point into this vector, so it must not be resized after that.
  Bytes datagram(rest.begin(), rest.end());
  if ((flags & 2) && datagram.size() < kMinimumInitialDatagramSize) datagram.resize(kMinimumInitialDatagramSize, 0);
  std::span<const uint8_t> whole(datagram);

  check_datagram_header(whole);
  check_recovery(largest, whole);

  DatagramWalker walker(whole, is_server);
  size_t position = 0;
  bool first = true;
  // The loop ends because each packet is checked to be non-empty and within the bytes left, so
  // position grows on each pass and cannot go past the end.
  for (;;) {
    std::optional<WalkedPacket> packet = walker.next();
    if (!packet) break;
    FUZZ_CHECK(position < whole.size(), "packet past the end of the datagram");
    const WalkedPacket& p = *packet;
    // Comparing addresses proves that the packet is a view into the datagram itself, starting
    // exactly where the previous one stopped.
    FUZZ_CHECK(!p.bytes.empty() && p.bytes.data() == whole.data() + position && p.bytes.size() <= whole.size() - position,
               "packets are not contiguous");
    std::span<const uint8_t> rest_of_datagram = whole.subspan(position);
    bool ends_datagram = false;
    switch (p.type) {
      case WalkedPacketType::ShortHeader:
        // Only bit 7 is required to be clear. A packet with the fixed bit clear is still walked as
        // a short header, as happens with zero padding after a long packet; check_short_header
        // then expects the parser to refuse it.
        FUZZ_CHECK((p.bytes[0] & 0x80) == 0, "short header with bit 7 set");
        ends_datagram = true;
        check_short_header(p.bytes, short_dcid_length);
        break;
      case WalkedPacketType::VersionNegotiation:
      case WalkedPacketType::UnsupportedVersion: {
        Invariants fixed = read_invariants(rest_of_datagram);
        FUZZ_CHECK(fixed.ok && fixed.version != kQuicVersion1, "walked non-v1 packet");
        FUZZ_CHECK((fixed.version == 0) == (p.type == WalkedPacketType::VersionNegotiation), "version 0 type");
        FUZZ_CHECK(p.header.version == fixed.version && p.header.first_byte == rest_of_datagram[0] &&
                       same_bytes(p.header.destination_connection_id, fixed.dcid) &&
                       same_bytes(p.header.source_connection_id, fixed.scid),
                   "non-v1 packet fields");
        // Packets of other versions have no Length field this code could read, so they must take
        // the whole rest of the datagram, as short headers and Retry do.
        ends_datagram = true;
        if (p.type == WalkedPacketType::VersionNegotiation) check_version_negotiation(p);
        break;
      }
      case WalkedPacketType::Initial:
      case WalkedPacketType::ZeroRtt:
      case WalkedPacketType::Handshake:
      case WalkedPacketType::Retry: {
        Result<LongHeader> parsed = parse_long_header(rest_of_datagram);
        FUZZ_CHECK(parsed.ok() && same_long_header(parsed.value(), p.header), "walked header differs from the parser's");
        FUZZ_CHECK(p.bytes.size() == p.header.packet_size, "packet bytes differ from packet_size");
        FUZZ_CHECK(static_cast<uint8_t>(p.header.type) == ((rest_of_datagram[0] >> 4) & 3), "long packet type bits");
        if (p.type == WalkedPacketType::Initial) {
          FUZZ_CHECK(p.header.type == LongPacketType::Initial, "Initial type");
          // The limit applies to the whole datagram, not to the single packet, and only on the
          // server side.
          FUZZ_CHECK(!is_server || whole.size() >= kMinimumInitialDatagramSize, "server took a short Initial datagram");
        }
        if (p.type == WalkedPacketType::Retry) {
          FUZZ_CHECK(p.header.retry_integrity_tag.size() == kRetryIntegrityTagLength, "Retry tag size");
          ends_datagram = true;
        } else {
          // Must come before the round trip, which relies on this sum to read the packet number
          // within bounds. Retry is left out because it has neither a Length nor a packet number.
          FUZZ_CHECK(p.header.packet_size == p.header.packet_number_offset + p.header.length, "packet size");
          check_long_header_round_trip(p.header, p.bytes);
        }
        break;
      }
    }
    if (ends_datagram) FUZZ_CHECK(p.bytes.size() == rest_of_datagram.size(), "a final packet stops short");
    // Routing looks at the start of the datagram, so it can be compared with the first packet
    // only. A short header is skipped because routing returns no ID for it.
    if (first) {
      Result<DatagramHeader> routed = parse_datagram_header(whole);
      if (p.type != WalkedPacketType::ShortHeader)
        FUZZ_CHECK(routed.ok() && same_bytes(routed.value().destination_connection_id, p.header.destination_connection_id),
                   "routing disagrees with the walk");
    }
    first = false;
    position += p.bytes.size();
  }
  // The walk ended: either at the end, or where a datagram is to be dropped.
  if (position < whole.size()) {
    std::span<const uint8_t> dropped = whole.subspan(position);
    FUZZ_CHECK((dropped[0] & 0x80) != 0, "a short header was dropped");
    Invariants fixed = read_invariants(dropped);
    // When the invariant fields cannot be read, dropping is right and nothing more is checked.
    // When they can, the rest must be version 1 and either fail to parse or be an Initial in a
    // datagram too small for a server.
    if (fixed.ok) {
      FUZZ_CHECK(fixed.version == kQuicVersion1, "a non-v1 packet was dropped");
      Result<LongHeader> parsed = parse_long_header(dropped);
      FUZZ_CHECK(!parsed.ok() || (is_server && parsed.value().type == LongPacketType::Initial &&
                                  whole.size() < kMinimumInitialDatagramSize),
                 "a readable packet was dropped");
    }
  }
  // Asked twice, so that a walker which ends once and then starts again on a later call is caught
  // as well.
  FUZZ_CHECK(!walker.next().has_value() && !walker.next().has_value(), "the walk resumed after ending");
  return 0;
}
