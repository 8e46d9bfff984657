// The HTTP/2 event pump: the lazy preface, acknowledgements written only when
// their event is handed out, connection-level frames, input limits, and the
// sticky failure with exactly one GOAWAY.
#include <gtest/gtest.h>

#include "h2_connection_test_support.h"

namespace wirl::h2 {
namespace {

using namespace test_support;

// The tests compare this frame byte for byte with drained output, so the order of the entries is
// part of the expectation, not just their values.
const Bytes kLocalSettingsFrame = settings_frame({{0x3, 128}, {0x6, 65536}, {0x1, 4096}, {0x5, 16384}});
// A client adds ENABLE_PUSH = 0: it refuses PUSH_PROMISE, so it must say so.
const Bytes kLocalClientSettingsFrame =
    settings_frame({{0x3, 128}, {0x6, 65536}, {0x1, 4096}, {0x5, 16384}, {0x2, 0}});

// Covers both roles because they differ twice: the client sends the 24-byte preface before
// SETTINGS, and its SETTINGS carries one more entry.
TEST(H2ConnectionPreface, FirstNextEventWritesPrefaceAndSettingsOnce) {
  struct Case {
    bool is_client;
    Bytes expected;
  };
  for (const Case& c : {Case{true, concat({kPreface, kLocalClientSettingsFrame})}, Case{false, kLocalSettingsFrame}}) {
    SCOPED_TRACE(c.is_client ? "client" : "server");
    Endpoint endpoint(c.is_client);
    // Construction alone must write nothing. The bytes may appear only once the pump or another
    // writing call has run.
    EXPECT_TRUE(endpoint.conn.output_size() == 0);
    EXPECT_TRUE(endpoint.pump().empty());
    EXPECT_EQ(endpoint.last_error, Error::None);
    EXPECT_EQ(endpoint.drain(), c.expected);
    // A second pass with nothing new to read must stay silent, which shows that the opening bytes
    // are tied to the first call and not to each call.
    EXPECT_TRUE(endpoint.pump().empty());
    EXPECT_TRUE(endpoint.drain().empty());
  }
}

TEST(H2ConnectionPreface, InitiateConnectionIsIdempotentAndSharedWithThePump) {
  Endpoint client(true);
  ASSERT_EQ(client.conn.initiate_connection(), Error::None);
  // The repeated call must succeed without writing again. With the pump as a third trigger, the
  // drained output still has to hold a single copy.
  ASSERT_EQ(client.conn.initiate_connection(), Error::None);
  client.pump();
  EXPECT_EQ(client.drain(), concat({kPreface, kLocalClientSettingsFrame}));
}

TEST(H2ConnectionPreface, ServerRefusesHttp11AtTheFirstDifferingByte) {
  Endpoint server(false);
  // The client preface starts with "PRI", so "GET" already differs at its first byte. Three bytes
  // have to be enough for the error; a parser that waited for all 24 preface bytes would report
  // nothing here.
  server.feed_and_pump(bytes_of("GET"));
  EXPECT_EQ(server.last_error, Error::ProtocolError);
}

TEST(H2ConnectionPreface, ClientRequiresSettingsFirst) {
  Endpoint client(true);
  // The PING itself is well formed, with eight bytes on stream 0, so the error can come only from
  // its place ahead of the peer's SETTINGS.
  client.feed_and_pump(frame(kPing, 0, 0, Bytes(8, 0)));
  EXPECT_EQ(client.last_error, Error::ProtocolError);
}

// Frames that earn an answer get it when the event is handed out, never when
// the bytes arrive.
TEST(H2ConnectionAcks, AnswersAreWrittenAtDelivery) {
  const Bytes opaque = bytes_of("12345678");
  struct Case {
    const char* name;
    Bytes input;
    H2EventKind kind;  // NeedData: no event expected
    std::vector<OutFrame> answer;
  };
  // The two acknowledgement rows guard against loops: replying to an ACK would make the peers
  // answer each other forever. A PING ACK is still reported as an event, while a SETTINGS ACK is
  // consumed silently and leaves NeedData.
  const std::vector<Case> cases = {
      {"ping", frame(kPing, 0, 0, opaque), H2EventKind::Ping, {{kPing, kAck, 0, opaque}}},
      {"ping_ack", frame(kPing, kAck, 0, opaque), H2EventKind::Ping, {}},
      {"settings", settings_frame({{0x4, 1000}}), H2EventKind::Settings, {{kSettings, kAck, 0, {}}}},
      {"settings_ack", frame(kSettings, kAck, 0), H2EventKind::NeedData, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    open_server(server);
    // Uses feed() rather than feed_and_pump() so that receipt and delivery are separate steps and
    // the output can be inspected between them.
    ASSERT_EQ(server.feed(c.input), Error::None);
    EXPECT_TRUE(server.conn.output_size() == 0) << "receive must not write";
    H2Event event;
    ASSERT_EQ(server.conn.next_event(event), Error::None);
    EXPECT_EQ(event.kind, c.kind);
    const std::vector<OutFrame> written = server.drain_frames();
    // The sizes must match before the loop indexes both lists. For the two ACK rows this is the
    // whole check: zero frames written.
    ASSERT_EQ(written.size(), c.answer.size());
    for (size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i].type, c.answer[i].type);
      EXPECT_EQ(written[i].flags, c.answer[i].flags);
      EXPECT_EQ(written[i].payload, c.answer[i].payload);
    }
  }
}

TEST(H2ConnectionAcks, SecondFrameIsAnsweredOnlyWithItsOwnEvent) {
  Endpoint server(false);
  open_server(server);
  // Both frames are buffered before the first event is taken, so an engine that parsed ahead would
  // have the chance to answer both at once.
  ASSERT_EQ(server.feed(concat({settings_frame(), frame(kPing, 0, 0, bytes_of("abcdefgh"))})), Error::None);
  H2Event event;
  ASSERT_EQ(server.conn.next_event(event), Error::None);
  ASSERT_EQ(event.kind, H2EventKind::Settings);
  std::vector<OutFrame> written = server.drain_frames();
  // Two frames here would mean the PING was acknowledged before its event had been handed out.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, kSettings);
  ASSERT_EQ(server.conn.next_event(event), Error::None);
  ASSERT_EQ(event.kind, H2EventKind::Ping);
  EXPECT_EQ(event.data.view(), "abcdefgh");
  written = server.drain_frames();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, kPing);
}

