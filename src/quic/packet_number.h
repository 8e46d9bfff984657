// Packet number spaces and packet-number truncation on send and recovery on
// receipt (RFC 9000 §12.3, §17.1, Appendix A.2 and A.3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace wirl::quic {

// The three packet number spaces (RFC 9000 §12.3). 0-RTT and 1-RTT packets
// share the application space.
enum class PacketNumberSpace : uint8_t { Initial = 0, Handshake = 1, Application = 2 };
inline constexpr size_t kPacketNumberSpaceCount = 3;

// Packet numbers are 62-bit values (RFC 9000 §12.3).
inline constexpr uint64_t kMaxPacketNumber = (uint64_t{1} << 62) - 1;

// Number of bytes (1..4) used to send `packet_number`, given the largest
// packet number the peer acknowledged in the space (none yet: nullopt). The
// field must cover twice the number of unacknowledged packet numbers.
size_t packet_number_length(uint64_t packet_number, std::optional<uint64_t> largest_acknowledged);

// Writes the low `length` bytes of `packet_number` big-endian to `out`.
void write_truncated_packet_number(uint8_t* out, uint64_t packet_number, size_t length);

// Recovers the full packet number from the `length`-byte value `truncated`,
// choosing the candidate closest to the next expected number: the largest
// packet number received in the space plus one (or 1 when none yet).
uint64_t recover_packet_number(std::optional<uint64_t> largest_received, uint64_t truncated, size_t length);

}  // namespace wirl::quic
