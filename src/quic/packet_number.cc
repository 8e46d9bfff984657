// Packet-number truncation and recovery (RFC 9000 §17.1, Appendix A).
#include "quic/packet_number.h"

namespace wirl::quic {

size_t packet_number_length(uint64_t packet_number, std::optional<uint64_t> largest_acknowledged) {
  // The distance counts the packet being sent; with nothing acknowledged every
  // number from 0 is outstanding (RFC 9000 Appendix A.2). A field of n bytes
  // is enough while the distance is below 2^(8n - 1), so that the receiver's
  // window of half the field on either side still covers it.
  uint64_t distance =
      largest_acknowledged ? packet_number - *largest_acknowledged : packet_number + 1;
  if (distance < (uint64_t{1} << 7)) return 1;
  if (distance < (uint64_t{1} << 15)) return 2;
  if (distance < (uint64_t{1} << 23)) return 3;
  return 4;
}

void write_truncated_packet_number(uint8_t* out, uint64_t packet_number, size_t length) {
  for (size_t i = length; i-- > 0;) {
    out[i] = static_cast<uint8_t>(packet_number);
    packet_number >>= 8;
  }
}

uint64_t recover_packet_number(std::optional<uint64_t> largest_received, uint64_t truncated, size_t length) {
  // RFC 9000 Appendix A.3, arranged so that no step can wrap around: the
  // comparisons add to the candidate instead of subtracting from `expected`.
  uint64_t expected = largest_received ? *largest_received + 1 : 1;
  uint64_t window = uint64_t{1} << (8 * length);
  uint64_t half = window / 2;
  uint64_t candidate = (expected & ~(window - 1)) | truncated;
  if (candidate + half <= expected && candidate + window < (uint64_t{1} << 62)) return candidate + window;
  if (candidate > expected + half && candidate >= window) return candidate - window;
  return candidate;
}

}  // namespace wirl::quic
