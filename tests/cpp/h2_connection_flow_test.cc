// Flow control: parked sends released by window credit, negative windows,
// END_STREAM behind parked bytes, receive-side credit batching, and a
// randomised check that no DATA frame ever exceeds a window while the bytes
// arrive whole and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "h2_connection_test_support.h"

namespace wirl::h2 {
namespace {

using namespace test_support;

// Multiplying by 131 gives each value once per 256 bytes, and the i >> 8 term shifts every
// following block by one, so lost, repeated or swapped stretches show up in a comparison. With
// seed 1, byte 0 is 7 and byte 256 is 8. Different seeds offset the whole sequence.
Bytes pattern(size_t size, uint32_t seed) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return out;
}

// Keeps only DATA frames, so SETTINGS acknowledgements and other control frames in the same drain
// don't disturb the expected list. An empty DATA frame still counts, as a 0.
std::vector<size_t> data_lengths(const std::vector<OutFrame>& frames) {
  std::vector<size_t> out;
  for (const OutFrame& f : frames)
    if (f.type == kData) out.push_back(f.payload.size());
  return out;
}

// A server with request stream 1 open in both directions.
void open_request_stream(Endpoint& server, const Bytes& settings = settings_frame()) {
  // The HEADERS frame carries no END_STREAM, so the client side stays open. The two events are the
  // peer's SETTINGS and the request. A failed ASSERT in here returns from this helper only, not
  // from the test that called it.
  const std::vector<Event> events = server.feed_and_pump(concat({kPreface, settings, headers_frame(1, request_headers())}));
  ASSERT_EQ(server.last_error, Error::None);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(server.respond(1, 200), Error::None);
  // Discards the handshake and the response head, so the next drain in a test shows only what that
  // test caused. HEADERS use no flow-control window, so both windows are still untouched.
  server.drain();
}

TEST(H2ConnectionFlow, BodyBeyondTheWindowIsParked) {
  Endpoint server(false);
  open_request_stream(server);
  const Bytes body = pattern(100000, 1);
  ASSERT_EQ(server.send(1, body), Error::None);
  std::vector<OutFrame> written = server.drain_frames();
  // Both windows start at 65535 and a frame holds at most 16384 bytes: 3 * 16384 = 49152, which
  // leaves 16383 for the fourth frame. The other 100000 - 65535 = 34465 bytes are parked.
  EXPECT_EQ(data_lengths(written), (std::vector<size_t>{16384, 16384, 16384, 16383}));
  EXPECT_EQ(server.conn.stream_pending_bytes(1), 34465u);
  EXPECT_EQ(server.conn.stream_send_window(1), 0);
  EXPECT_EQ(server.conn.send_window(), 0);
  EXPECT_TRUE(server.conn.has_pending_send());

  // Stream credit alone releases nothing; connection credit then does, at
  // the delivery of its event.
  server.feed_and_pump(window_update_frame(1, 40000));
  // The stream window is now 40000 but the connection window is still 0, and a frame has to fit in
  // both.
  EXPECT_TRUE(server.drain_frames().empty());
  ASSERT_EQ(server.feed(window_update_frame(0, 40000)), Error::None);
  EXPECT_TRUE(server.conn.output_size() == 0) << "released only when the event is delivered";
  server.pump();
  written = server.drain_frames();
  // The 34465 parked bytes fit in the 40000 now available on both levels: 2 * 16384 = 32768, then
  // 1697.
  EXPECT_EQ(data_lengths(written), (std::vector<size_t>{16384, 16384, 1697}));
  EXPECT_FALSE(server.conn.has_pending_send());
  Bytes sent;
  for (const OutFrame& f : written) sent.insert(sent.end(), f.payload.begin(), f.payload.end());
  // The released bytes have to continue exactly where the first batch stopped, at offset 65535.
  EXPECT_EQ(sent, Bytes(body.begin() + 65535, body.end()));
}

TEST(H2ConnectionFlow, EndOfMessageWaitsBehindParkedBytes) {
  Endpoint server(false);
  // Setting 0x4 is the initial window size, so the stream may send 10 bytes while the connection
  // window stays at 65535. Only the stream window can park anything here.
  open_request_stream(server, settings_frame({{0x4, 10}}));
  ASSERT_EQ(server.send(1, bytes_of("0123456789abcdef")), Error::None);
  ASSERT_EQ(server.send(1, {}, true), Error::None);
  std::vector<OutFrame> written = server.drain_frames();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].payload, bytes_of("0123456789"));
  // The end was already requested, but END_STREAM on this frame would cut off the six bytes still
  // parked.
  EXPECT_EQ(written[0].flags, 0);
  EXPECT_TRUE(server.conn.has_pending_send());

  server.feed_and_pump(window_update_frame(1, 100));
  written = server.drain_frames();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].payload, bytes_of("abcdef"));
  // The queued end travels on the frame that carries the last parked bytes; no extra empty frame
  // follows.
  EXPECT_EQ(written[0].flags, kEndStream);
  EXPECT_FALSE(server.conn.has_pending_send());
}

