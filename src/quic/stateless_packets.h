// The two QUIC packets that carry no protected payload and can be answered
// without connection state: Version Negotiation (RFC 9000 §17.2.1, §6) and
// Retry (RFC 9000 §17.2.5, RFC 9001 §5.8). Building either needs no keys;
// the Retry Integrity Tag is computed by a caller-supplied AES-128-GCM
// function, so this file stays free of cryptography.
//
// Parsed views point into the caller's packet bytes and live as long as they.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/packet_header.h"

namespace wirl::quic {

struct VersionNegotiation {
  std::span<const uint8_t> destination_connection_id;
  std::span<const uint8_t> source_connection_id;
  std::span<const uint8_t> versions;  // 4-byte big-endian entries, at least one

  bool offers(uint32_t version) const;
};

// Parses a Version Negotiation packet (the whole rest of its datagram).
// Errors: those of parse_long_header_invariants; kMalformed when the version
// field is not 0 or the version list is empty or not a multiple of 4 bytes
// (RFC 9000 §17.2.1), all reasons for a client to ignore the packet.
Result<VersionNegotiation> parse_version_negotiation(std::span<const uint8_t> packet);

// Appends the Version Negotiation packet that answers a long header with
// Destination Connection ID `received_destination_id` and Source Connection
// ID `received_source_id`: the IDs are echoed crosswise (the reply's DCID is
// the received SCID) and the only version offered is 1. Bytes: 0xC0, version
// 0, DCID length and DCID, SCID length and SCID, 00 00 00 01.
// Errors: TooLarge when either ID exceeds 20 bytes; OutOfMemory.
[[nodiscard]] Error build_version_negotiation(std::span<const uint8_t> received_destination_id,
                                              std::span<const uint8_t> received_source_id, ByteBuffer& out);

// Computes the Retry Integrity Tag: the AES-128-GCM tag, under the fixed QUIC
// version 1 Retry key and nonce (RFC 9001 §5.8), of an empty plaintext with
// `pseudo_packet` as associated data. Returns Error::None or the cipher's error.
using RetryIntegrityTagFunction = Error (*)(std::span<const uint8_t> pseudo_packet,
                                            std::span<uint8_t, kRetryIntegrityTagLength> tag);

// Appends the Retry pseudo-packet (RFC 9001 §5.8): the length of the original
// Destination Connection ID as one byte, that ID, then the Retry packet
// without its tag. Errors: TooLarge for an ID above 20 bytes; OutOfMemory.
[[nodiscard]] Error append_retry_pseudo_packet(std::span<const uint8_t> original_destination_id,
                                               std::span<const uint8_t> retry_without_tag, ByteBuffer& out);

// Whether the last 16 bytes of `retry_packet` are the tag `compute_tag` gives
// for it and `original_destination_id`. All 16 bytes are compared.
// Errors: Truncated for a packet shorter than the tag; those of
// append_retry_pseudo_packet; the tag function's error.
Result<bool> retry_integrity_tag_matches(std::span<const uint8_t> original_destination_id,
                                         std::span<const uint8_t> retry_packet, RetryIntegrityTagFunction compute_tag);

struct RetryArguments {
  std::span<const uint8_t> original_destination_connection_id;  // the client's first DCID
  std::span<const uint8_t> client_source_connection_id;         // becomes the Retry's DCID
  std::span<const uint8_t> server_source_connection_id;         // becomes the Retry's SCID
  std::span<const uint8_t> token;
  uint64_t version = kQuicVersion1;
};

// The first argument rule a Retry request breaks, checked in this order.
enum class RetryArgumentProblem : uint8_t {
  None,
  UnsupportedVersion,               // version is not 1
  OriginalDestinationIdLength,      // not 8..20 bytes (RFC 9000 §7.2)
  ClientSourceIdLength,             // above 20 bytes
  ServerSourceIdLength,             // empty or above 20 bytes
  EmptyToken,                       // a Retry must carry a token (RFC 9000 §17.2.5)
};

RetryArgumentProblem check_retry_arguments(const RetryArguments& arguments);

// Appends a QUIC version 1 Retry packet: first byte 0xF0, version 1, DCID =
// client_source_connection_id, SCID = server_source_connection_id, the token,
// and the integrity tag that `compute_tag` gives over the pseudo-packet with
// original_destination_connection_id. Errors: EncodingError when
// check_retry_arguments reports a problem (call it first to tell which);
// OutOfMemory; the tag function's error. Nothing is appended on error.
[[nodiscard]] Error build_retry(const RetryArguments& arguments, RetryIntegrityTagFunction compute_tag,
                                ByteBuffer& out);

}  // namespace wirl::quic