TEST(H2ConnectionEvents, SettingsEventListsEveryEntryInFrameOrder) {
  Endpoint server(false);
  open_server(server);
  // Identifier 0x9 is not one the connection sends itself, and 0x4 occurs twice. The event must
  // keep the unknown entry and both values, 100 and then 200, instead of merging them into the
  // final one.
  const std::vector<Event> events =
      server.feed_and_pump(settings_frame({{0x9, 77}, {0x4, 100}, {0x4, 200}, {0x3, 10}}));
  ASSERT_EQ(events.size(), 1u);
  const std::vector<std::pair<uint16_t, uint32_t>> expected = {{0x9, 77}, {0x4, 100}, {0x4, 200}, {0x3, 10}};
  EXPECT_EQ(events[0].settings, expected);
}

TEST(H2ConnectionEvents, GoawayIsReportedAndLaterFramesStillFlow) {
  Endpoint server(false);
  open_server(server);
  // The peer's GOAWAY does not end reading: the PING and the new request behind it in the same
  // input are still delivered, in frame order.
  const std::vector<Event> events = server.feed_and_pump(concat(
      {goaway_frame(5, 2, bytes_of("bye")), frame(kPing, 0, 0, Bytes(8, 1)), headers_frame(1, request_headers(), true)}));
  EXPECT_EQ(server.last_error, Error::None);
  ASSERT_EQ(summaries(events), (std::vector<std::string>{"GoAway", "Ping", "Request 1"}));
  EXPECT_EQ(events[0].last_stream_id, 5u);
  EXPECT_EQ(events[0].error_code, 2u);
  EXPECT_EQ(events[0].data, "bye");
}

TEST(H2ConnectionEvents, PriorityAndUnknownFramesAreSkipped) {
  Endpoint server(false);
  open_server(server);
  // PRIORITY is dropped on stream 0 and on the unopened stream 9, and the unknown type 0x10 is
  // dropped with all its flag bits set. The closing PING shows that each skipped payload was
  // consumed in full, since otherwise the next header would be read from the wrong offset.
  const std::vector<Event> events = server.feed_and_pump(concat(
      {frame(kPriority, 0, 0, Bytes(5, 0)), frame(kPriority, 0, 9, Bytes(5, 0)), frame(0x10, 0xFF, 3, bytes_of("xyz")),
       frame(kPing, 0, 0, Bytes(8, 2))}));
  EXPECT_EQ(server.last_error, Error::None);
  EXPECT_EQ(summaries(events), (std::vector<std::string>{"Ping"}));
}

