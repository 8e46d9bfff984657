// The stream table against a plain map under random inserts, removals and
// state changes: lookups, counts and iteration must agree at every step,
// which exercises probe runs that wrap around the end of the slot array.
#include "h2/stream_table.h"
#include "h2/parked_body.h"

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
          ASSERT_TRUE(stream->parked.append_copy({&byte, 1}));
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

// The bytes of a parked body's first run.
std::vector<uint8_t> front_bytes(const ParkedBody& parked) {
  const ParkedBody::Run run = parked.front();
  return std::vector<uint8_t>(run.data, run.data + run.size);
}

// A parked body drains window by window, run by run: copied and referenced
// segments alternate, copies after copies merge, every byte comes out once
// and in order across compactions, and each owner is retired exactly once,
// when its bytes are used up or the body is dropped.
TEST(ParkedBody, DrainsCopiesAndReferencesInOrderAndRetiresEachOwnerOnce) {
  std::vector<uint8_t> body(400000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  const auto span = [&](size_t from, size_t to) { return std::span<const uint8_t>(body.data() + from, to - from); };

  ParkedBody parked;
  PodArray<BodyOwner> retired;
  ASSERT_TRUE(retired.reserve(16));
  ASSERT_TRUE(parked.append_copy(span(0, 150000)));
  ASSERT_TRUE(parked.append_copy(span(150000, 200000)));  // merges with the copy before it
  ASSERT_TRUE(parked.append_reference(span(200000, 300000), 11));
  ASSERT_TRUE(parked.append_copy(span(300000, 320000)));
  ASSERT_TRUE(parked.append_reference(span(320000, 400000), 12));
  EXPECT_EQ(parked.size(), 400000u);
  EXPECT_EQ(parked.owner_count(), 2u);

  std::vector<uint8_t> out;
  std::vector<bool> referenced_runs;
  for (size_t step : {16384u, 65535u, 1u, 130000u, 70000u, 16384u, 20000u}) {
    while (step > 0 && !parked.empty()) {
      const ParkedBody::Run run = parked.front();
      if (referenced_runs.empty() || out.size() == 200000 || out.size() == 300000 || out.size() == 320000)
        referenced_runs.push_back(run.referenced);
      const size_t take = std::min(step, run.size);
      out.insert(out.end(), run.data, run.data + take);
      parked.consume_front(take, retired);
      step -= take;
    }
    ASSERT_EQ(parked.size(), body.size() - out.size());
  }
  ASSERT_TRUE(std::equal(out.begin(), out.end(), body.begin()));
  EXPECT_EQ(referenced_runs, (std::vector<bool>{false, true, false}));
  // 318304 bytes out: the first owner's bytes are used up, the second's not.
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0], BodyOwner{11});
  EXPECT_EQ(front_bytes(parked).front(), body[out.size()]);

  parked.drop(retired);
  EXPECT_TRUE(parked.empty());
  EXPECT_EQ(parked.owner_count(), 0u);
  ASSERT_EQ(retired.size(), 2u);
  EXPECT_EQ(retired[1], BodyOwner{12});
  // Reused after a drop: starts over.
  ASSERT_TRUE(parked.append_copy(span(0, 10)));
  EXPECT_EQ(front_bytes(parked), std::vector<uint8_t>(body.begin(), body.begin() + 10));
}

}  // namespace
}  // namespace wirl::h2
