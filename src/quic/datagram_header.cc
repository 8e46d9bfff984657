// parse_datagram_header: stateless routing view of a datagram's first packet
// (RFC 8999 §5 for the version-independent fields, RFC 9000 §17.2.2 for the
// Initial token).
#include "quic/datagram_header.h"

#include "common/byte_reader.h"
#include "quic/packet_header.h"

namespace wirl::quic {

Result<DatagramHeader> parse_datagram_header(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return kMalformed;
  DatagramHeader header;
  if ((datagram[0] & 0x80) == 0) {
    if ((datagram[0] & 0x40) == 0) return kMalformed;
    return header;
  }

  Result<LongHeaderInvariants> invariants = parse_long_header_invariants(datagram);
  if (!invariants.ok()) return kMalformed;
  const LongHeaderInvariants& fixed = invariants.value();
  header.destination_connection_id = fixed.destination_connection_id;
  header.source_connection_id = fixed.source_connection_id;
  header.version = fixed.version;
  header.is_long_header = true;

  // Only a version 1 Initial carries a token this function understands; the
  // type bits of other versions may mean anything.
  bool is_initial_type = (fixed.first_byte & 0xF0) == 0xC0;
  if (!is_initial_type || fixed.version != kQuicVersion1) return header;
  ByteReader reader(datagram.subspan(fixed.end));
  uint64_t token_length = 0;
  if (!reader.read_varint(token_length) || token_length > reader.remaining() ||
      !reader.read_bytes(token_length, header.token))
    return kMalformed;
  header.is_initial = true;
  return header;
}

}  // namespace wirl::quic
