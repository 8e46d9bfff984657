// What a connection makes of received heads, bodies and trailers: the
// request, response and trailer rules, content-length checks, and the
// stream-level faults that become RstStream events without failing the
// connection or writing a frame.
#include <gtest/gtest.h>

#include "h2_connection_test_support.h"

namespace wirl::h2 {
namespace {

using namespace test_support;

using Summaries = std::vector<std::string>;

struct RequestCase {
  const char* name;
  Headers headers;
  bool end_stream;
  // Expected events in order, written as the kind, the stream id and, for RstStream, the error
  // code.
  Summaries events;
};

std::vector<RequestCase> request_cases() {
  const Headers get = request_headers();
  // Serves as the base wherever a row adds its own host or pseudo-header, so that :authority
  // cannot be the cause of the outcome.
  const Headers no_authority = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}};
  const Summaries ok = {"Request 1"};
  // Error code 1 is PROTOCOL_ERROR. No Request event comes first, so the application never sees a
  // malformed head.
  const Summaries malformed = {"RstStream 1 1"};
  // Content lengths are compared as numbers, so "0" and "00" agree. 18446744073709551616 is 2^64,
  // one more than 64 bits can hold. The rows with a bad length leave the stream open, so the value
  // itself is at fault and not a missing body; the row with END_STREAM tests the opposite, five
  // bytes promised and none sent. The NUL value passes its size because a plain literal would stop
  // at the NUL.
  return {
      {"plain_get", get, true, ok},
      {"get_without_authority", no_authority, true, ok},
      {"pseudo_in_other_order", {{":path", "/"}, {":authority", "a"}, {":scheme", "http"}, {":method", "GET"}}, true, ok},
      {"te_trailers", with(get, {{"te", "trailers"}}), true, ok},
      {"tab_inside_value", with(get, {{"x", "a\tb"}}), true, ok},
      {"obs_text_value", with(get, {{"x", "caf\xC3\xA9"}}), true, ok},
      {"empty_value", with(get, {{"x", ""}}), true, ok},
      {"equal_content_lengths", with(get, {{"content-length", "0"}, {"content-length", "00"}}), true, ok},
      {"missing_method", {{":scheme", "https"}, {":path", "/"}}, true, malformed},
      {"empty_method", with({{":method", ""}}, {{":scheme", "https"}, {":path", "/"}}), true, malformed},
      {"method_not_a_token", {{":method", "GE T"}, {":scheme", "https"}, {":path", "/"}}, true, malformed},
      {"missing_scheme", {{":method", "GET"}, {":path", "/"}}, true, malformed},
      {"missing_path", {{":method", "GET"}, {":scheme", "https"}}, true, malformed},
      {"empty_path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}, true, malformed},
      {"connect_without_scheme_and_path", {{":method", "CONNECT"}, {":authority", "a:443"}}, true, malformed},
      {"duplicate_path", with(get, {{":path", "/x"}}), true, malformed},
      {"unknown_pseudo", with(no_authority, {{":protocol", "websocket"}}), true, malformed},
      {"status_in_request", with(no_authority, {{":status", "200"}}), true, malformed},
      {"pseudo_after_regular", {{":method", "GET"}, {":scheme", "https"}, {"x", "1"}, {":path", "/"}}, true, malformed},
      {"uppercase_name", with(get, {{"X-Upper", "1"}}), true, malformed},
      {"name_not_a_token", with(get, {{"a b", "1"}}), true, malformed},
      {"empty_name", with(get, {{"", "1"}}), true, malformed},
      {"connection_field", with(get, {{"connection", "close"}}), true, malformed},
      {"keep_alive_field", with(get, {{"keep-alive", "5"}}), true, malformed},
      {"proxy_connection_field", with(get, {{"proxy-connection", "x"}}), true, malformed},
      {"transfer_encoding_field", with(get, {{"transfer-encoding", "chunked"}}), true, malformed},
      {"upgrade_field", with(get, {{"upgrade", "h2c"}}), true, malformed},
      {"te_gzip", with(get, {{"te", "gzip"}}), true, malformed},
      {"leading_space_in_value", with(get, {{"x", " a"}}), true, malformed},
      {"trailing_tab_in_value", with(get, {{"x", "a\t"}}), true, malformed},
      {"nul_in_value", with(get, {{"x", std::string("a\0b", 3)}}), true, malformed},
      {"lf_in_value", with(get, {{"x", "a\nb"}}), true, malformed},
      {"del_in_value", with(get, {{"x", "a\x7F"}}), true, malformed},
      {"control_byte_in_path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/\x01"}}, true, malformed},
      {"content_length_not_digits", with(get, {{"content-length", "5a"}}), false, malformed},
      {"content_length_overflow", with(get, {{"content-length", "18446744073709551616"}}), false, malformed},
      {"differing_content_lengths", with(get, {{"content-length", "1"}, {"content-length", "2"}}), false, malformed},
      {"end_stream_with_content_length", with(get, {{"content-length", "5"}}), true, malformed},
      {"authority_and_differing_host", with(get, {{"host", "other.example"}}), true, malformed},
      {"two_differing_hosts", with(no_authority, {{"host", "a"}, {"host", "b"}}), true, malformed},
  };
}

