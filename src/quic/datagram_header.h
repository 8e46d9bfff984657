// Routing information from the first packet of a datagram, read without any
// connection state, for an endpoint that shares one UDP socket among many
// connections. Backs the module function parse_datagram_header.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace wirl::quic {

// Spans point into the datagram passed to parse_datagram_header.
struct DatagramHeader {
  std::span<const uint8_t> destination_connection_id;  // empty for a short header
  std::span<const uint8_t> source_connection_id;       // empty for a short header
  uint32_t version = 0;                                // 0 for a short header
  bool is_long_header = false;
  bool is_initial = false;            // only a version 1 Initial
  std::span<const uint8_t> token;     // the Token of a version 1 Initial, else empty
};

// Reads the header of the first packet in `datagram`.
// - Short header (bit 7 clear, fixed bit set): every field empty or false.
//   Its Destination Connection ID has no length on the wire, so routing it is
//   left to the endpoint, which knows the lengths of its own IDs.
// - Long header: both connection IDs and the version, whatever the version;
//   for a version 1 Initial also the token. Nothing after the Source
//   Connection ID is read for any other long header.
// Errors (kMalformed for all; the endpoint only needs "not routable"): an
// empty datagram; a short header with the fixed bit clear; a long header
// shorter than 7 bytes, with a first byte below 0xC0, a connection-ID length
// above 20 or an ID past the end; a version 1 Initial whose Token Length or
// token runs past the end.
Result<DatagramHeader> parse_datagram_header(std::span<const uint8_t> datagram);

}  // namespace wirl::quic