TEST(H2ConnectionEvents, ConnectionWindowUpdateIsReportedAndApplied) {
  Endpoint server(false);
  open_server(server);
  const std::vector<Event> events = server.feed_and_pump(window_update_frame(0, 1000));
  EXPECT_EQ(summaries(events), (std::vector<std::string>{"WindowUpdate 0 1000"}));
  // The connection send window starts at 65535 bytes, so the increment must bring it to 66535.
  EXPECT_EQ(server.conn.send_window(), 65535 + 1000);
}

// Input arriving a few bytes at a time, across the compaction threshold,
// yields the same events in the same order.
TEST(H2ConnectionEvents, ManySmallPiecesAcrossCompaction) {
  Endpoint server(false);
  open_server(server);
  Bytes input;
  for (int i = 0; i < 20000; ++i) {
    Bytes opaque(8);
    // Spreads the counter over the bytes, low byte first, and adds the byte position. For i = 258
    // the first four bytes are 2, 2, 2, 3. No two pings share a payload, so a lost, repeated or
    // swapped one is noticed.
    for (int b = 0; b < 8; ++b) opaque[b] = static_cast<uint8_t>((i >> (b % 4 * 8)) + b);
    // The ACK flag keeps the server from writing replies, so no output builds up over the 20000
    // frames.
    const Bytes ping = frame(kPing, kAck, 0, opaque);
    input.insert(input.end(), ping.begin(), ping.end());
  }
  size_t delivered = 0;
  for (size_t at = 0; at < input.size();) {
    // Pieces are 7 to 19 bytes long while a frame takes 17, so the cuts drift through headers and
    // payloads: offset 0 gives 7 bytes, offset 7 gives 14, offset 21 gives 15.
    const size_t piece = std::min<size_t>(input.size() - at, 7 + at % 13);
    ASSERT_EQ(server.feed(Bytes(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + piece))),
              Error::None);
    at += piece;
    for (const Event& e : server.pump()) {
      // A ping is a 9-byte header and 8 bytes of payload, so payload n lies at 17n + 9 up to 17n +
      // 17. For n = 1 that is bytes 26 to 33 of the input.
      const Bytes expected(input.begin() + static_cast<long>(delivered * 17 + 9),
                           input.begin() + static_cast<long>(delivered * 17 + 17));
      ASSERT_EQ(e.data, test::text_of(expected)) << "ping " << delivered;
      ++delivered;
    }
    ASSERT_EQ(server.last_error, Error::None);
  }
  // The loop checks only the events that arrive, so this count is what catches missing ones.
  EXPECT_EQ(delivered, 20000u);
}

// --- Input limit ---

TEST(H2ConnectionInput, BufferedInputIsCappedAtEightMebibytes) {
  struct Case {
    size_t first, second;
    bool fails;
  };
  // 8388608 is 8 * 1024 * 1024 and still fits. The third case reaches 8388609 through two feeds,
  // which shows that the limit applies to the buffered total and not to a single call.
  for (const Case& c : {Case{8388608, 0, false}, Case{8388609, 0, true}, Case{8388600, 9, true}}) {
    SCOPED_TRACE(c.first + c.second);
    Endpoint server(false);
    open_server(server);
    // Nothing is pumped between the feeds, so the zero bytes stay buffered and are never parsed as
    // frames.
    Error error = server.feed(Bytes(c.first, 0));
    if (c.second > 0 && error == Error::None) error = server.feed(Bytes(c.second, 0));
    if (!c.fails) {
      EXPECT_EQ(error, Error::None);
      continue;
    }
    EXPECT_EQ(error, Error::MessageTooLong);
    // The GOAWAY is already there although next_event() has not been called: feed() itself fails
    // the connection and writes it.
    const std::vector<OutFrame> written = server.drain_frames();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].type, kGoaway);
    // A GOAWAY payload holds the last stream id in bytes 0 to 3 and the error code in bytes 4 to
    // 7.
    EXPECT_EQ(read_u32_at(written[0].payload, 4), 0xBu);
    H2Event event;
    EXPECT_EQ(server.conn.next_event(event), Error::MessageTooLong);
    EXPECT_EQ(server.feed(Bytes(1, 0)), Error::MessageTooLong);
    EXPECT_TRUE(server.drain().empty()) << "a second GOAWAY was written";
  }
}

