// The abuse limits of the HTTP/2 engine: header-block size and CONTINUATION
// count, concurrent and lifetime stream caps, and the reset budget that stops
// rapid-reset floods. Each limit is probed at its edge.
#include <gtest/gtest.h>

#include "h2_connection_test_support.h"

namespace wirl::h2 {
namespace {

using namespace test_support;

// A HEADERS frame followed by `continuations` CONTINUATION frames carrying
// one request block between them.
Bytes split_block(uint32_t stream_id, const Bytes& block, size_t continuations) {
  const size_t pieces = continuations + 1;
  const size_t piece = block.size() / pieces;
  Bytes out;
  for (size_t i = 0; i < pieces; ++i) {
    const size_t begin = i * piece;
    const size_t end = i + 1 == pieces ? block.size() : begin + piece;
    const Bytes fragment(block.begin() + static_cast<long>(begin), block.begin() + static_cast<long>(end));
    const uint8_t type = i == 0 ? kHeaders : kContinuation;
    uint8_t flags = i + 1 == pieces ? kEndHeaders : 0;
    if (i == 0) flags |= kEndStream;
    const Bytes f = frame(type, flags, stream_id, fragment);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(H2ConnectionLimits, ContinuationFramesAreCappedAtSixteen) {
  struct Case {
    size_t continuations;
    Error error;
  };
  // Enough fields that every fragment is non-empty.
  Headers headers = request_headers();
  for (int i = 0; i < 20; ++i) headers.push_back({"x-field-" + std::to_string(i), "v"});
  const Bytes block = hpack_block(headers);
  for (const Case& c : {Case{0, Error::None}, Case{16, Error::None}, Case{17, Error::EnhanceYourCalm}}) {
    SCOPED_TRACE(c.continuations);
    Endpoint server(false);
    open_server(server);
    const std::vector<Event> events = server.feed_and_pump(split_block(1, block, c.continuations));
    EXPECT_EQ(server.last_error, c.error);
    if (c.error == Error::None) {
      ASSERT_EQ(summaries(events), (std::vector<std::string>{"Request 1"}));
      EXPECT_EQ(events[0].fields.size(), 21u);  // 20 fields and host
    } else {
      const std::vector<OutFrame> goaways = frames_of_type(server.drain_frames(), kGoaway);
      ASSERT_EQ(goaways.size(), 1u);
      EXPECT_EQ(read_u32_at(goaways[0].payload, 4), 0xBu);
    }
  }
}

// Size updates cost one block byte each and nothing in the header list, so
// they pad a block to an exact size without tripping the list limit.
TEST(H2ConnectionLimits, HeaderBlockIsCappedAt65536Bytes) {
  for (size_t size : {size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(size);
    const Bytes fields = hpack_block(request_headers());
    Bytes block(size - fields.size(), 0x20);  // dynamic table size update to 0
    block.insert(block.end(), fields.begin(), fields.end());
    Bytes input;
    for (size_t at = 0; at < block.size(); at += 16384) {
      const size_t end = std::min(block.size(), at + 16384);
      const uint8_t flags = static_cast<uint8_t>((end == block.size() ? kEndHeaders : 0) | (at == 0 ? kEndStream : 0));
      const Bytes f = frame(at == 0 ? kHeaders : kContinuation, flags, 1,
                            Bytes(block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(end)));
      input.insert(input.end(), f.begin(), f.end());
    }
    Endpoint server(false);
    open_server(server);
    const std::vector<Event> events = server.feed_and_pump(input);
    if (size == 65536) {
      EXPECT_EQ(server.last_error, Error::None);
      EXPECT_EQ(summaries(events), (std::vector<std::string>{"Request 1"}));
    } else {
      EXPECT_EQ(server.last_error, Error::EnhanceYourCalm);
    }
  }
}

// The 129th open stream is refused after its block is decoded, so the HPACK
// table still takes the entry that the refused block inserted.
TEST(H2ConnectionLimits, StreamsBeyondTheConcurrencyLimitAreRefused) {
  Endpoint server(false);
  open_server(server);
  for (uint32_t i = 0; i < 128; ++i) {
    const std::vector<Event> events = server.feed_and_pump(headers_frame(1 + 2 * i, request_headers()));
    ASSERT_EQ(summaries(events), (std::vector<std::string>{"Request " + std::to_string(1 + 2 * i)}));
  }
  const Bytes refused_block = concat({hpack_block(request_headers()), hpack_indexed_literal("x-remembered", "yes")});
  std::vector<Event> events = server.feed_and_pump(frame(kHeaders, kEndHeaders, 257, refused_block));
  EXPECT_EQ(summaries(events), (std::vector<std::string>{"RstStream 257 7"}));
  EXPECT_FALSE(server.conn.stream_send_window(257).has_value());
  EXPECT_EQ(resets_written(server.drain_frames()), (std::vector<std::string>{"RstStream 257 7"}));

  // Free one slot: the client ends stream 1 and the server answers it.
  events = server.feed_and_pump(data_frame(1, {}, true));
  ASSERT_EQ(summaries(events), (std::vector<std::string>{"EndOfMessage 1"}));
  ASSERT_EQ(server.respond(1, 200, {}, true), Error::None);
  EXPECT_FALSE(server.conn.stream_send_window(1).has_value());

  // The next stream is accepted and can use the entry the refused block added.
  const Bytes block = concat({hpack_block(request_headers()), Bytes{0xBE}});  // index 62
  events = server.feed_and_pump(frame(kHeaders, kEndHeaders | kEndStream, 259, block));
  ASSERT_EQ(server.last_error, Error::None);
  ASSERT_EQ(summaries(events), (std::vector<std::string>{"Request 259"}));
  EXPECT_EQ(events[0].fields.front(), (std::pair<std::string, std::string>{"x-remembered", "yes"}));
}

// Each request is answered and closed, so only the lifetime cap applies.
// Reaching it is no fault: GOAWAY(NO_ERROR) names the last stream admitted,
// which still completes, and newer streams are refused (RFC 9113 §6.8).
TEST(H2ConnectionLimits, TheLifetimeStreamCapEndsTheConnectionGracefully) {
  Endpoint server(false);
  open_server(server);
  constexpr uint32_t kCap = static_cast<uint32_t>(H2Limits::kMaxPeerStreams);
  for (uint32_t i = 0; i + 1 < kCap; ++i) {
    const uint32_t stream_id = 1 + 2 * i;
    const std::vector<Event> events = server.feed_and_pump(headers_frame(stream_id, request_headers(), true));
    ASSERT_EQ(events.size(), 1u) << "stream " << stream_id;
    ASSERT_EQ(server.respond(stream_id, 204, {}, true), Error::None);
  }
  ASSERT_TRUE(frames_of_type(server.drain_frames(), kGoaway).empty());
  // The last stream admitted carries a body that is still on its way.
  const uint32_t last = 2 * (kCap - 1) + 1;
  std::vector<Event> events = server.feed_and_pump(headers_frame(last, request_headers("POST")));
  ASSERT_EQ(summaries(events), (std::vector<std::string>{"Request " + std::to_string(last)}));
  std::vector<OutFrame> goaways = frames_of_type(server.drain_frames(), kGoaway);
  ASSERT_EQ(goaways.size(), 1u);
  EXPECT_EQ(read_u32_at(goaways[0].payload, 0), last) << "last stream: the last one admitted";
  EXPECT_EQ(read_u32_at(goaways[0].payload, 4), 0u) << "NO_ERROR";

  // A stream the peer opened before it saw the GOAWAY is refused; the one in
  // flight completes.
  events = server.feed_and_pump(concat({headers_frame(last + 2, request_headers(), true),
                                        data_frame(last, bytes_of("body"), true)}));
  EXPECT_EQ(server.last_error, Error::None);
  EXPECT_EQ(summaries(events), (std::vector<std::string>{"RstStream " + std::to_string(last + 2) + " 7",
                                                        "Data " + std::to_string(last),
                                                        "EndOfMessage " + std::to_string(last)}));
  ASSERT_EQ(server.respond(last, 200, {}, true), Error::None);
  const std::vector<OutFrame> frames = server.drain_frames();
  EXPECT_EQ(resets_written(frames), (std::vector<std::string>{"RstStream " + std::to_string(last + 2) + " 7"}));
  EXPECT_TRUE(frames_of_type(frames, kGoaway).empty()) << "one GOAWAY only";
  EXPECT_EQ(frames_of_type(frames, kHeaders).size(), 1u) << "the response of the last admitted stream";
  // A later failure does not report a higher last stream id.
  server.feed_and_pump(frame(kPing, 0, 0, Bytes(7)));
  goaways = frames_of_type(server.drain_frames(), kGoaway);
  ASSERT_EQ(goaways.size(), 1u);
  EXPECT_EQ(read_u32_at(goaways[0].payload, 0), last);
}

// A reset counts against the flood budget only when the stream cost us work
// and gave nothing back, and streams that complete normally pay it back: a
// client that cancels downloads, or now and then a request before its
// answer, never runs out; one that only opens and cancels does.
TEST(H2ConnectionLimits, TheFloodBudgetCountsAbuseNotCancellations) {
  struct Case {
    const char* name;
    int rounds;
    bool answer_before_reset;  // cancel a download whose response head is out
    bool complete_one;         // one normal exchange per round as well
    Error error;
  };
  const std::vector<Case> cases = {
      {"1000_cancelled_downloads", 1000, true, false, Error::None},
      {"1000_early_resets_each_beside_a_completed_stream", 1000, false, true, Error::None},
      {"257_early_resets", 257, false, false, Error::EnhanceYourCalm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    open_server(server);
    uint32_t stream_id = 1;
    for (int round = 0; round < c.rounds && server.last_error == Error::None; ++round) {
      server.feed_and_pump(headers_frame(stream_id, request_headers()));
      if (c.answer_before_reset) {
        ASSERT_EQ(server.respond(stream_id, 200), Error::None);
        ASSERT_EQ(server.send(stream_id, Bytes(100, 'x')), Error::None);
      }
      server.feed_and_pump(rst_stream_frame(stream_id, 8));
      stream_id += 2;
      if (c.complete_one && server.last_error == Error::None) {
        server.feed_and_pump(headers_frame(stream_id, request_headers(), true));
        ASSERT_EQ(server.respond(stream_id, 204, {}, true), Error::None);
        stream_id += 2;
      }
      server.drain();
    }
    EXPECT_EQ(server.last_error, c.error);
  }
}

// Streams refused over the concurrency limit are decoded in full and cost
// the peer nothing, so they draw on the same budget.
TEST(H2ConnectionLimits, RefusedStreamsDrawOnTheFloodBudget) {
  Endpoint server(false);
  open_server(server);
  uint32_t stream_id = 1;
  for (int i = 0; i < 128; ++i, stream_id += 2) server.feed_and_pump(headers_frame(stream_id, request_headers()));
  for (int i = 0; i < 256; ++i, stream_id += 2) {
    const std::vector<Event> events = server.feed_and_pump(headers_frame(stream_id, request_headers()));
    ASSERT_EQ(summaries(events), (std::vector<std::string>{"RstStream " + std::to_string(stream_id) + " 7"}));
    server.drain();
  }
  server.feed_and_pump(headers_frame(stream_id, request_headers()));
  EXPECT_EQ(server.last_error, Error::EnhanceYourCalm);
}

// Acknowledgements the engine owes (PING, SETTINGS) pile up while the caller
// takes events without draining: capped, and the cap starts over at each
// drain (the CVE-2019-9512 pattern).
TEST(H2ConnectionLimits, UndrainedControlRepliesAreCapped) {
  for (const Bytes& flood_frame : {frame(kPing, 0, 0, Bytes(8)), settings_frame()}) {
    Endpoint server(false);
    open_server(server);
    Bytes flood;
    for (int i = 0; i < 10000; ++i) flood.insert(flood.end(), flood_frame.begin(), flood_frame.end());
    EXPECT_EQ(server.feed_and_pump(flood).size(), 10000u);
    ASSERT_EQ(server.last_error, Error::None);
    server.drain();
    EXPECT_EQ(server.feed_and_pump(concat({flood, flood_frame})).size(), 10000u);
    EXPECT_EQ(server.last_error, Error::EnhanceYourCalm);
    const std::vector<OutFrame> goaways = frames_of_type(server.drain_frames(), kGoaway);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(read_u32_at(goaways[0].payload, 4), 0xBu);
  }
}

// Rapid reset: open a stream, reset it, repeat. Stream errors detected
// locally draw on the same budget.
TEST(H2ConnectionLimits, ResetsAndStreamErrorsShareABudgetOf256) {
  struct Case {
    const char* name;
    uint32_t malformed;  // streams ended by a stream error first
    uint32_t resets;     // then streams reset by the peer
    Error error;
  };
  const std::vector<Case> cases = {
      {"256_resets", 0, 256, Error::None},
      {"257_resets", 0, 257, Error::EnhanceYourCalm},
      {"100_errors_156_resets", 100, 156, Error::None},
      {"100_errors_157_resets", 100, 157, Error::EnhanceYourCalm},
      {"257_errors", 257, 0, Error::EnhanceYourCalm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    open_server(server);
    uint32_t stream_id = 1;
    Error error = Error::None;
    for (uint32_t i = 0; i < c.malformed && error == Error::None; ++i, stream_id += 2) {
      const std::vector<Event> events =
          server.feed_and_pump(headers_frame(stream_id, with(request_headers(), {{"Upper", "x"}}), true));
      error = server.last_error;
      if (error == Error::None) {
        ASSERT_EQ(summaries(events), (std::vector<std::string>{"RstStream " + std::to_string(stream_id) + " 1"}));
      }
    }
    for (uint32_t i = 0; i < c.resets && error == Error::None; ++i, stream_id += 2) {
      const std::vector<Event> events =
          server.feed_and_pump(concat({headers_frame(stream_id, request_headers()), rst_stream_frame(stream_id, 8)}));
      error = server.last_error;
      if (error == Error::None) {
        ASSERT_EQ(events.size(), 2u);
      }
    }
    EXPECT_EQ(error, c.error);
    if (c.error != Error::None) {
      const std::vector<OutFrame> goaways = frames_of_type(server.drain_frames(), kGoaway);
      ASSERT_EQ(goaways.size(), 1u);
      EXPECT_EQ(read_u32_at(goaways[0].payload, 4), 0xBu);
    }
  }
}

TEST(H2ConnectionLimits, LateResetsCostNothing) {
  Endpoint server(false);
  open_server(server);
  std::vector<Event> events = server.feed_and_pump(concat({headers_frame(1, request_headers()), rst_stream_frame(1, 8)}));
  ASSERT_EQ(events.size(), 2u);
  // RST_STREAM for a stream already gone is ignored, however often.
  Bytes late;
  for (int i = 0; i < 1000; ++i) late = concat({late, rst_stream_frame(1, 8)});
  events = server.feed_and_pump(late);
  EXPECT_EQ(server.last_error, Error::None);
  EXPECT_TRUE(events.empty());
}

// The client forgets a stream it reset; a late response is still decoded so
// that the HPACK table stays in step.
TEST(H2ConnectionLimits, ClientDecodesAndDropsResponsesForForgottenStreams) {
  Endpoint client(true);
  open_client(client);
  const uint32_t first = client.open();
  const uint32_t second = client.open();
  ASSERT_EQ(client.conn.reset_stream(first, 8), Error::None);
  const Bytes late = frame(kHeaders, kEndHeaders, first,
                           concat({hpack_block(response_headers()), hpack_indexed_literal("x-late", "1")}));
  const Bytes next = frame(kHeaders, kEndHeaders | kEndStream, second, concat({hpack_block(response_headers()), Bytes{0xBE}}));
  const std::vector<Event> events = client.feed_and_pump(concat({late, next}));
  ASSERT_EQ(client.last_error, Error::None);
  ASSERT_EQ(summaries(events), (std::vector<std::string>{"Response 3", "EndOfMessage 3"}));
  EXPECT_EQ(events[0].fields, (Headers{{"x-late", "1"}}));
}

}  // namespace
}  // namespace wirl::h2