TEST(H2ConnectionFlow, EndOfMessageWithNothingParkedIsAnEmptyDataFrame) {
  Endpoint server(false);
  // With a stream window of 0 no body byte could leave, but an empty DATA frame uses no window and
  // so goes out at once.
  open_request_stream(server, settings_frame({{0x4, 0}}));
  ASSERT_EQ(server.send(1, {}, true), Error::None);
  const std::vector<OutFrame> written = server.drain_frames();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, kData);
  EXPECT_EQ(written[0].flags, kEndStream);
  EXPECT_TRUE(written[0].payload.empty());
}

TEST(H2ConnectionFlow, LoweredInitialWindowMakesTheSendWindowNegative) {
  Endpoint server(false);
  open_request_stream(server);
  // Uses up the stream window and the connection window together, so the four bytes of "more" are
  // parked whole.
  ASSERT_EQ(server.send(1, pattern(65535, 2)), Error::None);
  server.drain();
  ASSERT_EQ(server.send(1, bytes_of("more")), Error::None);
  server.feed_and_pump(settings_frame({{0x4, 0}}));
  // The change of initial size is applied as a difference to what is left: 0 + (0 - 65535) =
  // -65535. Clamping at zero would let the peer be sent more than it allowed.
  EXPECT_EQ(server.conn.stream_send_window(1), -65535);
  // The connection gets ample credit first, so from here on the stream window alone decides. Its
  // 65535 only repays the debt and brings it to 0, which still releases nothing.
  server.feed_and_pump(concat({window_update_frame(0, 100000), window_update_frame(1, 65535)}));
  EXPECT_EQ(server.conn.stream_send_window(1), 0);
  EXPECT_TRUE(data_lengths(server.drain_frames()).empty());
  server.feed_and_pump(window_update_frame(1, 3));
  // Three bytes of credit release three of the four parked bytes; a partial release splits the
  // body rather than waiting for room for all of it.
  EXPECT_EQ(data_lengths(server.drain_frames()), (std::vector<size_t>{3}));
  EXPECT_EQ(server.conn.stream_pending_bytes(1), 1u);
  // Raising the initial window moves every stream's window by the difference.
  server.feed_and_pump(settings_frame({{0x4, 65535}}));
  EXPECT_EQ(data_lengths(server.drain_frames()), (std::vector<size_t>{1}));
  EXPECT_EQ(server.conn.stream_send_window(1), 65535 - 1);
}

TEST(H2ConnectionFlow, InitialWindowChangePushingAStreamPastTheMaximumFails) {
  Endpoint server(false);
  open_request_stream(server);
  // Lifts the window from 65535 to exactly 2^31 - 1, the largest value the protocol permits, which
  // is still valid.
  server.feed_and_pump(window_update_frame(1, 0x7FFFFFFF - 65535));
  ASSERT_EQ(server.conn.stream_send_window(1), 0x7FFFFFFF);
  // Raising the initial size from 65535 to 65536 adds one to a stream already at the maximum. The
  // overflow comes from SETTINGS rather than WINDOW_UPDATE, and is a connection error.
  server.feed_and_pump(settings_frame({{0x4, 65536}}));
  EXPECT_EQ(server.last_error, Error::FlowControlError);
}

