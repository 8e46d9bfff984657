// The HTTP/1.1 engine without Python: the pump over pieces, the zero-copy
// hold contract, and the latch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h1/engine.h"

namespace wirl::h1 {
namespace {

Slice slice(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Feeds `pieces` (copied, never held) and returns a compact log of events;
// adjacent Data events are joined, since their boundaries follow the pieces.
std::string run(bool server, const std::vector<std::string>& pieces) {
  H1Engine engine(server);
  std::string log;
  std::string pending_data;
  auto flush_data = [&] {
    if (!pending_data.empty()) log += "D(" + pending_data + ")";
    pending_data.clear();
  };
  for (const std::string& piece : pieces) {
    auto outcome = engine.receive(slice(piece), false);
    if (outcome.error != Error::None) return log + "E" + std::to_string(static_cast<int>(outcome.error));
    for (;;) {
      Event event = engine.next_event();
      if (event.error != Error::None) return log + "E" + std::to_string(static_cast<int>(event.error));
      if (event.kind == EventKind::NeedData) break;
      if (event.kind == EventKind::Data) {
        pending_data += std::string(event.data.view());
        continue;
      }
      flush_data();
      switch (event.kind) {
        case EventKind::Request: log += "R(" + std::string(event.request.target.view()) + ")"; break;
        case EventKind::Response: log += "S(" + std::to_string(event.response.status) + ")"; break;
        case EventKind::Data: break;
        case EventKind::EndOfMessage: log += "M" + std::to_string(event.fields->count); break;
        case EventKind::ConnectionClosed: return log + "C";
        case EventKind::NeedData: break;
      }
      if (engine.state() == ParserState::MessageDone) (void)engine.start_next_cycle();
    }
  }
  return log;
}

TEST(H1Engine, EventsDoNotDependOnHowInputIsSplit) {
  const std::string wire =
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: 1\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(run(true, {wire}), "R(/a)D(abc)M1R(/b)");
  for (size_t split = 1; split < wire.size(); ++split)
    EXPECT_EQ(run(true, {wire.substr(0, split), wire.substr(split)}), "R(/a)D(abc)M1R(/b)") << "split " << split;
  std::vector<std::string> bytes;
  for (char c : wire) bytes.emplace_back(1, c);
  EXPECT_EQ(run(true, bytes), "R(/a)D(abc)M1R(/b)");
}

TEST(H1Engine, HeldInputIsReportedAndReleased) {
  H1Engine engine(true);
  std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 600\r\n\r\n";
  ASSERT_EQ(engine.receive(slice(head), true).error, Error::None);
  ASSERT_EQ(engine.next_event().kind, EventKind::Request);
  std::string body(600, 'b');
  auto outcome = engine.receive(slice(body), true);
  ASSERT_TRUE(outcome.hold);
  EXPECT_TRUE(engine.holds_input());
  Event data = engine.next_event();
  ASSERT_EQ(data.kind, EventKind::Data);
  EXPECT_TRUE(data.data_is_held_object);
  EXPECT_EQ(data.data.data, reinterpret_cast<const uint8_t*>(body.data()));
  EXPECT_FALSE(engine.holds_input());
  EXPECT_EQ(engine.next_event().kind, EventKind::EndOfMessage);
}

TEST(H1Engine, LatchedErrorRepeatsAndDropsHeldInput) {
  H1Engine engine(true);
  std::string bad = "GET / HTTP/1.1\r\nHost : h\r\n\r\n";
  ASSERT_EQ(engine.receive(slice(bad), false).error, Error::None);
  EXPECT_EQ(engine.next_event().error, Error::InvalidHeader);
  EXPECT_EQ(engine.next_event().error, Error::InvalidHeader);
  EXPECT_EQ(engine.receive(slice("x"), true).error, Error::InvalidHeader);
  EXPECT_FALSE(engine.holds_input());
  EXPECT_EQ(engine.state(), ParserState::Error);
}

TEST(H1Engine, ResponseToHeadHasNoBody) {
  H1Engine engine(false);
  ASSERT_EQ(engine.send_request(slice("HEAD"), slice("/"), slice("1.1"), nullptr, 0), Error::None);
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  ASSERT_EQ(engine.receive(slice(response), false).error, Error::None);
  EXPECT_EQ(engine.next_event().kind, EventKind::Response);
  EXPECT_EQ(engine.next_event().kind, EventKind::EndOfMessage);
}

}  // namespace
}  // namespace wirl::h1
