// Frame payload budgets, small-packet padding and client Initial padding.
#include <gtest/gtest.h>

#include "quic/frame_writer.h"
#include "quic/packet_size.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

using test::Bytes;

TEST(FramePayloadBudget, IsCappedByThePeerLimitAndTheLibraryCeiling) {
  struct Case {
    uint64_t peer_limit;
    size_t overhead;
    size_t budget;
  };
  const Case cases[] = {
      {65527, short_header_overhead(8), 1136},
      {1200, long_header_overhead(8, 8, 0), 1136},      // 1200 - 31 - 20 = 1149, capped
      {1200, long_header_overhead(8, 8, 100), 1049},    // 1200 - 131 - 20
      {1200, short_header_overhead(20), 1136},
      {1156, short_header_overhead(0), 1135},           // 1156 - 1 - 20
      {51, short_header_overhead(30), 0},               // overhead + 20 reaches the limit
      {50, short_header_overhead(30), 0},
      {52, short_header_overhead(30), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_payload_budget(c.peer_limit, c.overhead), c.budget) << c.peer_limit << " " << c.overhead;
  }
  EXPECT_EQ(short_header_overhead(8), 9u);
  EXPECT_EQ(long_header_overhead(8, 8, 0), 31u);
}

TEST(FramePayloadPadding, PadsSmallControlFramesTo20Bytes) {
  ByteBuffer payload;
  ASSERT_EQ(append_max_data_frame(payload, 1000), Error::None);
  ASSERT_EQ(pad_frame_payload(payload, kMinimumFramePayloadLength), Error::None);
  EXPECT_EQ(test::to_hex(payload.view()), "1043e8" + std::string(34, '0'));

  ByteBuffer large;
  ASSERT_EQ(append_padding(large, 25), Error::None);
  ASSERT_EQ(pad_frame_payload(large, kMinimumFramePayloadLength), Error::None);
  EXPECT_EQ(large.size(), 25u);
}

// Total size of an Initial packet once padded: header, frames, padding, tag.
size_t padded_initial_size(LongHeaderFields header) {
  header.payload_length += initial_padding_length(header);
  return long_header_length(header) + header.payload_length + kAeadTagLength;
}

TEST(InitialPadding, BringsClientInitialsTo1200Bytes) {
  const Bytes id(8, 0x11);
  const Bytes big_token(1125, 0x22);
  const Bytes bigger_token(1126, 0x22);
  struct Case {
    const char* name;
    LongHeaderFields header;
    size_t padded_size;
  };
  const Case cases[] = {
      // A 300-byte ClientHello in one CRYPTO frame: 06 00 41 2c + 300 bytes.
      {"ClientHello of 300 bytes", {LongPacketType::Initial, id, id, {}, 0, 1, 304}, 1200},
      {"tiny payload whose Length grows when padded", {LongPacketType::Initial, id, id, {}, 0, 1, 10}, 1200},
      {"4-byte packet number", {LongPacketType::Initial, id, id, {}, 70000, 4, 500}, 1200},
      {"large token, Length grows to 65", {LongPacketType::Initial, {}, {}, big_token, 0, 1, 10}, 1200},
      // Here 1200 would need a Length of 64, which takes two bytes, and one
      // PADDING byte fewer shrinks it back to one: 1201 is the closest.
      {"large token, Length would be 64", {LongPacketType::Initial, {}, {}, bigger_token, 0, 1, 10}, 1201},
      // With these IDs header, packet number and tag take 43 bytes.
      {"already 1200", {LongPacketType::Initial, id, id, {}, 0, 1, 1200 - 43}, 1200},
      {"above 1200", {LongPacketType::Initial, id, id, {}, 0, 1, 1300}, 1300 + 43},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(padded_initial_size(c.header), c.padded_size) << c.name;
  }

  // The sizes agree with what append_long_header actually writes.
  LongHeaderFields header = cases[1].header;
  header.payload_length += initial_padding_length(header);
  ByteBuffer out;
  ASSERT_TRUE(append_long_header(out, header).ok());
  EXPECT_EQ(out.size() + header.payload_length + kAeadTagLength, 1200u);
}

}  // namespace
}  // namespace wirl::quic
