// Reassembly of CRYPTO and STREAM data, and the received-packet ranges that
// ACK frames report.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "quic/reassembly.h"
#include "quic/received_packets.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

constexpr ReassemblyLimits kLoose{100000, 0, false, Error::StreamBufferExceeded};

TEST(Reassembly, AnyArrivalOrderYieldsTheStream) {
  std::vector<uint8_t> stream = pattern(5000);
  for (uint32_t seed = 0; seed < 20; ++seed) {
    std::mt19937 random(seed);
    // Overlapping pieces of random sizes, delivered in random order, with
    // repeats.
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t offset = 0; offset < stream.size();) {
      size_t length = std::min<size_t>(1 + random() % 300, stream.size() - offset);
      pieces.emplace_back(offset, length);
      size_t overlap = random() % 3 == 0 ? std::min<size_t>(length - 1, random() % 50) : 0;
      offset += length - overlap;
    }
    for (size_t i = 0; i < pieces.size() / 4; ++i) pieces.push_back(pieces[random() % pieces.size()]);
    std::shuffle(pieces.begin(), pieces.end(), random);

    Reassembly reassembly;
    std::vector<uint8_t> read;
    for (auto [offset, length] : pieces) {
      ASSERT_EQ(reassembly.insert(offset, {stream.data() + offset, length}, kLoose), Error::None);
      std::span<const uint8_t> readable = reassembly.readable();
      ASSERT_EQ(reassembly.read_offset(), read.size());
      read.insert(read.end(), readable.begin(), readable.end());
      reassembly.consume(readable.size());
    }
    EXPECT_TRUE(read == stream) << "seed " << seed;
    EXPECT_EQ(reassembly.chunk_count(), 0u);
    EXPECT_EQ(reassembly.chunk_bytes(), 0u);
  }
}

TEST(Reassembly, ChunkLimitRefusesTheOneTooMany) {
  // Every other byte leaves a gap: each piece is its own chunk.
  ReassemblyLimits limits{1024, 0, false, Error::StreamBufferExceeded};
  Reassembly reassembly;
  uint8_t byte = 1;
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(reassembly.insert(2 * i + 1, {&byte, 1}, limits), Error::None);
  EXPECT_EQ(reassembly.chunk_count(), 1024u);
  EXPECT_EQ(reassembly.insert(5000, {&byte, 1}, limits), Error::StreamBufferExceeded);
  EXPECT_EQ(reassembly.chunk_count(), 1024u);
  // Data that only fills held ranges adds no chunk and is accepted.
  EXPECT_EQ(reassembly.insert(1, {&byte, 1}, limits), Error::None);
  // Filling the first gap joins everything up to the next gap.
  EXPECT_EQ(reassembly.insert(0, {&byte, 1}, limits), Error::None);
  EXPECT_EQ(reassembly.readable().size(), 2u);
}

TEST(Reassembly, DataContinuingTheLastChunkExtendsIt) {
  // A lost first packet, then 3,000 packets in order: one chunk, well
  // within a limit of 1,024, and whole once the gap fills.
  ReassemblyLimits limits{1024, 0, false, Error::StreamBufferExceeded};
  std::vector<uint8_t> stream = pattern(1200 * 3001);
  Reassembly reassembly;
  for (size_t packet = 1; packet <= 3000; ++packet)
    ASSERT_EQ(reassembly.insert(1200 * packet, {stream.data() + 1200 * packet, 1200}, limits), Error::None);
  EXPECT_EQ(reassembly.chunk_count(), 1u);
  // A second gap starts a second chunk; data continuing the first chunk
  // from before that second gap (its bytes no longer last in store) and
  // data filling a gap from behind are chunks of their own.
  const size_t past = 1200 * 3001;
  uint8_t byte = 9;
  ASSERT_EQ(reassembly.insert(past + 10, {&byte, 1}, limits), Error::None);
  ASSERT_EQ(reassembly.insert(past, {&byte, 1}, limits), Error::None);
  ASSERT_EQ(reassembly.insert(past + 9, {&byte, 1}, limits), Error::None);
  EXPECT_EQ(reassembly.chunk_count(), 4u);
  ASSERT_EQ(reassembly.insert(0, {stream.data(), 1200}, limits), Error::None);
  EXPECT_EQ(reassembly.readable().size(), past + 1);
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), reassembly.readable().begin()));
  EXPECT_EQ(reassembly.chunk_count(), 2u);  // past + 9 and past + 10, stored apart
}

