// Packet-number truncation on send and recovery on receipt (RFC 9000 §17.1,
// Appendix A.2 and A.3).
#include <gtest/gtest.h>

#include <optional>

#include "quic/packet_number.h"

namespace wirl::quic {
namespace {

struct LengthCase {
  uint64_t packet_number;
  std::optional<uint64_t> largest_acknowledged;
  size_t length;
};

TEST(PacketNumberLength, CoversTwiceTheUnacknowledgedRange) {
  const LengthCase cases[] = {
      {0, std::nullopt, 1},
      {126, std::nullopt, 1},  // 127 numbers outstanding
      {127, std::nullopt, 2},  // 128 outstanding no longer fits a signed byte's half
      {33767, 1000, 2},
      {33768, 1000, 3},
      {0xac5c02, 0xabe8b3, 2},  // RFC 9000 Appendix A.2
      {0xace8fe, 0xabe8b3, 3},  // RFC 9000 Appendix A.2
      {(1u << 23) - 1, std::nullopt, 4},
      {(1u << 23) + 5, 6, 3},
  };
  for (const LengthCase& c : cases) {
    EXPECT_EQ(packet_number_length(c.packet_number, c.largest_acknowledged), c.length) << c.packet_number;
  }
}

struct RecoveryCase {
  std::optional<uint64_t> largest_received;
  uint64_t truncated;
  size_t length;
  uint64_t full;
};

TEST(PacketNumberRecovery, PicksTheCandidateNearestTheExpectedNumber) {
  const RecoveryCase cases[] = {
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // RFC 9000 Appendix A.3
      {654360563, 0x00bff4, 3, 654360564},  // RFC 9001 Appendix A.5 short-header packet
      {std::nullopt, 0, 1, 0},
      {std::nullopt, 0xff, 1, 0xff},  // cannot go below zero
      {0xff, 0x00, 1, 0x100},         // wraps forward
      {0x100, 0xff, 1, 0xff},         // a late packet from just before
      {0x17e, 0x00, 1, 0x100},        // expected 0x17f: 0x100 is just inside the window behind
      {0x17f, 0x00, 1, 0x200},        // expected 0x180: 0x100 is a full half window behind, so 0x200
      // Near 2^62 the window cannot move forward past the largest number.
      {(uint64_t{1} << 62) - 2, 0x00, 1, (uint64_t{1} << 62) - 256},
  };
  for (const RecoveryCase& c : cases) {
    EXPECT_EQ(recover_packet_number(c.largest_received, c.truncated, c.length), c.full)
        << "truncated " << c.truncated << " length " << c.length;
  }
}

TEST(PacketNumberRecovery, UndoesTruncationAtTheChosenLength) {
  // The sender picks the length from what the peer acknowledged; a receiver
  // that has seen no more than that must still recover the number.
  const uint64_t largest_values[] = {0, 1, 200, 0xabe8b3, 0xffffff, uint64_t{1} << 40};
  const uint64_t distances[] = {1, 2, 127, 128, 129, 32767, 32768, 40000, 8388607, 8388608, 1u << 30};
  for (uint64_t largest : largest_values) {
    for (uint64_t distance : distances) {
      uint64_t packet_number = largest + distance;
      size_t length = packet_number_length(packet_number, largest);
      uint64_t mask = length == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
      EXPECT_EQ(recover_packet_number(largest, packet_number & mask, length), packet_number)
          << "largest " << largest << " distance " << distance;
    }
  }
}

TEST(PacketNumberWriting, WritesTheLowBytesBigEndian) {
  uint8_t out[4] = {};
  write_truncated_packet_number(out, 654360564, 3);  // 0x2700bff4
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0xbf);
  EXPECT_EQ(out[2], 0xf4);
  write_truncated_packet_number(out, 0x01020304, 4);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[3], 0x04);
}

}  // namespace
}  // namespace wirl::quic
