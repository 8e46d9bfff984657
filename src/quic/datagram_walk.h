// Splits a received datagram into its coalesced packets (RFC 9000 §12.2) and
// classifies each, applying the rules that need no keys or connection state:
// malformed long headers and short server Initial datagrams end the walk,
// Version Negotiation, unknown versions, Retry and short headers take the
// rest of the datagram. Opening packets and deciding what they mean is the
// connection's job.
//
// Packet views point into the datagram and live as long as it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quic/packet_header.h"

namespace wirl::quic {

enum class WalkedPacketType : uint8_t {
  Initial,
  ZeroRtt,
  Handshake,
  Retry,
  VersionNegotiation,  // version 0: parse with parse_version_negotiation
  UnsupportedVersion,  // any other version: a server answers it, a client ignores it
  ShortHeader,         // 1-RTT, or anything with bit 7 clear: the connection matches its IDs
};

struct WalkedPacket {
  WalkedPacketType type = WalkedPacketType::ShortHeader;
  // The packet: from its first byte to packet_number_offset + Length for
  // Initial, 0-RTT and Handshake; to the end of the datagram for the others.
  std::span<const uint8_t> bytes;
  // Initial, 0-RTT, Handshake, Retry: the parsed header. VersionNegotiation
  // and UnsupportedVersion: only first_byte, version and the connection IDs
  // are set. ShortHeader: unset.
  LongHeader header;
};

class DatagramWalker {
 public:
  // `is_server` applies the server's rule that an Initial packet is accepted
  // only in a datagram of at least 1200 bytes (RFC 9000 §14.1).
  DatagramWalker(std::span<const uint8_t> datagram, bool is_server)
      : datagram_(datagram), is_server_(is_server) {}

  // The next packet, or nullopt once the datagram is consumed or the rest of
  // it has been dropped (a malformed or truncated long header, a Length
  // beyond the datagram, or a server Initial in a short datagram). A packet
  // the connection then fails to open does not stop the walk: it calls next()
  // again.
  std::optional<WalkedPacket> next();

 private:
  std::span<const uint8_t> datagram_;
  size_t position_ = 0;
  bool is_server_ = false;
};

}  // namespace wirl::quic