TEST(Reassembly, ByteLimitCountsHeldOutOfOrderBytes) {
  ReassemblyLimits limits{255, 65536, true, Error::ProtocolViolation};
  std::vector<uint8_t> data = pattern(70000);
  Reassembly reassembly;
  EXPECT_EQ(reassembly.insert(10, {data.data() + 10, 65536}, limits), Error::None);
  EXPECT_EQ(reassembly.insert(65546, {data.data() + 65546, 1}, limits), Error::ProtocolViolation);
  // In-order data is not held out of order and passes.
  EXPECT_EQ(reassembly.insert(0, {data.data(), 10}, limits), Error::None);
  EXPECT_EQ(reassembly.readable().size(), 65546u);
  EXPECT_EQ(reassembly.chunk_bytes(), 0u);
}

TEST(Reassembly, ChangedRepeatIsAViolationWhenCompared) {
  ReassemblyLimits compare{255, 65536, true, Error::ProtocolViolation};
  std::vector<uint8_t> data = pattern(200);
  struct Case {
    const char* name;
    size_t held_offset;
    size_t consume;
  };
  for (Case c : {Case{"contiguous", 0, 0}, Case{"consumed but still held", 0, 100}, Case{"out of order", 50, 0}}) {
    SCOPED_TRACE(c.name);
    Reassembly reassembly;
    ASSERT_EQ(reassembly.insert(c.held_offset, {data.data() + c.held_offset, 100}, compare), Error::None);
    reassembly.consume(std::min(c.consume, reassembly.readable().size()));
    std::vector<uint8_t> changed(data.begin() + c.held_offset, data.begin() + c.held_offset + 100);
    changed[42] ^= 1;
    EXPECT_EQ(reassembly.insert(c.held_offset, changed, compare), Error::ProtocolViolation);
    EXPECT_EQ(reassembly.insert(c.held_offset, {data.data() + c.held_offset, 100}, compare), Error::None);
    // Without comparison the first copy simply wins.
    EXPECT_EQ(reassembly.insert(c.held_offset, changed, kLoose), Error::None);
  }
}

TEST(ReceivedPackets, AckFrameListsRangesNewestFirst) {
  ReceivedPackets received;
  for (uint64_t number : {1, 2, 3, 7, 8}) received.record(number, 0);
  ByteBuffer out;
  ASSERT_EQ(received.append_ack_frame(out), Error::None);
  // Largest 8, delay 0, one more range, first range 1, gap 2, length 2.
  EXPECT_EQ(test::to_hex(out.view()), "02080001010202");
}

TEST(ReceivedPackets, RangesMergeAndDuplicatesAreKnown) {
  ReceivedPackets received;
  for (uint64_t number : {5, 3, 4, 10, 9, 1}) received.record(number, number * 10);
  ASSERT_EQ(received.ranges().size(), 3u);
  EXPECT_EQ(received.ranges()[0].smallest, 9u);
  EXPECT_EQ(received.ranges()[0].largest, 10u);
  EXPECT_EQ(received.ranges()[1].smallest, 3u);
  EXPECT_EQ(received.ranges()[1].largest, 5u);
  EXPECT_EQ(received.largest(), std::optional<uint64_t>(10));
  EXPECT_EQ(received.largest_received_time(), 100u);
  for (uint64_t number : {1, 3, 4, 5, 9, 10}) EXPECT_TRUE(received.contains(number)) << number;
  for (uint64_t number : {0, 2, 6, 8, 11}) EXPECT_FALSE(received.contains(number)) << number;
  received.record(2, 0);  // joins 1 and 3..5
  ASSERT_EQ(received.ranges().size(), 2u);
  EXPECT_EQ(received.ranges()[1].smallest, 1u);
  EXPECT_EQ(received.ranges()[1].largest, 5u);
}

TEST(ReceivedPackets, FullListForgetsTheOldestAndRaisesTheFloor) {
  ReceivedPackets received;
  // 33 isolated packets: the first falls out of the 32 ranges.
  for (uint64_t i = 0; i < 33; ++i) received.record(100 + 2 * i, 0);
  EXPECT_EQ(received.ranges().size(), kMaxAckRanges);
  EXPECT_EQ(received.ranges().back().smallest, 102u);
  // Below the floor everything counts as received, so an old packet can
  // never be processed twice.
  EXPECT_TRUE(received.contains(100));
  EXPECT_TRUE(received.contains(50));
  EXPECT_FALSE(received.contains(103));
  // A number older than every range is not recorded while the list is full.
  received.record(90, 0);
  EXPECT_EQ(received.ranges().back().smallest, 102u);
}

}  // namespace
}  // namespace wirl::quic
