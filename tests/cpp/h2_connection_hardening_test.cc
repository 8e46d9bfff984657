// What long-lived peers and proxies rely on: the peer's concurrency limit on
// our requests, HPACK table size updates after the peer lowers its table,
// trailers on send, DATA after the peer's END_STREAM, per-stream credit
// returned by the caller, received bytes parsed where they are, and bodies
// framed by reference to the caller's bytes.
#include <gtest/gtest.h>

#include "h2_connection_test_support.h"

namespace wirl::h2 {
namespace {

using namespace test_support;

constexpr uint16_t kHeaderTableSizeId = 0x1, kMaxConcurrentStreamsId = 0x3;

Bytes pattern(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return out;
}

// RFC 9113 §5.1.2: a client opens no more streams than the server allows.
TEST(H2ConnectionHardening, RequestsStayWithinThePeersConcurrencyLimit) {
  Endpoint client(true);
  EXPECT_EQ(client.open(), 1u) << "no limit before the server's SETTINGS";
  client.feed_and_pump(settings_frame({{kMaxConcurrentStreamsId, 1}}));
  client.drain();
  FieldArray host(Headers{{"host", "example.com"}});
  const Result<uint32_t> refused = client.conn.open_request(slice_of("GET"), slice_of("/"), host.data(), host.size());
  EXPECT_EQ(refused.error(), Error::PeerStreamLimit);
  EXPECT_TRUE(client.drain().empty());
  // Our END_STREAM alone leaves the stream half-closed, still counted.
  ASSERT_EQ(client.send(1, {}, true), Error::None);
  EXPECT_EQ(client.conn.open_request(slice_of("GET"), slice_of("/"), host.data(), host.size()).error(),
            Error::PeerStreamLimit);
  // The response ends it: the slot is free, and the refused attempt used no id.
  client.feed_and_pump(headers_frame(1, response_headers(), true));
  EXPECT_EQ(client.open(), 3u);
}

// RFC 7541 §4.2: after the peer's SETTINGS_HEADER_TABLE_SIZE changes, the
// first header block we write starts with a size update: the smallest size
// since the last block, then the final one if it differs. Sizes above our
// default leave the (never used) table at 4096.
TEST(H2ConnectionHardening, HeaderTableSizeUpdatesStartTheNextBlock) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sizes;  // one SETTINGS (acknowledged) each, in order
    Bytes prefix;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"zero", {0}, {0x20}},
      {"zero_then_back", {0, 4096}, {0x20, 0x3F, 0xE1, 0x1F}},
      {"down_twice", {1000, 2000}, {0x3F, 0xC9, 0x07, 0x3F, 0xB1, 0x0F}},
      {"larger_than_ours", {65536}, {}},
      {"same_as_ours", {4096}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint client(true);
    for (uint32_t size : c.sizes) client.feed_and_pump(settings_frame({{kHeaderTableSizeId, size}}));
    client.drain();
    client.open();
    client.open();
    const std::vector<OutFrame> heads = frames_of_type(client.drain_frames(), kHeaders);
    ASSERT_EQ(heads.size(), 2u);
    const Bytes first(heads[0].payload.begin(), heads[0].payload.begin() + static_cast<long>(c.prefix.size()));
    EXPECT_EQ(first, c.prefix);
    EXPECT_EQ(heads[0].payload.size(), heads[1].payload.size() + c.prefix.size()) << "only the next block";
  }
  // The settings of an h2c upgrade are acknowledged by the 101: the first
  // response already starts with the update.
  Endpoint server(false);
  const Bytes payload = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00};  // HEADER_TABLE_SIZE 0
  FieldArray host(Headers{{"host", "example.com"}});
  ASSERT_EQ(server.conn.initiate_upgrade(slice_of("GET"), slice_of("/"), host.data(), host.size(), span_of(payload)),
            Error::None);
  ASSERT_EQ(server.respond(1, 200, {}, true), Error::None);
  const std::vector<OutFrame> heads = frames_of_type(server.drain_frames(), kHeaders);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].payload.front(), 0x20);
}

