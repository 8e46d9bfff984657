// Size rules for the packets the library sends: the frame payload budget of
// one packet, the padding of small control packets, and the padding that
// brings an Initial packet to the 1200 bytes RFC 9000 §14.1 requires (every
// Initial packet of a client, the ack-eliciting ones of a server).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/packet_header.h"

namespace wirl::quic {

// Frame bytes of one packet never exceed this, which keeps every datagram at
// about 1200 bytes whatever the peer's max_udp_payload_size allows.
inline constexpr size_t kMaxFramePayloadLength = 1136;
// Frame payloads are padded to at least this so that header protection can
// always take its sample (4 + 16 bytes from the packet number, RFC 9001
// §5.4.2), whatever the packet-number length.
inline constexpr size_t kMinimumFramePayloadLength = 20;
// A client's Initial datagrams, a server's ack-eliciting ones, and a server's
// acceptable Initial datagrams, are at least this long (RFC 9000 §14.1).
inline constexpr size_t kMinimumInitialDatagramSize = 1200;

// Header bytes a packet costs beyond its frames and AEAD tag, for budgeting:
// 1 + DCID for a short header; for a long header 7 + DCID + SCID + token
// length (Initial only) + 8, where the 8 covers the Token Length, Length and
// Packet Number fields at their largest.
size_t short_header_overhead(size_t destination_connection_id_length);
size_t long_header_overhead(size_t destination_connection_id_length, size_t source_connection_id_length,
                            size_t initial_token_length);

// Frame bytes one packet may carry: the smaller of kMaxFramePayloadLength and
// the peer's max_udp_payload_size minus the header overhead minus 20; 0 when
// the overhead plus 20 already reaches the peer's limit.
size_t frame_payload_budget(uint64_t peer_max_udp_payload_size, size_t header_overhead);

// Appends PADDING (zero bytes) to `payload` until it holds at least
// `minimum_length` bytes. Fails only with OutOfMemory.
[[nodiscard]] Error pad_frame_payload(ByteBuffer& payload, size_t minimum_length);

// PADDING bytes to add to the frames of an Initial packet described by
// `header` (whose payload_length is the unpadded frame length) so that the
// whole packet, header and AEAD tag included, is 1200 bytes; 0 when it
// already is at least that long. The Length field is sized for the padded
// payload, so a packet whose Length grows from 1 to 2 bytes is still exactly
// 1200 bytes long.
size_t initial_padding_length(const LongHeaderFields& header);

// The same for a long-header packet of `target_size` bytes (a packet that
// fills what is left of a datagram whose first packet is an Initial).
size_t long_packet_padding_length(const LongHeaderFields& header, size_t target_size);

}  // namespace wirl::quic