TEST(H2ConnectionReceive, RequestHeadRules) {
  for (const RequestCase& c : request_cases()) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    open_server(server);
    const std::vector<Event> events = server.feed_and_pump(headers_frame(1, c.headers, c.end_stream));
    // Each fault in the table belongs to one stream, so the connection must stay usable after it.
    EXPECT_EQ(server.last_error, Error::None);
    EXPECT_EQ(summaries(events), c.events);
    // RFC 9113 §8.1.1: a malformed request is a stream error, answered with
    // RST_STREAM by the engine itself.
    EXPECT_EQ(resets_written(server.drain_frames()), reset_summaries(c.events));
    if (c.events == Summaries{"RstStream 1 1"}) {
      // A refused request must leave no stream state behind, or malformed heads could pile up
      // entries.
      EXPECT_FALSE(server.conn.stream_send_window(1).has_value());
    }
  }
}

TEST(H2ConnectionReceive, RequestEventCarriesTargetPathQueryAndHost) {
  struct Case {
    const char* name;
    Headers headers;
    std::string path, query;
    Headers fields;
  };
  // The target is split at its first question mark, so "/a?b=c?d" gives "/a" and "b=c?d", and
  // "/p?" gives "/p" with an empty query. The host, whether from :authority or from host fields
  // that agree, is reported once and after the other fields. With neither present, no host is made
  // up.
  const std::vector<Case> cases = {
      {"authority_becomes_host", {{":method", "GET"}, {":scheme", "https"}, {":path", "/a?b=c?d"}, {":authority", "h"}, {"x", "1"}},
       "/a", "b=c?d", {{"x", "1"}, {"host", "h"}}},
      {"matching_host_reported_once", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "h"}, {"host", "h"}, {"y", "2"}},
       "/", "", {{"y", "2"}, {"host", "h"}}},
      {"host_only", {{":method", "GET"}, {":scheme", "https"}, {":path", "/p?"}, {"host", "h"}, {"host", "h"}},
       "/p", "", {{"host", "h"}}},
      {"no_authority_at_all", {{":method", "GET"}, {":scheme", "https"}, {":path", "*"}}, "*", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    open_server(server);
    const std::vector<Event> events = server.feed_and_pump(headers_frame(1, c.headers, true));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].method, "GET");
    // Relies on :path being the third header in each row above; a new row has to keep that
    // position. The target is the raw value, question mark included.
    EXPECT_EQ(events[0].target, c.headers[2].second);
    EXPECT_EQ(events[0].path, c.path);
    EXPECT_EQ(events[0].query, c.query);
    EXPECT_TRUE(events[0].end_stream);
    EXPECT_EQ(events[0].fields, c.fields);
  }
}