// Trailers go out as HEADERS with END_STREAM once the parked body has gone,
// and are held to the rules a received trailer section is.
TEST(H2ConnectionHardening, TrailersFollowTheParkedBody) {
  Link link;
  const uint32_t id = link.client.open();
  ASSERT_EQ(link.client.send(id, {}, true), Error::None);
  link.shuttle();
  ASSERT_EQ(link.server.respond(id, 200), Error::None);
  const Bytes body = pattern(100000);  // beyond the 65,535 window: parked
  ASSERT_EQ(link.server.send(id, body), Error::None);
  FieldArray trailers(Headers{{"grpc-status", "0"}, {"grpc-message", "fine\tthanks"}});
  ASSERT_EQ(link.server.conn.end_message(id, trailers.data(), trailers.size()), Error::None);
  const Bytes first = link.server.drain();
  EXPECT_EQ(frames_of_type(parse_frames(first), kHeaders).size(), 1u) << "the response head only, trailers wait";
  link.client.feed(first);
  for (Event& e : link.client.pump()) link.client_events.push_back(std::move(e));
  link.shuttle();
  ASSERT_FALSE(link.client_events.empty());
  const Event& last = link.client_events.back();
  ASSERT_EQ(last.kind, H2EventKind::EndOfMessage);
  EXPECT_EQ(last.fields, (Headers{{"grpc-status", "0"}, {"grpc-message", "fine\tthanks"}}));
  std::string received;
  for (const Event& e : link.client_events)
    if (e.kind == H2EventKind::Data) received += e.data;
  EXPECT_EQ(received, std::string(body.begin(), body.end()));
  EXPECT_EQ(link.server.send(id, pattern(1)), Error::LocalProtocol) << "ended and forgotten";
}

TEST(H2ConnectionHardening, TrailerFaultsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    Headers trailers;
    Error error;
  };
  const std::vector<Case> cases = {
      {"pseudo_header", {{":status", "200"}}, Error::InvalidTrailer},
      {"content_length", {{"content-length", "1"}}, Error::InvalidTrailer},
      {"host", {{"host", "a"}}, Error::InvalidTrailer},
      {"uppercase", {{"X-Status", "1"}}, Error::InvalidField},
      {"connection", {{"keep-alive", "1"}}, Error::LocalProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    open_server(server);
    server.feed_and_pump(headers_frame(1, request_headers(), true));
    ASSERT_EQ(server.respond(1, 200), Error::None);
    server.drain();
    FieldArray trailers(c.trailers);
    EXPECT_EQ(server.conn.end_message(1, trailers.data(), trailers.size()), c.error);
    EXPECT_TRUE(server.drain().empty());
    EXPECT_EQ(server.send(1, {}, true), Error::None) << "the stream is still open for a valid end";
  }
  Endpoint server(false);
  open_server(server);
  server.feed_and_pump(headers_frame(1, request_headers(), false));
  FieldArray trailers(Headers{{"x", "1"}});
  EXPECT_EQ(server.conn.end_message(1, trailers.data(), trailers.size()), Error::NoBodyAllowed) << "no head yet";
}

// RFC 9113 §5.1: DATA after the peer's END_STREAM is a stream error
// STREAM_CLOSED, answered with RST_STREAM.
TEST(H2ConnectionHardening, DataAfterThePeersEndIsAStreamError) {
  Endpoint server(false);
  open_server(server);
  server.feed_and_pump(headers_frame(1, request_headers(), true));
  const std::vector<Event> events = server.feed_and_pump(data_frame(1, bytes_of("late")));
  EXPECT_EQ(summaries(events), (std::vector<std::string>{"RstStream 1 5"}));
  EXPECT_EQ(resets_written(server.drain_frames()), (std::vector<std::string>{"RstStream 1 5"}));
  EXPECT_FALSE(server.conn.stream_send_window(1).has_value());
}

// With manual flow control a stream's credit returns only as the caller
// consumes, so an unread upload stops at its window while other streams go
// on (the connection window keeps being replenished); a peer that ignores
// the window fails the connection.
TEST(H2ConnectionHardening, ManualFlowControlHoldsOneStreamWithoutStallingOthers) {
  Link link(H2Options{.manual_flow_control = true});
  const uint32_t slow = link.client.open("POST");
  const Bytes upload = pattern(200000);
  ASSERT_EQ(link.client.send(slow, upload, true), Error::None);
  link.shuttle();
  size_t received = 0;
  for (const Event& e : link.server_events)
    if (e.kind == H2EventKind::Data) received += e.data.size();
  EXPECT_EQ(received, 65535u) << "the stream's window, and no more";

  const uint32_t quick = link.client.open("POST");
  ASSERT_EQ(link.client.send(quick, pattern(1000), true), Error::None);
  link.server_events.clear();
  link.shuttle();
  EXPECT_EQ(summaries(link.server_events).back(), "EndOfMessage " + std::to_string(quick)) << "not stalled";

  // Consuming releases credit in batches; the upload then completes.
  size_t consumed = 0;
  for (int round = 0; round < 100 && consumed < upload.size(); ++round) {
    ASSERT_EQ(link.server.conn.consume_data(slow, received - consumed), Error::None);
    consumed = received;
    link.server_events.clear();
    link.shuttle();
    for (const Event& e : link.server_events)
      if (e.kind == H2EventKind::Data && e.stream_id == slow) received += e.data.size();
  }
  EXPECT_EQ(received, upload.size());

  Endpoint server(false, H2Options{.manual_flow_control = true});
  open_server(server);
  server.feed_and_pump(headers_frame(1, request_headers("POST")));
  for (int i = 0; i < 4; ++i) server.feed_and_pump(data_frame(1, Bytes(16383)));
  EXPECT_EQ(server.last_error, Error::None);
  server.feed_and_pump(data_frame(1, Bytes(4)));  // 65,536: one byte past the window
  EXPECT_EQ(server.last_error, Error::FlowControlError);
}

