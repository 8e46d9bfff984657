// The HTTP/1.1 engine without Python: the pump over pieces, the zero-copy
// hold contract, and the latch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h1/engine.h"

namespace wirl::h1 {
namespace {

Slice slice(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// How run() hands each piece to the engine.
enum class Intake {
  Copied,             // receive(piece, may_hold=false), then next_event()
  Held,               // receive(piece, may_hold=true), then next_event()
  ReceiveEvent,       // receive_event(piece, may_hold=true)
  ReceiveEventCopied  // receive_event(piece, may_hold=false)
};

// Feeds `pieces` and returns a compact log of events; adjacent Data events
// are joined, since their boundaries follow the pieces. A client first sends
// four GET requests, so that responses may be pipelined. A Data event that
// claims to be a whole received object but is not logs "BAD".
std::string run(bool server, const std::vector<std::string>& pieces, Intake intake = Intake::Copied) {
  H1Engine engine(server);
  for (int i = 0; !server && i < 4; ++i) {
    if (engine.send_request(slice("GET"), slice("/"), slice("1.1"), nullptr, 0) != Error::None ||
        engine.end_message(nullptr, 0) != Error::None)
      return "send failed";
  }
  const bool may_hold = intake == Intake::Held || intake == Intake::ReceiveEvent;
  std::string log;
  std::string pending_data;
  auto flush_data = [&] {
    if (!pending_data.empty()) log += "D(" + pending_data + ")";
    pending_data.clear();
  };
  for (const std::string& piece : pieces) {
    const Event* event;
    if (intake == Intake::ReceiveEvent || intake == Intake::ReceiveEventCopied) {
      event = &engine.receive_event(slice(piece), may_hold);
    } else {
      auto outcome = engine.receive(slice(piece), may_hold);
      if (outcome.error != Error::None) return log + "E" + std::to_string(static_cast<int>(outcome.error));
      event = &engine.next_event();
    }
    for (;; event = &engine.next_event()) {
      if (event->error != Error::None) return log + "E" + std::to_string(static_cast<int>(event->error));
      if (event->kind == EventKind::NeedData) break;
      if (event->kind == EventKind::Data) {
        if (event->data_is_held_object &&
            (!may_hold || event->data.data != reinterpret_cast<const uint8_t*>(piece.data()) ||
             event->data.size != piece.size() || event->data.size < kZeroCopyDataThreshold))
          return log + "BAD";
        pending_data += std::string(event->data.view());
        continue;
      }
      flush_data();
      switch (event->kind) {
        case EventKind::Request: log += "R(" + std::string(event->request.target.view()) + ")"; break;
        case EventKind::Response: log += "S(" + std::to_string(event->response.status) + ")"; break;
        case EventKind::Data: break;
        case EventKind::EndOfMessage: log += "M" + std::to_string(event->fields->count); break;
        case EventKind::ConnectionClosed: return log + "C";
        case EventKind::NeedData: break;
      }
      if (engine.state() == ParserState::MessageDone) (void)engine.start_next_cycle();
    }
  }
  flush_data();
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

// Pipelined responses whose bodies end inside a piece, exactly at its end,
// or with the next head in the same piece: every way of handing the pieces
// over reports the same events.
TEST(H1Engine, IntakeModesReportTheSameEvents) {
  const std::string body(600, 'b');
  const std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n" + body +
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string expected = "S(200)D(" + body + ")M0S(200)D(abc)M0S(200)D(hello)M0";
  std::vector<std::string> bytes;
  for (char c : wire) bytes.emplace_back(1, c);
  for (Intake intake : {Intake::Copied, Intake::Held, Intake::ReceiveEvent, Intake::ReceiveEventCopied}) {
    SCOPED_TRACE(static_cast<int>(intake));
    EXPECT_EQ(run(false, {wire}, intake), expected);
    EXPECT_EQ(run(false, bytes, intake), expected);
    for (size_t split = 1; split < wire.size(); ++split)
      ASSERT_EQ(run(false, {wire.substr(0, split), wire.substr(split)}, intake), expected) << "split " << split;
    // The first body in pieces of its own, the last one ending the body.
    const size_t body_start = wire.find("\r\n\r\n") + 4;
    for (size_t piece : {1u, 7u, 512u, 599u, 600u}) {
      std::vector<std::string> pieces{wire.substr(0, body_start)};
      for (size_t at = body_start; at < body_start + 600; at += piece)
        pieces.push_back(wire.substr(at, std::min(piece, body_start + 600 - at)));
      pieces.push_back(wire.substr(body_start + 600));
      ASSERT_EQ(run(false, pieces, intake), expected) << "pieces of " << piece;
    }
  }
}

TEST(H1Engine, ReceiveEventTakesBodyPiecesInPlace) {
  H1Engine engine(false);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(engine.send_request(slice("GET"), slice("/"), slice("1.1"), nullptr, 0), Error::None);
    ASSERT_EQ(engine.end_message(nullptr, 0), Error::None);
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
  ASSERT_EQ(engine.receive_event(slice(head), true).kind, EventKind::Response);
  // (piece, may_hold, whole object expected)
  const std::string large(1000, 'l'), small(100, 's');
  struct Case {
    const std::string* piece;
    bool may_hold;
    bool whole;
  } cases[] = {{&large, true, true}, {&small, true, false}, {&large, false, false}};
  for (const Case& c : cases) {
    const Event& event = engine.receive_event(slice(*c.piece), c.may_hold);
    ASSERT_EQ(event.kind, EventKind::Data);
    EXPECT_EQ(event.data.data, reinterpret_cast<const uint8_t*>(c.piece->data()));  // no copy, either way
    EXPECT_EQ(event.data.size, c.piece->size());
    EXPECT_EQ(event.data_is_held_object, c.whole);
    EXPECT_FALSE(engine.holds_input());
    EXPECT_EQ(engine.next_event().kind, EventKind::NeedData);
  }
  // The rest of the body with the next response behind it: the body part
  // refers to the piece, the rest is kept for the next calls.
  const std::string rest = std::string(900, 'r') + "HTTP/1.1 204 No Content\r\n\r\n";
  const Event& last = engine.receive_event(slice(rest), true);
  ASSERT_EQ(last.kind, EventKind::Data);
  EXPECT_EQ(last.data.data, reinterpret_cast<const uint8_t*>(rest.data()));
  EXPECT_EQ(last.data.size, 900u);
  EXPECT_FALSE(last.data_is_held_object);
  EXPECT_EQ(engine.next_event().kind, EventKind::EndOfMessage);
  ASSERT_EQ(engine.start_next_cycle(), Error::None);
  const Event& next = engine.next_event();
  ASSERT_EQ(next.kind, EventKind::Response);
  EXPECT_EQ(next.response.status, 204);
}

// The bound on input the engine refers to holds for a piece inside a body
// whichever call receives it.
TEST(H1Engine, BodyPieceOverTheInputBoundIsRefused) {
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 20000000\r\n\r\n";
  const std::string piece(kMaxBufferedBytes + 1, 'x');
  for (bool via_receive_event : {false, true}) {
    H1Engine engine(true);
    ASSERT_EQ(engine.receive_event(slice(head), true).kind, EventKind::Request);
    Error error = via_receive_event ? engine.receive_event(slice(piece), true).error
                                    : engine.receive(slice(piece), true).error;
    EXPECT_EQ(error, Error::MessageTooLong) << via_receive_event;
    EXPECT_EQ(engine.next_event().error, Error::MessageTooLong);
  }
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