// Request bodies: DATA against the declared content-length, trailers, and
// DATA arriving where it no longer belongs.
TEST(H2ConnectionReceive, RequestBodyOutcomes) {
  struct Case {
    const char* name;
    Headers head;
    Bytes after;  // frames after the request HEADERS (stream 1, no END_STREAM)
    Summaries events;
  };
  // Despite its name this is a POST head, the base for requests that carry a body.
  const Headers get = request_headers("POST");
  const Headers length5 = with(get, {{"content-length", "5"}});
  // The length is settled by the total: "hel" and "lo!" make 6 bytes against 5, and both pieces
  // are reported before the reset. A short body gets RstStream in place of EndOfMessage, so a
  // truncated message never looks complete. Trailers have no event of their own but travel in
  // EndOfMessage. DATA after the end or after a reset gives code 5, STREAM_CLOSED. The padded
  // payload is one length byte, "ab" and three bytes of padding.
  const std::vector<Case> cases = {
      {"body_matches_length", length5, data_frame(1, bytes_of("hello"), true), {"Request 1", "Data 1", "EndOfMessage 1"}},
      {"body_short_of_length", length5, data_frame(1, bytes_of("hell"), true), {"Request 1", "Data 1", "RstStream 1 1"}},
      {"body_over_length_in_pieces", length5,
       concat({data_frame(1, bytes_of("hel")), data_frame(1, bytes_of("lo!"), true)}),
       {"Request 1", "Data 1", "Data 1", "RstStream 1 1"}},
      {"empty_end_frame", get, concat({data_frame(1, bytes_of("x")), data_frame(1, {}, true)}),
       {"Request 1", "Data 1", "EndOfMessage 1"}},
      {"trailers", get, concat({data_frame(1, bytes_of("x")), headers_frame(1, {{"x-checksum", "1"}}, true)}),
       {"Request 1", "Data 1", "EndOfMessage 1"}},
      {"trailers_without_end_stream", get, headers_frame(1, {{"x-checksum", "1"}}, false), {"Request 1", "RstStream 1 1"}},
      {"trailers_with_pseudo_header", get, headers_frame(1, {{":path", "/"}}, true), {"Request 1", "RstStream 1 1"}},
      {"trailers_with_content_type", get, headers_frame(1, {{"content-type", "x"}}, true), {"Request 1", "RstStream 1 1"}},
      {"trailers_with_host", get, headers_frame(1, {{"host", "x"}}, true), {"Request 1", "RstStream 1 1"}},
      {"trailers_with_uppercase", get, headers_frame(1, {{"X-Checksum", "1"}}, true), {"Request 1", "RstStream 1 1"}},
      {"trailers_check_length_too", length5, headers_frame(1, {{"x-checksum", "1"}}, true), {"Request 1", "RstStream 1 1"}},
      {"data_after_end_stream", get, concat({data_frame(1, {}, true), data_frame(1, bytes_of("late"))}),
       {"Request 1", "EndOfMessage 1", "RstStream 1 5"}},
      {"data_after_peer_reset", get, concat({rst_stream_frame(1, 8), data_frame(1, bytes_of("late"))}),
       {"Request 1", "RstStream 1 8", "RstStream 1 5"}},
      {"padded_data_reports_only_data", get, frame(kData, kPadded | kEndStream, 1, {3, 'a', 'b', 0, 0, 0}),
       {"Request 1", "Data 1", "EndOfMessage 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    open_server(server);
    // The head goes out without END_STREAM, so what follows in the same input decides how the
    // message ends.
    const std::vector<Event> events = server.feed_and_pump(concat({headers_frame(1, c.head), c.after}));
    EXPECT_EQ(server.last_error, Error::None);
    EXPECT_EQ(summaries(events), c.events);
    // The case name selects this extra check, so the string must match the table. The summaries
    // show only the kind and stream, not the trailer fields.
    if (std::string(c.name) == "trailers") {
      EXPECT_EQ(events.back().fields, (Headers{{"x-checksum", "1"}}));
    }
    if (std::string(c.name) == "padded_data_reports_only_data") {
      // Neither the pad length byte nor the padding may reach the application.
      EXPECT_EQ(events[1].data, "ab");
    }
  }
}

struct ResponseCase {
  const char* name;
  // The request method is needed because it changes how the response is read: a response to HEAD
  // has no content, whatever its head says.
  std::string method;
  Bytes frames;  // for stream 1
  Summaries events;
};

std::vector<ResponseCase> response_cases() {
  // Builds a response head on stream 1 with the given status. Extra fields are added to the
  // :status field, which is how one row produces a second pseudo-header.
  const auto head = [](const std::string& status, bool end, const Headers& extra = {}) {
    return headers_frame(1, with(response_headers(status), extra), end);
  };
  const Summaries malformed = {"RstStream 1 1"};
  // An interim head is a Response event that leaves the stream waiting, so 103, 100 and 200 give
  // three of them and a single EndOfMessage. DATA is accepted only after a final head. Where
  // content is not allowed, as with 204, 304 or HEAD, the reset replaces the Data event, so the
  // bytes are not passed on.
  return {
      {"final_with_end_stream", "GET", head("200", true), {"Response 1", "EndOfMessage 1"}},
      {"final_then_body", "GET", concat({head("200", false), data_frame(1, bytes_of("hi"), true)}),
       {"Response 1", "Data 1", "EndOfMessage 1"}},
      {"interim_then_final", "GET", concat({head("103", false), head("100", false), head("200", true)}),
       {"Response 1", "Response 1", "Response 1", "EndOfMessage 1"}},
      {"final_then_trailers", "GET", concat({head("200", false), headers_frame(1, {{"x-t", "1"}}, true)}),
       {"Response 1", "EndOfMessage 1"}},
      {"no_content_with_data", "GET", concat({head("204", false), data_frame(1, bytes_of("x"))}),
       {"Response 1", "RstStream 1 1"}},
      {"not_modified_with_data", "GET", concat({head("304", false), data_frame(1, bytes_of("x"), true)}),
       {"Response 1", "RstStream 1 1"}},
      {"head_response_with_data", "HEAD", concat({head("200", false), data_frame(1, bytes_of("x"), true)}),
       {"Response 1", "RstStream 1 1"}},
      // RFC 9113 §8.1.1: a response that cannot have content may still say
      // how long the content would have been.
      {"head_response_announcing_length", "HEAD", head("200", true, {{"content-length", "1000"}}),
       {"Response 1", "EndOfMessage 1"}},
      {"content_length_mismatch", "GET", concat({head("200", false, {{"content-length", "3"}}), data_frame(1, bytes_of("x"), true)}),
       {"Response 1", "Data 1", "RstStream 1 1"}},
      {"interim_with_end_stream", "GET", head("100", true), malformed},
      {"data_before_head", "GET", data_frame(1, bytes_of("x")), malformed},
      {"data_after_interim_only", "GET", concat({head("100", false), data_frame(1, bytes_of("x"))}),
       {"Response 1", "RstStream 1 1"}},
      {"status_101", "GET", head("101", true), malformed},
      {"status_600", "GET", head("600", true), malformed},
      {"status_099", "GET", head("099", true), malformed},
      {"status_two_digits", "GET", head("20", true), malformed},
      {"status_not_digits", "GET", head("2x0", true), malformed},
      {"no_status", "GET", headers_frame(1, {{"x", "1"}}, true), malformed},
      {"empty_block", "GET", frame(kHeaders, kEndHeaders | kEndStream, 1, {}), malformed},
      {"status_not_first", "GET", headers_frame(1, {{"x", "1"}, {":status", "200"}}, true), malformed},
      {"second_pseudo", "GET", head("200", true, {{":status", "200"}}), malformed},
      {"request_pseudo_in_response", "GET", headers_frame(1, {{":status", "200"}, {":path", "/"}}, true), malformed},
      {"connection_field", "GET", head("200", true, {{"connection", "close"}}), malformed},
  };
}

TEST(H2ConnectionReceive, ResponseRules) {
  for (const ResponseCase& c : response_cases()) {
    SCOPED_TRACE(c.name);
    Endpoint client(true);
    open_client(client);
    // The frames in the table are built for stream 1, so the request has to get exactly that id,
    // the first one a client uses.
    ASSERT_EQ(client.open(c.method), 1u);
    // Discards the request's own frames, so that the later drain holds only what the response
    // provoked.
    client.drain();
    const std::vector<Event> events = client.feed_and_pump(c.frames);
    EXPECT_EQ(client.last_error, Error::None);
    EXPECT_EQ(summaries(events), c.events);
    // A fault must be both reported locally and sent to the peer as RST_STREAM, while a valid
    // response must cause no reset.
    EXPECT_EQ(resets_written(client.drain_frames()), reset_summaries(c.events));
  }
}

TEST(H2ConnectionReceive, ResponseEventCarriesStatusAndFields) {
  Endpoint client(true);
  open_client(client);
  client.open();
  const std::vector<Event> events =
      client.feed_and_pump(headers_frame(1, {{":status", "404"}, {"content-type", "text/plain"}, {"x", "y"}}, true));
  // A head that also ends the stream yields two events, Response and then EndOfMessage.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].status, 404);
  // The :status value is parsed into a number and left out of the regular fields, which keep their
  // order.
  EXPECT_EQ(events[0].fields, (Headers{{"content-type", "text/plain"}, {"x", "y"}}));
  // The message ended without trailers, so the closing event must not repeat the fields of the
  // head.
  EXPECT_TRUE(events[1].fields.empty());
}

// After the response has ended, the stream lingers (closed) until the next
// flush pass; once swept, late DATA is a STREAM_CLOSED matter, not an idle one.
TEST(H2ConnectionReceive, ClosedStreamsAreSweptAtTheNextFlushPass) {
  Endpoint client(true);
  open_client(client);
  const uint32_t id = client.open();
  // The client ends its own side first; otherwise the response would leave the stream half closed
  // and there would be nothing to sweep.
  ASSERT_EQ(client.send(id, {}, true), Error::None);
  std::vector<Event> events = client.feed_and_pump(headers_frame(id, response_headers(), true));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(client.conn.stream_send_window(id).has_value()) << "closed by receipt: still answers";
  // A connection-level WINDOW_UPDATE starts a flush pass, and the closed stream is removed during
  // it. The increment of 1 is simply the smallest valid one.
  events = client.feed_and_pump(window_update_frame(0, 1));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(client.conn.stream_send_window(id).has_value());
  events = client.feed_and_pump(data_frame(id, bytes_of("late")));
  // The id is forgotten but lies below the next one to be used, so it counts as closed: a stream
  // error with code 5. Treating it as idle would fail the whole connection.
  EXPECT_EQ(summaries(events), (Summaries{"RstStream 1 5"}));
}

// A peer that never sends SETTINGS or WINDOW_UPDATE never triggers a flush
// pass; closed streams must still not pile up without bound.
TEST(H2ConnectionReceive, ClosedStreamsDoNotPileUp) {
  Endpoint client(true);
  open_client(client);
  for (uint32_t i = 0; i < 1000; ++i) {
    const uint32_t id = client.open();
    // Ending the request side matters here too, as only streams closed in both directions can be
    // dropped.
    ASSERT_EQ(client.send(id, {}, true), Error::None);
    // The peer sends nothing but response heads, so cleanup has to happen without the flush pass
    // that the previous test relies on.
    const std::vector<Event> events = client.feed_and_pump(headers_frame(id, response_headers(), true));
    ASSERT_EQ(events.size(), 2u) << "stream " << id;
  }
  size_t remembered = 0;
  // Visits the odd ids 1 to 1999, the 1000 streams opened above, and adds 1 for each that still
  // has a send window.
  for (uint32_t id = 1; id < 2000; id += 2) remembered += client.conn.stream_send_window(id).has_value();
  // The upper limit shows that old streams are dropped along the way, and the check below it that
  // they are not dropped at the moment they close.
  EXPECT_LE(remembered, 130u);
  EXPECT_GT(remembered, 0u) << "recently closed streams still answer until swept";
}

TEST(H2ConnectionReceive, StreamWindowUpdateFaultsAreStreamErrors) {
  struct Case {
    const char* name;
    uint32_t increment;
    Summaries events;
  };
  // The window starts at 65535, so an increment of 2147418112 lands exactly on the maximum of
  // 2147483647 and is accepted. One more overflows and gives code 3, FLOW_CONTROL_ERROR, while an
  // increment of zero gives code 1.
  const std::vector<Case> cases = {
      {"zero", 0, {"RstStream 1 1"}},
      {"overflow", 0x7FFFFFFF - 65535 + 1, {"RstStream 1 3"}},
      {"largest_allowed", 0x7FFFFFFF - 65535, {"WindowUpdate 1 2147418112"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    open_server(server);
    // Opens stream 1 first and leaves it open, because a WINDOW_UPDATE for an idle stream is a
    // connection error and would hide the stream-level result.
    server.feed_and_pump(headers_frame(1, request_headers()));
    const std::vector<Event> events = server.feed_and_pump(window_update_frame(1, c.increment));
    // On stream 0 the same two faults end the connection with a GOAWAY; on a single stream they
    // must not.
    EXPECT_EQ(server.last_error, Error::None);
    EXPECT_EQ(summaries(events), c.events);
  }
}

}  // namespace
}  // namespace wirl::h2