// Bytes given with may_hold are parsed where they are: a DATA payload is a
// view into them. What is left unparsed when more bytes come is kept.
TEST(H2ConnectionHardening, HeldInputIsParsedInPlace) {
  Endpoint server(false);
  open_server(server);
  server.feed_and_pump(headers_frame(1, request_headers("POST")));
  const Bytes body = pattern(5000);
  const Bytes wire = concat({data_frame(1, body), data_frame(1, body, true)});
  const size_t split = wire.size() - 100;  // the second frame arrives in two pieces
  Bytes first(wire.begin(), wire.begin() + static_cast<long>(split));
  ASSERT_EQ(server.conn.receive(span_of(first), true), Error::None);
  EXPECT_TRUE(server.conn.holds_input());
  H2Event event;
  ASSERT_EQ(server.conn.next_event(event), Error::None);
  ASSERT_EQ(event.kind, H2EventKind::Data);
  EXPECT_EQ(event.data.data, first.data() + 9) << "a view, not a copy";
  ASSERT_EQ(server.conn.next_event(event), Error::None);
  EXPECT_EQ(event.kind, H2EventKind::NeedData);
  EXPECT_TRUE(server.conn.holds_input()) << "the start of the second frame";

  Bytes rest(wire.begin() + static_cast<long>(split), wire.end());
  ASSERT_EQ(server.conn.receive(span_of(rest), false), Error::None);
  EXPECT_FALSE(server.conn.holds_input()) << "what was left has been copied";
  std::fill(first.begin(), first.end(), 0);  // the caller may reuse its bytes now
  const std::vector<Event> events = server.pump();
  ASSERT_EQ(summaries(events), (std::vector<std::string>{"Data 1", "EndOfMessage 1"}));
  EXPECT_EQ(events[0].data, std::string(body.begin(), body.end()));
}

// A connection error stops parsing for good: the held bytes after the bad
// frame are never read, so the caller may let them go (the binding releases
// its bytes object instead of keeping it until the connection dies).
TEST(H2ConnectionHardening, HeldInputIsLetGoWhenTheConnectionFails) {
  Endpoint server(false);
  open_server(server);
  Bytes wire = concat({data_frame(0, pattern(100)), data_frame(1, pattern(5000))});  // DATA on stream 0
  ASSERT_EQ(server.conn.receive(span_of(wire), true), Error::None);
  EXPECT_TRUE(server.conn.holds_input());
  H2Event event;
  EXPECT_EQ(server.conn.next_event(event), Error::ProtocolError);
  EXPECT_FALSE(server.conn.holds_input());
  std::fill(wire.begin(), wire.end(), 0);
  EXPECT_EQ(server.conn.next_event(event), Error::ProtocolError) << "the failure is repeated";
  const Bytes more = pattern(10);
  EXPECT_EQ(server.conn.receive(span_of(more), true), Error::ProtocolError);
  EXPECT_FALSE(server.conn.holds_input());
}

// Large bodies are framed by reference: the bytes reach the output once, at
// the drain, and the owner comes back exactly once, after the drain that
// follows its last use (here a reset drops what was still parked).
TEST(H2ConnectionHardening, BodiesLentByReferenceComeBackOnceAfterADrain) {
  Endpoint server(false);
  open_server(server);
  server.feed_and_pump(headers_frame(1, request_headers(), true));
  ASSERT_EQ(server.respond(1, 200), Error::None);
  const Bytes body = pattern(100000);
  bool taken = false;
  ASSERT_EQ(server.conn.queue_data(1, span_of(body), false, BodyOwner{42}, &taken), Error::None);
  EXPECT_TRUE(taken);
  EXPECT_EQ(server.conn.stream_pending_bytes(1), 100000u - 65535u);
  EXPECT_TRUE(server.conn.released_owners().empty());
  std::string sent;
  for (const OutFrame& f : frames_of_type(server.drain_frames(), kData)) sent.append(f.payload.begin(), f.payload.end());
  EXPECT_EQ(sent, std::string(body.begin(), body.begin() + 65535));
  EXPECT_TRUE(server.conn.released_owners().empty()) << "still parked";

  ASSERT_EQ(server.conn.reset_stream(1, 8), Error::None);
  EXPECT_TRUE(server.conn.released_owners().empty()) << "only after the next drain";
  Bytes out(server.conn.output_size());
  server.conn.drain_output(out.data());
  ASSERT_EQ(server.conn.released_owners().size(), 1u);
  EXPECT_EQ(server.conn.released_owners()[0], BodyOwner{42});
  server.conn.forget_released_owners();
  server.drain();
  EXPECT_TRUE(server.conn.released_owners().empty()) << "once";
}

}  // namespace
}  // namespace wirl::h2
