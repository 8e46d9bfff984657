// The stream table against a plain map under random inserts, removals and
// state changes: lookups, counts and iteration must agree at every step,
// which exercises probe runs that wrap around the end of the slot array.
#include "h2/stream_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>
#include <random>

namespace wirl::h2 {
namespace {

TEST(H2StreamTable, AgreesWithAMapUnderRandomChurn) {
  std::mt19937 random(7);
  StreamTable table;
  std::map<uint32_t, StreamState> model;
  for (int step = 0; step < 200000; ++step) {
    // A narrow id range keeps collisions and re-insertions frequent.
    const uint32_t id = 1 + std::uniform_int_distribution<uint32_t>(0, 600)(random) * 2;
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
      case 0:
      case 1:
        if (model.count(id) == 0) {
          H2StreamState* stream = table.insert(id);
          ASSERT_NE(stream, nullptr);
          const uint8_t byte = 'x';
          ASSERT_TRUE(stream->parked.append({&byte, 1}));
          model[id] = StreamState::Open;
        }
        break;
      case 2:
        table.remove(id);
        model.erase(id);
        break;
      case 3:
        if (H2StreamState* stream = table.find(id)) {
          table.apply(*stream, step % 2 ? StreamEvent::EndStreamSent : StreamEvent::EndStreamReceived);
          model[id] = stream->state;
        }
        break;
    }
    if (step % 97 == 0) {
      // Sweep the closed ones the way the connection does.
      table.remove_if([](const H2StreamState& s) { return s.state == StreamState::Closed; });
      std::erase_if(model, [](const auto& entry) { return entry.second == StreamState::Closed; });
    }
    ASSERT_EQ(table.size(), model.size());
    size_t active = 0;
    for (const auto& [key, state] : model) active += state != StreamState::Closed;
    ASSERT_EQ(table.active_count(), active);
    ASSERT_EQ(table.closed_count(), model.size() - active);
    if (step % 1000 == 0) {
      std::map<uint32_t, StreamState> seen;
      table.for_each([&](H2StreamState& s) { seen[s.id] = s.state; });
      ASSERT_EQ(seen, model);
      for (uint32_t probe = 1; probe < 1205; probe += 2) {
        const H2StreamState* found = table.find(probe);
        ASSERT_EQ(found != nullptr, model.count(probe) == 1) << probe;
        if (found) {
          ASSERT_EQ(found->parked.size(), 1u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace wirl::h2

namespace wirl::h2 {
namespace {

// Parked bytes drain window by window: the pending view must always be the
// untouched remainder, across compactions and appends in between.
TEST(ParkedBytes, DrainsInPiecesAcrossCompaction) {
  std::vector<uint8_t> body(300000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  ParkedBytes parked;
  ASSERT_TRUE(parked.append({body.data(), 200000}));
  size_t consumed = 0;
  for (size_t step : {16384u, 65535u, 1u, 40000u, 70000u}) {
    parked.consume(step);
    consumed += step;
    ASSERT_EQ(parked.size(), 200000 - consumed);
    ASSERT_TRUE(std::equal(parked.data(), parked.data() + parked.size(), body.begin() + consumed));
  }
  ASSERT_TRUE(parked.append({body.data() + 200000, 100000}));
  ASSERT_EQ(parked.size(), 300000 - consumed);
  ASSERT_TRUE(std::equal(parked.data(), parked.data() + parked.size(), body.begin() + consumed));
  parked.consume(parked.size());
  EXPECT_TRUE(parked.empty());
}

}  // namespace
}  // namespace wirl::h2
