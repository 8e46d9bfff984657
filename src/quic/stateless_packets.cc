// Version Negotiation and Retry packets (RFC 9000 §17.2.1, §17.2.5; RFC 9001 §5.8).
#include "quic/stateless_packets.h"

#include <array>
#include <cstring>

#include "common/byte_reader.h"
#include "quic/connection_id.h"

namespace wirl::quic {

namespace {

constexpr uint8_t kVersionNegotiationFirstByte = 0xC0;
// Long header, fixed bit, type 3 (Retry); the four low bits are unused.
constexpr uint8_t kRetryFirstByte = 0xF0;
// The Retry pseudo-packet and a Retry packet both open with the first byte,
// version and two length-prefixed connection IDs.
constexpr size_t kRetryFixedLength = 1 + 4 + 1 + 1;

// Appends a Retry packet without its tag. The caller checked the ID lengths
// and reserved the space.
void append_retry_without_tag(const RetryArguments& arguments, ByteBuffer& out) {
  // After the first byte comes version 1 as four big-endian bytes.
  const uint8_t fixed[] = {kRetryFirstByte, 0, 0, 0, 1};
  (void)out.append(fixed, sizeof fixed);
  (void)out.append_byte(static_cast<uint8_t>(arguments.client_source_connection_id.size()));
  (void)out.append(arguments.client_source_connection_id);
  (void)out.append_byte(static_cast<uint8_t>(arguments.server_source_connection_id.size()));
  (void)out.append(arguments.server_source_connection_id);
  (void)out.append(arguments.token);
}

}  // namespace

// Walks the list four bytes at a time and stops when no full entry is left.
// parse_version_negotiation() admits only whole entries, so nothing trails the last one.
bool VersionNegotiation::offers(uint32_t version) const {
  ByteReader reader(versions);
  uint32_t offered = 0;
  while (reader.read_u32(offered))
    if (offered == version) return true;
  return false;
}

Result<VersionNegotiation> parse_version_negotiation(std::span<const uint8_t> packet) {
  Result<LongHeaderInvariants> header = parse_long_header_invariants(packet);
  if (!header.ok()) return header.error();
  // The version field alone tells this packet from other long-header packets, so the first byte is
  // not examined here.
  if (header.value().version != kVersionNegotiationVersion) return kMalformed;
  VersionNegotiation result;
  result.destination_connection_id = header.value().destination_connection_id;
  result.source_connection_id = header.value().source_connection_id;
  result.versions = packet.subspan(header.value().end);
  // The list fills the rest of the packet without a count of its own: 8 bytes are two versions,
  // while 0 or 6 bytes are malformed.
  if (result.versions.empty() || result.versions.size() % 4 != 0) return kMalformed;
  return result;
}

// Echoes the connection IDs swapped: the ID the client chose as its source comes first, as the
// destination of the reply, which lets the client match the reply to its attempt.
Error build_version_negotiation(std::span<const uint8_t> received_destination_id,
                                std::span<const uint8_t> received_source_id, ByteBuffer& out) {
  if (received_destination_id.size() > kMaxConnectionIdLength || received_source_id.size() > kMaxConnectionIdLength)
    return Error::TooLarge;
  // Everything is reserved up front, so the appends below can ignore their results and a failure
  // adds no partial packet. With two 8-byte IDs this is 1 + 4 + 1 + 8 + 1 + 8 + 4 = 27 bytes.
  if (!out.reserve_more(1 + 4 + 1 + received_source_id.size() + 1 + received_destination_id.size() + 4))
    return Error::OutOfMemory;
  const uint8_t fixed[] = {kVersionNegotiationFirstByte, 0, 0, 0, 0};
  const uint8_t supported[] = {0, 0, 0, 1};
  (void)out.append(fixed, sizeof fixed);
  (void)out.append_byte(static_cast<uint8_t>(received_source_id.size()));
  (void)out.append(received_source_id);
  (void)out.append_byte(static_cast<uint8_t>(received_destination_id.size()));
  (void)out.append(received_destination_id);
  (void)out.append(supported, sizeof supported);
  return Error::None;
}

// Builds the input of the integrity tag: the original destination ID behind its length byte, then
// the Retry packet up to its tag. The ID is not carried in the Retry itself, so the tag binds the
// packet to the client's first Initial.
Error append_retry_pseudo_packet(std::span<const uint8_t> original_destination_id,
                                 std::span<const uint8_t> retry_without_tag, ByteBuffer& out) {
  if (original_destination_id.size() > kMaxConnectionIdLength) return Error::TooLarge;
  if (!out.reserve_more(1 + original_destination_id.size() + retry_without_tag.size())) return Error::OutOfMemory;
  (void)out.append_byte(static_cast<uint8_t>(original_destination_id.size()));
  (void)out.append(original_destination_id);
  (void)out.append(retry_without_tag);
  return Error::None;
}

// An error means the tag could not be checked; a completed check that found a mismatch is a
// successful result holding false. Callers must look at both.
Result<bool> retry_integrity_tag_matches(std::span<const uint8_t> original_destination_id,
                                         std::span<const uint8_t> retry_packet, RetryIntegrityTagFunction compute_tag) {
  if (retry_packet.size() < kRetryIntegrityTagLength) return Error::Truncated;
  // The tag is the last part of the packet. The size check above keeps this subtraction from
  // wrapping.
  size_t body_length = retry_packet.size() - kRetryIntegrityTagLength;
  ByteBuffer pseudo_packet;
  if (Error error = append_retry_pseudo_packet(original_destination_id, retry_packet.first(body_length), pseudo_packet);
      error != Error::None)
    return error;
  std::array<uint8_t, kRetryIntegrityTagLength> expected{};
  if (Error error = compute_tag(pseudo_packet.view(), expected); error != Error::None) return error;
  // Compare every byte without an early exit, so timing does not reveal how
  // much of a forged tag was right.
  uint8_t difference = 0;
  // A differing bit leaves a one in the XOR, and OR never clears it: 0x5A against 0x5B gives 0x01,
  // which survives to the end.
  for (size_t i = 0; i < kRetryIntegrityTagLength; ++i) difference |= expected[i] ^ retry_packet[body_length + i];
  return difference == 0;
}

// Reports the first problem found, in the order tested, so arguments with several faults yield
// only one.
RetryArgumentProblem check_retry_arguments(const RetryArguments& arguments) {
  if (arguments.version != kQuicVersion1) return RetryArgumentProblem::UnsupportedVersion;
  size_t original_length = arguments.original_destination_connection_id.size();
  // QUIC requires a client's first destination ID to have at least 8 bytes, so a shorter one
  // cannot have come from a valid Initial.
  if (original_length < 8 || original_length > kMaxConnectionIdLength)
    return RetryArgumentProblem::OriginalDestinationIdLength;
  if (arguments.client_source_connection_id.size() > kMaxConnectionIdLength)
    return RetryArgumentProblem::ClientSourceIdLength;
  size_t server_length = arguments.server_source_connection_id.size();
  // Unlike the client's ID, which may be empty, this one must have at least one byte.
  if (server_length == 0 || server_length > kMaxConnectionIdLength) return RetryArgumentProblem::ServerSourceIdLength;
  if (arguments.token.empty()) return RetryArgumentProblem::EmptyToken;
  return RetryArgumentProblem::None;
}

Error build_retry(const RetryArguments& arguments, RetryIntegrityTagFunction compute_tag, ByteBuffer& out) {
  // Every argument problem becomes the same EncodingError; check_retry_arguments() tells which it
  // was. Passing it also means each ID length is within the limit before being written as one
  // byte.
  if (check_retry_arguments(arguments) != RetryArgumentProblem::None) return Error::EncodingError;
  const std::span<const uint8_t> original = arguments.original_destination_connection_id;
  // Excludes the tag. An empty client ID, an 8-byte server ID and a 40-byte token give 7 + 0 + 8 +
  // 40 = 55; with an 8-byte original ID the pseudo-packet takes 1 + 8 + 55 = 64.
  size_t packet_length = kRetryFixedLength + arguments.client_source_connection_id.size() +
                         arguments.server_source_connection_id.size() + arguments.token.size();

  // The pseudo-packet is the packet itself behind the original ID, so the
  // packet is built once, there, and copied out with its tag.
  ByteBuffer pseudo_packet;
  if (!pseudo_packet.reserve_more(1 + original.size() + packet_length)) return Error::OutOfMemory;
  (void)pseudo_packet.append_byte(static_cast<uint8_t>(original.size()));
  (void)pseudo_packet.append(original);
  append_retry_without_tag(arguments, pseudo_packet);

  std::array<uint8_t, kRetryIntegrityTagLength> tag{};
  if (Error error = compute_tag(pseudo_packet.view(), tag); error != Error::None) return error;
  // Output is touched only once the tag exists, so a failed computation appends nothing. The copy
  // then skips the original ID and its length byte, which are never sent.
  if (!out.reserve_more(packet_length + tag.size())) return Error::OutOfMemory;
  (void)out.append(pseudo_packet.view().subspan(1 + original.size()));
  (void)out.append(tag.data(), tag.size());
  return Error::None;
}

}  // namespace wirl::quic