// Received DATA is credited back in batches of at least 32767 bytes, at the
// delivery that follows, padding included.
TEST(H2ConnectionFlow, ReceiveCreditIsReturnedInBatches) {
  Endpoint server(false);
  server.feed_and_pump(concat({kPreface, settings_frame(), headers_frame(1, request_headers("POST"))}));
  server.drain();

  // 16384 + 16382 = 32766 bytes, one short of the batch size, so neither the stream nor the
  // connection is credited yet.
  server.feed_and_pump(concat({data_frame(1, pattern(16384, 3)), data_frame(1, pattern(16382, 3))}));
  EXPECT_TRUE(server.drain_frames().empty());

  // One more byte of padding brings both counters to 32767 (1 pad-length
  // byte, no data): no event, yet the NeedData delivery returns the credit.
  const std::vector<Event> events = server.feed_and_pump(frame(kData, kPadded, 1, {0}));
  EXPECT_TRUE(events.empty());
  const std::vector<OutFrame> written = server.drain_frames();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].type, kWindowUpdate);
  EXPECT_EQ(written[0].stream_id, 0u);
  EXPECT_EQ(read_u32_at(written[0].payload, 0), 32767u);
  EXPECT_EQ(written[1].stream_id, 1u);
  EXPECT_EQ(read_u32_at(written[1].payload, 0), 32767u);

  // DATA refused on a closed stream still uses connection window.
  server.feed_and_pump(concat({rst_stream_frame(1, 8), data_frame(1, pattern(16384, 4)), data_frame(1, pattern(16383, 5))}));
  const std::vector<OutFrame> after_reset = server.drain_frames();
  ASSERT_EQ(after_reset.size(), 1u);
  EXPECT_EQ(after_reset[0].stream_id, 0u);
  EXPECT_EQ(read_u32_at(after_reset[0].payload, 0), 32767u);
}

