// The walk over the coalesced packets of one datagram (RFC 9000 §12.2).
#include "quic/datagram_walk.h"

#include "quic/packet_size.h"

namespace wirl::quic {

namespace {

WalkedPacketType type_of(LongPacketType type) {
  switch (type) {
    case LongPacketType::Initial: return WalkedPacketType::Initial;
    case LongPacketType::ZeroRtt: return WalkedPacketType::ZeroRtt;
    case LongPacketType::Handshake: return WalkedPacketType::Handshake;
    case LongPacketType::Retry: return WalkedPacketType::Retry;
  }
  return WalkedPacketType::Retry;
}

}  // namespace

std::optional<WalkedPacket> DatagramWalker::next() {
  if (position_ >= datagram_.size()) return std::nullopt;
  std::span<const uint8_t> rest = datagram_.subspan(position_);
  WalkedPacket packet;

  // A short header has no length: it always ends the datagram (RFC 9000 §12.2).
  if ((rest[0] & 0x80) == 0) {
    packet.type = WalkedPacketType::ShortHeader;
    packet.bytes = rest;
    position_ = datagram_.size();
    return packet;
  }

  // From here on, any failure drops the rest of the datagram: without a
  // trustworthy Length there is no way to find the next packet.
  Result<LongHeaderInvariants> invariants = parse_long_header_invariants(rest);
  if (!invariants.ok()) {
    position_ = datagram_.size();
    return std::nullopt;
  }
  uint32_t version = invariants.value().version;
  if (version != kQuicVersion1) {
    packet.type = version == kVersionNegotiationVersion ? WalkedPacketType::VersionNegotiation
                                                        : WalkedPacketType::UnsupportedVersion;
    packet.bytes = rest;
    packet.header.first_byte = invariants.value().first_byte;
    packet.header.version = version;
    packet.header.destination_connection_id = invariants.value().destination_connection_id;
    packet.header.source_connection_id = invariants.value().source_connection_id;
    position_ = datagram_.size();
    return packet;
  }

  Result<LongHeader> header = parse_long_header(rest);
  bool short_initial_datagram = header.ok() && header.value().type == LongPacketType::Initial && is_server_ &&
                                datagram_.size() < kMinimumInitialDatagramSize;
  if (!header.ok() || short_initial_datagram) {
    position_ = datagram_.size();
    return std::nullopt;
  }
  packet.header = header.value();
  packet.type = type_of(packet.header.type);
  packet.bytes = rest.first(packet.header.packet_size);
  position_ += packet.header.packet_size;
  return packet;
}

}  // namespace wirl::quic
