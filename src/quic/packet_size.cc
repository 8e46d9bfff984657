// Packet size budgets and padding (RFC 9000 §14.1; RFC 9001 §5.4.2).
#include "quic/packet_size.h"

#include "quic/frame_writer.h"

#include <algorithm>

namespace wirl::quic {

size_t short_header_overhead(size_t destination_connection_id_length) {
  return 1 + destination_connection_id_length;
}

size_t long_header_overhead(size_t destination_connection_id_length, size_t source_connection_id_length,
                            size_t initial_token_length) {
  return 7 + destination_connection_id_length + source_connection_id_length + initial_token_length + 8;
}

size_t frame_payload_budget(uint64_t peer_max_udp_payload_size, size_t header_overhead) {
  uint64_t reserved = uint64_t{header_overhead} + kMinimumFramePayloadLength;
  if (reserved >= peer_max_udp_payload_size) return 0;
  return static_cast<size_t>(std::min<uint64_t>(kMaxFramePayloadLength, peer_max_udp_payload_size - reserved));
}

Error pad_frame_payload(ByteBuffer& payload, size_t minimum_length) {
  if (payload.size() >= minimum_length) return Error::None;
  return append_padding(payload, minimum_length - payload.size());
}

size_t initial_padding_length(const LongHeaderFields& header) {
  return long_packet_padding_length(header, kMinimumInitialDatagramSize);
}

size_t long_packet_padding_length(const LongHeaderFields& header, size_t target_size) {
  size_t size = long_header_length(header) + header.payload_length + kAeadTagLength;
  if (size >= target_size) return 0;
  size_t padding = target_size - size;
  // Padding may push the Length field from one byte to two (at a value of
  // 64); one PADDING byte fewer then gives exactly the target again, unless
  // that shrinks the field back, in which case the packet ends one byte
  // beyond it.
  LongHeaderFields padded = header;
  padded.payload_length += padding;
  if (long_header_length(padded) > long_header_length(header)) {
    padded.payload_length -= 1;
    if (long_header_length(padded) > long_header_length(header)) padding -= 1;
  }
  return padding;
}

}  // namespace wirl::quic
