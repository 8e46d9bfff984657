// The send operations: how request and response heads are checked and
// encoded, which faults are refused before anything reaches the wire, and
// RST_STREAM. Heads are read back with an independent HPACK decoder.
#include <gtest/gtest.h>

#include <functional>

#include "h2/hpack/decoder.h"
#include "h2_connection_test_support.h"
#include "h2_hpack_test_support.h"

namespace wirl::h2 {
namespace {

using namespace test_support;

// Decodes the header block of the HEADERS (+CONTINUATION) frames in `frames`.
Headers decode_head(const std::vector<OutFrame>& frames) {
  // A header block may be cut at any byte between HEADERS and CONTINUATION, so the payloads are
  // joined in wire order before decoding. Other frame types, such as a SETTINGS frame written
  // earlier, are skipped.
  Bytes block;
  for (const OutFrame& f : frames)
    if (f.type == kHeaders || f.type == kContinuation) block.insert(block.end(), f.payload.begin(), f.payload.end());
  // The decoder starts with an empty dynamic table. It can therefore read just the first head an
  // endpoint writes, or a later one that refers to no entry added by an earlier head.
  HpackDecoder decoder;
  HeaderList list;
  // A gtest ASSERT cannot be used in a function that returns a value. A decoding error is recorded
  // here and the fields read so far are still returned.
  EXPECT_EQ(decoder.decode_block(block, list), Error::None);
  return fields_of(list);
}

// Host and :authority are matched in any letter case, taken out of the caller's list and sent as
// one :authority between :scheme and :path. The remaining fields keep their order, so x-a and x-b
// stay in sequence although two authority fields stood between them.
TEST(H2ConnectionSend, RequestHeadCarriesPseudoHeadersInOrder) {
  struct Case {
    const char* name;
    Headers headers;
    Headers expected;
  };
  const std::vector<Case> cases = {
      {"host_becomes_authority",
       {{"host", "example.com"}, {"accept", "*/*"}},
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/x?y"}, {"accept", "*/*"}}},
      {"host_and_authority_any_case_agreeing",
       {{"x-a", "1"}, {"Host", "h"}, {":Authority", "h"}, {"x-b", "2"}},
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/x?y"}, {"x-a", "1"}, {"x-b", "2"}}},
      {"no_authority", {{"x", "1"}}, {{":method", "GET"}, {":scheme", "https"}, {":path", "/x?y"}, {"x", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own client, so the stream id is 1 again and the HPACK state is empty, as
    // decode_head needs.
    Endpoint client(true);
    client.drain();
    EXPECT_EQ(client.open("GET", "/x?y", c.headers), 1u);
    const std::vector<OutFrame> written = client.drain_frames();
    const std::vector<OutFrame> heads = frames_of_type(written, kHeaders);
    ASSERT_EQ(heads.size(), 1u);
    // The end of a request is sent separately, by queue_data with end_stream set, even when there
    // is no body. ExchangeBetweenTwoEngines shows that sequence.
    EXPECT_EQ(heads[0].flags, kEndHeaders) << "a request head never carries END_STREAM";
    EXPECT_EQ(decode_head(written), c.expected);
  }
}

// HTTP/2 gives odd stream ids to the client and even ones to the server, so consecutive requests
// get 1, 3 and 5.
TEST(H2ConnectionSend, StreamIdsAdvanceByTwo) {
  Endpoint client(true);
  EXPECT_EQ(client.open(), 1u);
  EXPECT_EQ(client.open(), 3u);
  EXPECT_EQ(client.open(), 5u);
}

// Faults are refused before anything is written and without using up an id.
TEST(H2ConnectionSend, RequestFaults) {
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    Error error;
  };
  // The error tells the kind of fault. Authorities are compared byte for byte, so "a" and "a "
  // conflict. An empty or malformed method and an empty target give InvalidRequestTarget, but a
  // target with a leading space gives InvalidField. Connection-specific fields, and te with a
  // value other than "trailers", give LocalProtocol. "X-Custom" is refused for its capitals
  // although "Host" is accepted, because Host is turned into :authority and is not sent under its
  // own name.
  const std::vector<Case> cases = {
      {"hosts_disagree", "GET", "/", {{"Host", "a"}, {"host", "b"}}, Error::ConflictingAuthority},
      {"host_and_authority_disagree", "GET", "/", {{"host", "a"}, {":authority", "a "}}, Error::ConflictingAuthority},
      {"uppercase_name", "GET", "/", {{"X-Custom", "1"}}, Error::InvalidField},
      {"empty_name", "GET", "/", {{"", "1"}}, Error::InvalidField},
      {"trailing_space", "GET", "/", {{"x", "1 "}}, Error::InvalidField},
      {"tab_at_end_of_value", "GET", "/", {{"x", "a\t"}}, Error::InvalidField},
      {"cr_in_value", "GET", "/", {{"x", "a\rb"}}, Error::InvalidField},
      {"content_length_not_digits", "GET", "/", {{"content-length", "x"}}, Error::InvalidField},
      {"content_lengths_disagree", "GET", "/", {{"content-length", "1"}, {"content-length", "2"}}, Error::InvalidField},
      {"pseudo_header_among_fields", "GET", "/", {{":path", "/"}}, Error::InvalidField},
      {"control_byte_in_method", "G\x01T", "/", {}, Error::InvalidRequestTarget},
      {"space_in_method", "G T", "/", {}, Error::InvalidRequestTarget},
      {"empty_method", "", "/", {}, Error::InvalidRequestTarget},
      {"empty_target", "GET", "", {}, Error::InvalidRequestTarget},
      {"scheme_not_a_scheme", "GET", "/", {{":scheme", "ht tp"}}, Error::InvalidField},
      {"scheme_starts_with_digit", "GET", "/", {{":scheme", "1http"}}, Error::InvalidField},
      {"empty_scheme", "GET", "/", {{":scheme", ""}}, Error::InvalidField},
      {"schemes_disagree", "GET", "/", {{":scheme", "http"}, {":scheme", "https"}}, Error::InvalidField},
      {"space_around_target", "GET", " /", {}, Error::InvalidField},
      {"authority_with_lf", "GET", "/", {{"host", "a\nb"}}, Error::InvalidField},
      {"connection", "GET", "/", {{"connection", "close"}}, Error::LocalProtocol},
      {"keep_alive", "GET", "/", {{"keep-alive", "1"}}, Error::LocalProtocol},
      {"upgrade", "GET", "/", {{"upgrade", "h2c"}}, Error::LocalProtocol},
      {"transfer_encoding", "GET", "/", {{"transfer-encoding", "chunked"}}, Error::LocalProtocol},
      {"te_gzip", "GET", "/", {{"te", "gzip"}}, Error::LocalProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint client(true);
    client.pump();
    // Output already pending is thrown away here, so the empty drain after the call proves that
    // the refused request itself wrote nothing.
    client.drain();
    FieldArray fields(c.headers);
    // The connection is called directly because Endpoint::open records a test failure when the
    // request is refused.
    const Result<uint32_t> id =
        client.conn.open_request(slice_of(c.method), slice_of(c.target), fields.data(), fields.size());
    EXPECT_EQ(id.error(), c.error);
    EXPECT_TRUE(client.drain().empty());
    // Getting id 1 also shows that a refused request leaves the connection usable for the next
    // one.
    EXPECT_EQ(client.open(), 1u) << "the failed request used up a stream id";
  }
}

// HTTP/2 allows te in a request with the single value "trailers"; the te_gzip case above covers
// the refusal of another value.
TEST(H2ConnectionSend, TeTrailersIsAllowed) {
  Endpoint client(true);
  EXPECT_EQ(client.open("GET", "/", {{"te", "trailers"}}), 1u);
}

// RFC 9110 §5.5: HTAB may appear inside a field value; it reaches the peer.
TEST(H2ConnectionSend, TabInsideAValueIsSent) {
  Link link;
  link.client.open("GET", "/", {{"host", "example.com"}, {"x-list", "a\tb"}});
  link.shuttle();
  ASSERT_EQ(summaries(link.server_events), (std::vector<std::string>{"Settings", "Request 1"}));
  // x-list comes first although host was given before it: host travels as :authority, and the
  // server reports it as a host field after the regular ones.
  EXPECT_EQ(link.server_events[1].fields.front(), (std::pair<std::string, std::string>{"x-list", "a\tb"}));
}

// :scheme is "https" unless a :scheme field says otherwise; the server
// reports what it received.
TEST(H2ConnectionSend, SchemeIsChosenByTheCaller) {
  // Repeating :scheme is accepted when the values agree, as in the third pair. Two different
  // values are refused, see schemes_disagree above.
  for (const auto& [given, expected] : std::vector<std::pair<Headers, std::string>>{
           {{}, "https"}, {{{":scheme", "http"}}, "http"}, {{{":scheme", "http"}, {":scheme", "http"}}, "http"}}) {
    Link link;
    // The :scheme entry ends up after host, so this also checks that the caller may list a
    // pseudo-header after a regular field. The order on the wire is the connection's task.
    Headers headers = with({{"host", "example.com"}}, given);
    link.client.open("GET", "/", headers);
    link.shuttle();
    ASSERT_EQ(summaries(link.server_events), (std::vector<std::string>{"Settings", "Request 1"}));
    EXPECT_EQ(link.server_events[1].scheme, expected);
  }
}

TEST(H2ConnectionSend, OnlyAClientOpensRequests) {
  Endpoint server(false);
  // No fields are needed here, so a null pointer goes with a count of zero. The refusal depends on
  // the role of the endpoint, not on the arguments.
  const Result<uint32_t> id = server.conn.open_request(slice_of("GET"), slice_of("/"), nullptr, 0);
  EXPECT_EQ(id.error(), Error::LocalProtocol);
}

TEST(H2ConnectionSend, ResponseHeads) {
  struct Case {
    const char* name;
    int status;
    Headers headers;
    bool end_stream;
    Error error;
    // Refused cases leave this at zero, since the loop moves on before comparing flags.
    uint8_t flags = 0;
  };
  // The status cases sit on both sides of each limit: 100 and 599 are accepted, 99 and 600 are
  // refused with LocalProtocol. Field faults give the same errors as in a request head.
  const std::vector<Case> cases = {
      {"ok", 200, {{"content-type", "text/plain"}}, false, Error::None, kEndHeaders},
      {"ok_and_end", 200, {}, true, Error::None, kEndHeaders | kEndStream},
      {"lowest", 100, {}, false, Error::None, kEndHeaders},
      {"highest", 599, {}, false, Error::None, kEndHeaders},
      {"below_range", 99, {}, false, Error::LocalProtocol},
      {"above_range", 600, {}, false, Error::LocalProtocol},
      {"uppercase_name", 200, {{"Content-Type", "x"}}, false, Error::InvalidField},
      {"connection_field", 200, {{"connection", "close"}}, false, Error::LocalProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    open_server(server);
    // The request arrives with END_STREAM, so the peer's direction is already closed. Whether the
    // stream survives then depends just on end_stream of the response, which the last check of the
    // loop relies on.
    server.feed_and_pump(headers_frame(1, request_headers(), true));
    EXPECT_EQ(server.respond(1, c.status, c.headers, c.end_stream), c.error);
    const std::vector<OutFrame> written = server.drain_frames();
    // For a refused head the check is that no bytes came out; there is no frame to decode.
    if (c.error != Error::None) {
      EXPECT_TRUE(written.empty());
      continue;
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].flags, c.flags);
    // :status has to come before the regular fields, and those follow in the order the caller
    // gave.
    Headers expected = {{":status", std::to_string(c.status)}};
    expected.insert(expected.end(), c.headers.begin(), c.headers.end());
    EXPECT_EQ(decode_head(written), expected);
    // Ending the response closes a request that had already ended.
    EXPECT_EQ(server.conn.stream_send_window(1).has_value(), !c.end_stream);
  }
}

TEST(H2ConnectionSend, LargeHeadIsSplitIntoContinuationFrames) {
  Endpoint server(false);
  open_server(server);
  server.feed_and_pump(headers_frame(1, request_headers(), true));
  // With the default frame limit of 16384 bytes, two frames hold 32768 bytes and three hold 49152.
  // The 40000-byte value therefore needs three frames, and still would at 35000 bytes if Huffman
  // coding took 7 bits for each 'v'.
  const Headers big = {{"x-big", std::string(40000, 'v')}};
  ASSERT_EQ(server.respond(1, 200, big, true), Error::None);
  const std::vector<OutFrame> written = server.drain_frames();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].type, kHeaders);
  // END_STREAM goes on the HEADERS frame even though the block continues, because CONTINUATION has
  // no such flag. END_HEADERS is held back until the last CONTINUATION.
  EXPECT_EQ(written[0].flags, kEndStream);
  EXPECT_EQ(written[1].type, kContinuation);
  EXPECT_EQ(written[2].flags, kEndHeaders);
  EXPECT_EQ(decode_head(written), with({{":status", "200"}}, big));
}

TEST(H2ConnectionSend, ResetWritesRstStreamAndForgetsTheStream) {
  Endpoint server(false);
  open_server(server);
  // Without END_STREAM the request is still open, so there is a live stream for the reset to
  // remove.
  server.feed_and_pump(headers_frame(1, request_headers()));
  ASSERT_TRUE(server.conn.stream_send_window(1).has_value());
  ASSERT_EQ(server.conn.reset_stream(1, 8), Error::None);
  // Stream 9 was never opened, and 0x1234 shows that an arbitrary error code is passed through
  // unchanged.
  ASSERT_EQ(server.conn.reset_stream(9, 0x1234), Error::None);  // not live: written all the same
  const std::vector<OutFrame> written = server.drain_frames();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].type, kRstStream);
  EXPECT_EQ(written[0].stream_id, 1u);
  EXPECT_EQ(written[0].payload, u32_payload(8));
  EXPECT_EQ(written[1].stream_id, 9u);
  EXPECT_EQ(written[1].payload, u32_payload(0x1234));
  EXPECT_FALSE(server.conn.stream_send_window(1).has_value());
  EXPECT_FALSE(server.conn.stream_pending_bytes(1).has_value());
}

// A whole exchange between two engines: the request, a response with a body,
// and both sides forgetting the stream once it is done.
TEST(H2ConnectionSend, ExchangeBetweenTwoEngines) {
  Link link;
  const uint32_t id = link.client.open("GET", "/index.html?lang=en", {{"host", "example.com"}, {"accept", "*/*"}});
  // open_request leaves the stream open, so this empty send with end_stream completes the request.
  // Without it the server would report no EndOfMessage.
  ASSERT_EQ(link.client.send(id, {}, true), Error::None);
  link.shuttle();
  ASSERT_EQ(summaries(link.server_events), (std::vector<std::string>{"Settings", "Request 1", "EndOfMessage 1"}));
  // This reference points into server_events. Another shuttle may append to that vector and move
  // its elements, so the request is checked before the next one.
  const Event& request = link.server_events[1];
  EXPECT_EQ(request.method, "GET");
  // The target is split at the question mark, which belongs to neither part.
  EXPECT_EQ(request.path, "/index.html");
  EXPECT_EQ(request.query, "lang=en");
  // The end came in a later frame than the head, so the Request event does not carry it and a
  // separate EndOfMessage event does.
  EXPECT_FALSE(request.end_stream);
  EXPECT_EQ(request.fields, (Headers{{"accept", "*/*"}, {"host", "example.com"}}));

  ASSERT_EQ(link.server.respond(id, 200, {{"content-length", "5"}}), Error::None);
  ASSERT_EQ(link.server.send(id, bytes_of("hello"), true), Error::None);
  // This is checked before shuttle moves any bytes. The five body bytes fit the send window, so
  // the server can let go of the stream as soon as its last data is queued.
  EXPECT_FALSE(link.server.conn.stream_send_window(id).has_value()) << "closed and drained: forgotten";
  link.shuttle();
  ASSERT_EQ(summaries(link.client_events),
            (std::vector<std::string>{"Settings", "Response 1", "Data 1", "EndOfMessage 1"}));
  EXPECT_EQ(link.client_events[1].status, 200);
  EXPECT_EQ(link.client_events[2].data, "hello");
}

}  // namespace
}  // namespace wirl::h2

namespace wirl::h2 {
namespace {

// Puts a server at a stream with the peer's request received and nothing sent yet.
void receive_request(Endpoint& server) {
  // The preface, SETTINGS and the request arrive in one piece. The request has no END_STREAM, so
  // stream 1 stays open in both directions whatever the server sends first.
  server.feed_and_pump(concat({kPreface, settings_frame(), headers_frame(1, request_headers())}));
  server.drain();
}

// The send side keeps the message shape: one final head, then body, then the
// end; anything else would put a malformed or closed-stream frame on the wire.
TEST(H2ConnectionSend, MessageShapeIsEnforced) {
  // The lambdas below capture this by reference and queue_data gets a view of it, so it must
  // outlive the cases and every endpoint made in the loop.
  const Bytes body = bytes_of("body");
  // `before` brings stream 1 into the state under test and must succeed; `call` is the one
  // operation whose result is compared.
  struct Case {
    const char* label;
    std::function<Error(H2Connection&)> before;
    std::function<Error(H2Connection&)> call;
    Error expected;
  };
  const auto ok = [](H2Connection&) { return Error::None; };
  // A 1xx head is interim: it permits neither body nor end, and a final head may still follow.
  // After a final head, any further head gives HeadAlreadySent, whether 204 or 100. Stream 3 is
  // idle, since receive_request opens just stream 1.
  const std::vector<Case> cases = {
      {"data before any head", ok, [&](H2Connection& c) { return c.queue_data(1, span_of(body), false); },
       Error::NoBodyAllowed},
      {"end before any head", ok, [](H2Connection& c) { return c.queue_data(1, {}, true); }, Error::NoBodyAllowed},
      {"data after only a 1xx head", [](H2Connection& c) { return c.send_head(1, 103, nullptr, 0, false); },
       [&](H2Connection& c) { return c.queue_data(1, span_of(body), false); }, Error::NoBodyAllowed},
      {"data on an idle stream", ok, [&](H2Connection& c) { return c.queue_data(3, span_of(body), false); },
       Error::NoBodyAllowed},
      {"second final head", [](H2Connection& c) { return c.send_head(1, 200, nullptr, 0, false); },
       [](H2Connection& c) { return c.send_head(1, 204, nullptr, 0, false); }, Error::HeadAlreadySent},
      {"1xx after the final head", [](H2Connection& c) { return c.send_head(1, 200, nullptr, 0, false); },
       [](H2Connection& c) { return c.send_head(1, 100, nullptr, 0, false); }, Error::HeadAlreadySent},
      {"1xx then final is fine", [](H2Connection& c) { return c.send_head(1, 100, nullptr, 0, false); },
       [](H2Connection& c) { return c.send_head(1, 200, nullptr, 0, false); }, Error::None},
      {"head then data is fine", [](H2Connection& c) { return c.send_head(1, 200, nullptr, 0, false); },
       [&](H2Connection& c) { return c.queue_data(1, span_of(body), true); }, Error::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Endpoint server(false);
    receive_request(server);
    ASSERT_EQ(c.before(server.conn), Error::None);
    // Removes what `before` wrote, for example its 200 head, so that the check for an empty output
    // covers `call` alone.
    server.drain();
    EXPECT_EQ(c.call(server.conn), c.expected);
    if (c.expected != Error::None) EXPECT_TRUE(server.drain().empty()) << "a refused send wrote bytes";
  }
}

TEST(H2ConnectionSend, NothingIsWrittenOnAStreamThatEndedAndWasForgotten) {
  Endpoint server(false);
  server.feed_and_pump(concat({kPreface, settings_frame(), headers_frame(1, request_headers(), true)}));
  ASSERT_EQ(server.conn.send_head(1, 200, nullptr, 0, true), Error::None);  // closed both ways: forgotten
  server.drain();
  // The state of the stream is gone, so the error is LocalProtocol and not HeadAlreadySent. The
  // next test covers the same call while the stream is still known.
  EXPECT_EQ(server.conn.send_head(1, 200, nullptr, 0, false), Error::LocalProtocol);
  // A closed stream is told apart from an idle one even after it was forgotten: the idle stream 3
  // in MessageShapeIsEnforced gives NoBodyAllowed for the same kind of call.
  EXPECT_EQ(server.conn.queue_data(1, {}, true), Error::LocalProtocol);
  EXPECT_TRUE(server.drain().empty());
}

TEST(H2ConnectionSend, HeadAfterTheEndIsRefusedWhileTheStreamIsKnown) {
  Endpoint server(false);
  // The peer has not ended its request, so ending the response closes one direction and the
  // connection must keep the stream.
  server.feed_and_pump(concat({kPreface, settings_frame(), headers_frame(1, request_headers(), false)}));
  ASSERT_EQ(server.respond(1, 200, {}, true), Error::None);  // half-closed (local): still known
  server.drain();
  EXPECT_EQ(server.respond(1, 200), Error::HeadAlreadySent);
  EXPECT_TRUE(server.drain().empty());
}

// A send never opens a stream: a server answers only streams its peer
// opened (it offers no push), and a client opens streams only with
// open_request. Nothing is written and no stream is created.
TEST(H2ConnectionSend, SendsNeverOpenAStream) {
  struct Case {
    const char* name;
    bool client;
    uint32_t stream_id;
  };
  // Both parities are tried in both roles, so a refusal cannot rest on the id belonging to the
  // wrong side. A client would open stream 1 next, yet a send must not do that for it.
  for (const Case& c : std::vector<Case>{{"server_peer_parity", false, 3},
                                         {"server_own_parity", false, 2},
                                         {"client_own_parity", true, 1},
                                         {"client_peer_parity", true, 2}}) {
    SCOPED_TRACE(c.name);
    Endpoint endpoint(c.client);
    ASSERT_EQ(endpoint.conn.initiate_connection(), Error::None);
    // Drops the opening bytes of the connection, so the empty drain below speaks for the two
    // refused sends.
    endpoint.drain();
    EXPECT_EQ(endpoint.respond(c.stream_id, 200), Error::LocalProtocol);
    // The two operations report an idle stream differently: a head gives LocalProtocol, while data
    // or an end gives NoBodyAllowed.
    EXPECT_EQ(endpoint.conn.queue_data(c.stream_id, {}, true), Error::NoBodyAllowed);
    EXPECT_TRUE(endpoint.drain().empty());
    EXPECT_FALSE(endpoint.conn.stream_send_window(c.stream_id).has_value());
  }
  // A client's request on a live stream is its final head: no response head.
  Endpoint client(true);
  const uint32_t id = client.open("POST");
  client.drain();
  EXPECT_EQ(client.respond(id, 200), Error::LocalProtocol);
  EXPECT_TRUE(client.drain().empty());
}

}  // namespace
}  // namespace wirl::h2