// --- Connection errors: one GOAWAY, the right code, and a sticky failure ---

struct FailureCase {
  const char* name;
  bool is_client;
  Bytes input;  // after the opening exchange
  Error error;
  // The code on the wire is kept apart from the local error because the names do not map one to
  // one: MessageTooLong goes out as 0xB.
  uint32_t goaway_code;
  // Stays 0 when the peer has opened no stream. Cases that open one name the highest id, even if
  // that stream's own header block is the fault.
  uint32_t last_stream_id = 0;
};

std::vector<FailureCase> failure_cases() {
  const Bytes get1 = headers_frame(1, request_headers(), true);
  // Sent ahead of get1, this makes 3 the highest stream, so stream 1 can no longer be opened and
  // the GOAWAY names 3.
  const Bytes get3 = headers_frame(3, request_headers(), true);
  // Starts from an empty PING to get a nine-byte header, then patches the length and type. The
  // error must come from the header alone, without waiting for a payload.
  Bytes too_long = frame(kPing, 0, 0, {});
  too_long[2] = 0x01;  // Length 16385 announced, header only
  too_long[1] = 0x40;
  too_long[3] = kData;
  Bytes big_list;
  // HPACK counts a field as name plus value plus 32, here 33, so the list comes to 2048 * 33 =
  // 67584 and passes the announced 65536. The encoded block has to stay within one 16384-byte
  // frame, or the frame size check would fire first.
  for (int i = 0; i < 2048; ++i) {
    const Bytes field = hpack_literal("a", "");
    big_list.insert(big_list.end(), field.begin(), field.end());
  }
  // The window overflow row is off by one: 65535 plus its increment gives 2147483648, one above
  // the largest window of 2147483647. The row with DATA on an idle stream opens stream 1 first, so
  // stream 3 is unused rather than closed.
  return {
      {"frame_longer_than_16384", false, too_long, Error::FrameSizeError, 0x6},
      {"ping_of_nine_bytes", false, frame(kPing, 0, 0, Bytes(9, 0)), Error::FrameSizeError, 0x6},
      {"settings_ack_with_payload", false, frame(kSettings, kAck, 0, Bytes(6, 0)), Error::FrameSizeError, 0x6},
      {"window_update_zero_on_connection", false, window_update_frame(0, 0), Error::ProtocolError, 0x1},
      {"connection_window_overflow", false, window_update_frame(0, 0x7FFFFFFF - 65535 + 1), Error::FlowControlError,
       0x3},
      {"enable_push_2", false, settings_frame({{0x2, 2}}), Error::ProtocolError, 0x1},
      {"max_frame_size_16383", false, settings_frame({{0x5, 16383}}), Error::ProtocolError, 0x1},
      {"initial_window_2_pow_31", false, settings_frame({{0x4, 0x80000000}}), Error::FlowControlError, 0x3},
      {"push_promise", true, frame(kPushPromise, kEndHeaders, 1, Bytes(4, 0)), Error::ProtocolError, 0x1},
      {"headers_on_even_stream", false, headers_frame(2, request_headers()), Error::ProtocolError, 0x1},
      {"headers_on_lower_stream", false, concat({get3, get1}), Error::ProtocolError, 0x1, 3},
      {"headers_after_request_ended", false, concat({get1, headers_frame(1, {{"x", "y"}}, true)}),
       Error::ProtocolError, 0x1, 1},
      {"rst_stream_on_idle_stream", false, rst_stream_frame(5, 8), Error::ProtocolError, 0x1},
      {"window_update_on_idle_stream", false, window_update_frame(5, 1), Error::ProtocolError, 0x1},
      {"data_on_idle_stream", false, concat({get1, data_frame(3, bytes_of("x"))}), Error::ProtocolError, 0x1, 1},
      {"data_on_stream_zero", false, data_frame(0, bytes_of("x")), Error::ProtocolError, 0x1},
      {"continuation_without_headers", false, frame(kContinuation, kEndHeaders, 1, {}), Error::ProtocolError, 0x1},
      {"frame_inside_header_block", false,
       concat({frame(kHeaders, 0, 1, hpack_block(request_headers())), frame(kPing, 0, 0, Bytes(8, 0))}),
       Error::ProtocolError, 0x1, 1},
      {"hpack_index_zero", false, frame(kHeaders, kEndHeaders, 1, {0x80}), Error::CompressionError, 0x9, 1},
      {"hpack_string_past_block_end", false, frame(kHeaders, kEndHeaders, 1, {0x00, 0x05, 'a'}),
       Error::CompressionError, 0x9, 1},
      {"header_list_too_large", false, frame(kHeaders, kEndHeaders, 1, big_list), Error::MessageTooLong, 0xB, 1},
      {"client_headers_for_unopened_stream", true, headers_frame(1, response_headers()), Error::ProtocolError, 0x1},
      {"client_headers_for_server_push_id", true, headers_frame(2, response_headers()), Error::ProtocolError, 0x1},
  };
}