TEST(H2ConnectionFlow, NothingFollowsTheEndOfTheMessage) {
  struct Case {
    const char* name;
    Bytes data;
    bool end_stream;
    Error error;
  };
  const std::vector<Case> cases = {
      {"more_body", bytes_of("x"), false, Error::MessageAlreadyEnded},
      {"second_end", {}, true, Error::MessageAlreadyEnded},
      {"body_and_end", bytes_of("x"), true, Error::MessageAlreadyEnded},
      {"empty_send_is_harmless", {}, false, Error::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The end counts from the moment it is queued, not when it is written, so both states have to
    // give the same answers. An initial window of 0 keeps "body" and its END_STREAM parked; 65535
    // lets them out before the second send.
    for (bool parked : {false, true}) {
      SCOPED_TRACE(parked ? "end parked" : "end sent");
      Endpoint server(false);
      open_request_stream(server, settings_frame({{0x4, parked ? 0u : 65535u}}));
      ASSERT_EQ(server.send(1, bytes_of("body"), true), Error::None);
      server.drain();
      EXPECT_EQ(server.send(1, c.data, c.end_stream), c.error);
      EXPECT_TRUE(server.drain().empty());
      // A refused send must leave the queue as it was: the four bytes of "body" when parked,
      // nothing when already sent.
      EXPECT_EQ(server.conn.stream_pending_bytes(1), parked ? 4u : 0u);
    }
  }
}

TEST(H2ConnectionFlow, EndedByTheResponseHeadToo) {
  Endpoint server(false);
  server.feed_and_pump(concat({kPreface, settings_frame(), headers_frame(1, request_headers("POST"))}));
  // The request has not ended, so the stream is only half closed and the engine still knows it.
  // That is why the error is MessageAlreadyEnded and not the LocalProtocol given for a forgotten
  // stream.
  ASSERT_EQ(server.respond(1, 204, {}, true), Error::None);
  EXPECT_EQ(server.send(1, bytes_of("x")), Error::MessageAlreadyEnded);
}

TEST(H2ConnectionFlow, SendingOnAStreamThatIsGoneIsRefused) {
  Endpoint server(false);
  // Opening stream 3 first skips stream 1 for good. The request ends here and the response ends
  // with its head, so stream 3 is closed on both sides before the sends below.
  server.feed_and_pump(concat({kPreface, settings_frame(), headers_frame(3, request_headers(), true)}));
  ASSERT_EQ(server.respond(3, 200, {}, true), Error::None);
  server.drain();
  EXPECT_EQ(server.send(3, bytes_of("x")), Error::LocalProtocol);
  EXPECT_EQ(server.send(1, bytes_of("x")), Error::LocalProtocol) << "below the highest id: never opened, never will be";
  EXPECT_EQ(server.send(0, bytes_of("x")), Error::LocalProtocol);
  EXPECT_TRUE(server.drain().empty());
}

// A client uploads a large body to a server; both engines return credit on
// their own, so the transfer completes through the in-memory link.
TEST(H2ConnectionFlow, LargeUploadCompletesBetweenTwoEngines) {
  Link link;
  const uint32_t id = link.client.open("POST");
  // 1048576 bytes is a little over sixteen initial windows, so the upload can finish only if the
  // receiver keeps returning credit on both the stream and the connection.
  const Bytes body = pattern(1 << 20, 6);
  ASSERT_EQ(link.client.send(id, body, true), Error::None);
  link.shuttle();
  Bytes received;
  bool ended = false;
  for (const Event& e : link.server_events) {
    if (e.kind == H2EventKind::Data) received.insert(received.end(), e.data.begin(), e.data.end());
    if (e.kind == H2EventKind::EndOfMessage) ended = true;
  }
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(link.client.conn.has_pending_send());
}

// Random bodies on several streams, random SETTINGS and WINDOW_UPDATE credit
// from a scripted peer. A model of the windows checks every DATA frame.
TEST(H2ConnectionFlow, RandomCreditNeverOverrunsAWindow) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // The seed fixes the whole sequence of choices, so the number in the trace is enough to repeat
    // a failing run with the same standard library.
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    Endpoint server(false);
    const uint32_t initial = std::uniform_int_distribution<uint32_t>(0, 70000)(random);
    const uint32_t stream_count = std::uniform_int_distribution<uint32_t>(1, 5)(random);
    Bytes opening = concat({kPreface, settings_frame({{0x4, initial}})});
    for (uint32_t s = 0; s < stream_count; ++s) opening = concat({opening, headers_frame(1 + 2 * s, request_headers())});
    server.feed_and_pump(opening);
    ASSERT_EQ(server.last_error, Error::None);
    for (uint32_t s = 0; s < stream_count; ++s) ASSERT_EQ(server.conn.send_head(1 + 2 * s, 200, nullptr, 0, false), Error::None);
    server.drain();

    // The connection window starts at 65535 whatever the SETTINGS say: setting 0x4 changes stream
    // windows only, so just WINDOW_UPDATE on stream 0 and sent DATA move this value.
    int64_t conn_window = 65535;
    int64_t peer_initial = initial;
    std::map<uint32_t, int64_t> windows;
    std::map<uint32_t, Bytes> expected, received;
    std::map<uint32_t, bool> ended, end_queued;
    for (uint32_t s = 0; s < stream_count; ++s) windows[1 + 2 * s] = initial;

    // Replays the written DATA frames against the model and deducts them from it. New credit must
    // be added to the model before this runs, or frames released by that credit would look like
    // overruns.
    const auto check_output = [&] {
      for (const OutFrame& f : server.drain_frames()) {
        if (f.type != kData) continue;
        const int64_t length = static_cast<int64_t>(f.payload.size());
        ASSERT_LE(length, 16384);
        // An empty frame carrying END_STREAM is allowed even when a window is negative, where
        // comparing a length of 0 would fail.
        if (length > 0) {
          ASSERT_LE(length, windows[f.stream_id]) << "stream window overrun";
          ASSERT_LE(length, conn_window) << "connection window overrun";
        }
        ASSERT_FALSE(ended[f.stream_id]) << "DATA after END_STREAM";
        windows[f.stream_id] -= length;
        conn_window -= length;
        received[f.stream_id].insert(received[f.stream_id].end(), f.payload.begin(), f.payload.end());
        if (f.flags & kEndStream) ended[f.stream_id] = true;
      }
    };

    for (int step = 0; step < 60; ++step) {
      const uint32_t stream_id = 1 + 2 * std::uniform_int_distribution<uint32_t>(0, stream_count - 1)(random);
      switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0:
        case 1: {
          // Once an end is queued, further body would be refused with MessageAlreadyEnded. The
          // second condition bounds the backlog: at most 200000 bytes before a send plus 40000
          // from it, so 240000 per stream.
          if (end_queued[stream_id] || server.conn.stream_pending_bytes(stream_id).value_or(0) > 200000) break;
          const Bytes body = pattern(std::uniform_int_distribution<size_t>(0, 40000)(random), seed * 100 + step);
          const bool end = std::uniform_int_distribution<int>(0, 5)(random) == 0;
          ASSERT_EQ(server.send(stream_id, body, end), Error::None);
          end_queued[stream_id] = end;
          expected[stream_id].insert(expected[stream_id].end(), body.begin(), body.end());
          break;
        }
        case 2: {
          // Starts at 1 because an increment of 0 is a protocol error. Sixty steps of at most
          // 50000 add 3000000, far below the 2^31 - 1 limit.
          const uint32_t increment = std::uniform_int_distribution<uint32_t>(1, 50000)(random);
          server.feed_and_pump(window_update_frame(0, increment));
          conn_window += increment;
          break;
        }
        case 3: {
          const uint32_t increment = std::uniform_int_distribution<uint32_t>(1, 50000)(random);
          server.feed_and_pump(window_update_frame(stream_id, increment));
          if (server.conn.stream_send_window(stream_id).has_value()) windows[stream_id] += increment;
          break;
        }
        case 4: {
          const uint32_t next = std::uniform_int_distribution<uint32_t>(0, 70000)(random);
          server.feed_and_pump(settings_frame({{0x4, next}}));
          // Every stream moves by the difference, as in the engine, and may go below zero: from
          // 50000 to 10000 takes 40000 off each window. The old value is needed for all streams,
          // so peer_initial changes only after the loop.
          for (auto& [id, window] : windows) window += int64_t{next} - peer_initial;
          peer_initial = next;
          break;
        }
      }
      ASSERT_EQ(server.last_error, Error::None);
      // Has to come before the comparisons below, since the model learns of sent bytes only by
      // reading the frames.
      check_output();
      for (const auto& [id, window] : windows)
        if (server.conn.stream_send_window(id).has_value()) {
          ASSERT_EQ(*server.conn.stream_send_window(id), window);
        }
      ASSERT_EQ(server.conn.send_window(), conn_window);
    }
    // Open every window wide and drain: all bytes arrive, in order.
    server.feed_and_pump(window_update_frame(0, 0x7FFFFFFF - static_cast<uint32_t>(std::max<int64_t>(conn_window, 0))));
    for (uint32_t s = 0; s < stream_count; ++s) {
      const uint32_t id = 1 + 2 * s;
      // After the steps a stream window is at most about 3070000, so adding 2^30 stays under the
      // maximum, yet far exceeds the backlog and any negative balance.
      if (server.conn.stream_send_window(id).has_value() && windows[id] < 0x40000000) {
        server.feed_and_pump(window_update_frame(id, 0x40000000));
        windows[id] += 0x40000000;
      }
    }
    // Frames released since the connection credit are still undrained, so the model takes the full
    // window here and check_output then deducts them.
    conn_window = 0x7FFFFFFF;
    check_output();
    EXPECT_FALSE(server.conn.has_pending_send());
    for (const auto& [id, bytes] : expected) EXPECT_TRUE(received[id] == bytes) << "stream " << id;
    // END_STREAM must have been written exactly on the streams whose end was queued, and on no
    // other.
    for (const auto& [id, queued] : end_queued) EXPECT_EQ(ended[id], queued) << "stream " << id;
  }
}

}  // namespace
}  // namespace wirl::h2