TEST(H2ConnectionFailure, PeerFaultsFailOnceWithTheirGoawayCode) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh endpoint for each row is required, because a failed connection never recovers.
    Endpoint endpoint(c.is_client);
    if (c.is_client) {
      open_client(endpoint);
    } else {
      open_server(endpoint);
    }
    endpoint.feed_and_pump(c.input);
    EXPECT_EQ(endpoint.last_error, c.error);
    EXPECT_TRUE(endpoint.conn.failed());
    const std::vector<OutFrame> goaways = frames_of_type(endpoint.drain_frames(), kGoaway);
    ASSERT_EQ(goaways.size(), 1u);
    EXPECT_EQ(read_u32_at(goaways[0].payload, 0), c.last_stream_id);
    EXPECT_EQ(read_u32_at(goaways[0].payload, 4), c.goaway_code);
    EXPECT_EQ(goaways[0].payload.size(), 8u) << "no debug data is sent";
    // Sticky: the same error again, and no second GOAWAY.
    H2Event event;
    EXPECT_EQ(endpoint.conn.next_event(event), c.error);
    // The frame fed here is valid, so the error returned can only be the remembered one.
    EXPECT_EQ(endpoint.feed(settings_frame()), c.error);
    EXPECT_TRUE(endpoint.drain().empty());
  }
}

TEST(H2ConnectionFailure, GoawayOnAFreshConnectionFollowsThePrefaceAndSettings) {
  Endpoint server(false);
  server.feed_and_pump(bytes_of("XYZ"));
  ASSERT_EQ(server.last_error, Error::ProtocolError);
  const std::vector<OutFrame> written = server.drain_frames();
  // Even a connection that fails on its first bytes must send SETTINGS before GOAWAY, since HTTP/2
  // requires SETTINGS as the first frame from each side.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].type, kSettings);
  EXPECT_EQ(written[1].type, kGoaway);
}

// --- close() ---

TEST(H2ConnectionClose, WritesGoawayWithoutChangingState) {
  Endpoint server(false);
  open_server(server);
  server.feed_and_pump(concat({headers_frame(1, request_headers(), true), headers_frame(3, request_headers(), true)}));
  // Without an explicit id, close() fills in the highest stream received from the peer, here 3.
  // The second call passes 7, which is written as given although no such stream exists.
  ASSERT_EQ(server.conn.close(0, std::nullopt), Error::None);
  ASSERT_EQ(server.conn.close(0xB, 7), Error::None);
  const std::vector<OutFrame> written = server.drain_frames();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].payload, concat({u32_payload(3), u32_payload(0)}));
  EXPECT_EQ(written[1].payload, concat({u32_payload(7), u32_payload(0xB)}));
  // The connection keeps working after sending GOAWAY.
  const std::vector<Event> events = server.feed_and_pump(headers_frame(5, request_headers(), true));
  // Stream 5 is above the 3 named in the first GOAWAY and is still delivered: close() only writes
  // the frame, and turning away later requests is left to the caller.
  EXPECT_EQ(summaries(events), (std::vector<std::string>{"Request 5"}));
}

TEST(H2ConnectionClose, OnAFreshClientWritesThePrefaceFirst) {
  Endpoint client(true);
  // There is no pump before this call, so close() itself has to write the opening bytes. With no
  // peer stream seen, the last stream id is 0.
  ASSERT_EQ(client.conn.close(0, std::nullopt), Error::None);
  EXPECT_EQ(client.drain(), concat({kPreface, kLocalClientSettingsFrame, goaway_frame(0, 0)}));
}

}  // namespace
}  // namespace wirl::h2
