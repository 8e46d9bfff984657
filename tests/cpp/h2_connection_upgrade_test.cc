// The cleartext upgrade: strict base64url decoding of HTTP2-Settings, and
// seeding stream 1 of a fresh server from the HTTP/1.1 request.
#include <gtest/gtest.h>

#include "h2_connection_test_support.h"

namespace wirl::h2 {
namespace {

using namespace test_support;
using test::from_hex;

// One decoder case. Rows that expect an error leave decoded empty, and the test does not look at
// the output for them.
struct Base64Case {
  const char* name;
  std::string value;
  Error error;
  Bytes decoded = {};
};

std::vector<Base64Case> base64_cases() {
  // The digit 'A' is zero, so these strings differ just in length. 342 digits are 85 groups of
  // four plus two, which gives 85 * 3 + 1 = 256 bytes. 341 and 345 leave a single digit over,
  // which cannot hold a byte, and 345 shows that this is reported even above the size limit. 343
  // is a possible length but would give 257 bytes, so it gets the size error.
  std::string all_zero_342(342, 'A');
  std::string tail_341(341, 'A'), tail_345(345, 'A'), over_343(343, 'A');
  // Unused low bits of the last digit must be zero. "AAE" carries 18 bits: the first 16 make the
  // bytes 0 and 1, and the last two are 00, so it passes. "AAB" ends in 01, and "AB" has 0001 left
  // after its one byte, so both are refused.
  return {
      {"empty", "", Error::None, {}},
      {"one_zero_byte", "AA", Error::None, {0}},
      {"two_bytes", "AAE", Error::None, {0, 1}},
      {"full_group", "-_-_", Error::None, {0xFB, 0xFF, 0xBF}},
      {"settings_payload", "AAMAAABkAAQAAP__", Error::None, from_hex("000300000064 00040000ffff")},
      {"largest", all_zero_342, Error::None, Bytes(256, 0)},
      {"one_char", "A", Error::InvalidBase64},
      {"length_341", tail_341, Error::InvalidBase64},
      {"length_345", tail_345, Error::InvalidBase64},
      {"length_343", over_343, Error::SettingsHeaderTooLarge},
      {"padding", "AA==", Error::InvalidBase64},
      {"plus", "AA+A", Error::InvalidBase64},
      {"slash", "AA/A", Error::InvalidBase64},
      {"space", "AA A", Error::InvalidBase64},
      {"high_byte", "AA\xC3\xA9", Error::InvalidBase64},
      {"trailing_bits_after_two", "AB", Error::InvalidBase64},
      {"trailing_bits_after_three", "AAB", Error::InvalidBase64},
      {"no_trailing_bits", "AAE", Error::None, {0, 1}},
  };
}

TEST(H2Upgrade, Http2SettingsIsStrictBase64url) {
  for (const Base64Case& c : base64_cases()) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    // The buffer starts with four stray bytes, so a decoder that appended to them would fail the
    // comparison below. A successful call has to replace the old contents.
    ASSERT_TRUE(out.append("junk", 4));
    EXPECT_EQ(decode_http2_settings(slice_of(c.value), out), c.error);
    if (c.error == Error::None) {
      EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), c.decoded);
    }
  }
}

// Turns header text into payload bytes for the upgrade tests. It uses EXPECT because ASSERT cannot
// be used in a function that returns a value, so a bad literal is reported and the caller goes on.
Bytes decode(const std::string& value) {
  ByteBuffer out;
  EXPECT_EQ(decode_http2_settings(slice_of(value), out), Error::None);
  return Bytes(out.data(), out.data() + out.size());
}

// Takes settings as decoded payload bytes, not header text. The field array is a local that lives
// until initiate_upgrade returns, so the pointer passed in is good for that call and no longer.
Error upgrade(Endpoint& server, const std::string& method, const std::string& target, const Headers& headers,
              const Bytes& settings = {}) {
  FieldArray fields(headers);
  return server.conn.initiate_upgrade(slice_of(method), slice_of(target), fields.data(), fields.size(),
                                      span_of(settings));
}

TEST(H2Upgrade, SeedsStreamOneAndQueuesItsRequest) {
  Endpoint server(false);
  ASSERT_EQ(upgrade(server, "GET", "/page?q=1", {{"host", "example.com"}, {"accept", "*/*"}}), Error::None);
  EXPECT_TRUE(server.conn.output_size() == 0) << "the upgrade writes nothing";
  H2Event event;
  ASSERT_EQ(server.conn.next_event(event), Error::None);
  const Event request = copy_event(event);
  EXPECT_EQ(request.kind, H2EventKind::Request);
  EXPECT_EQ(request.stream_id, 1u);
  EXPECT_TRUE(request.end_stream);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/page?q=1");
  EXPECT_EQ(request.path, "/page");
  EXPECT_EQ(request.query, "q=1");
  EXPECT_EQ(request.fields, (Headers{{"accept", "*/*"}, {"host", "example.com"}}));
  // The server's SETTINGS went out with that delivery; then the preface is awaited.
  const std::vector<OutFrame> written = server.drain_frames();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, kSettings);
  EXPECT_TRUE(server.pump().empty());
  EXPECT_EQ(server.last_error, Error::None);

  // The client's preface and SETTINGS follow; stream 1 is half-closed
  // (remote), so its HEADERS are a connection error, while stream 3 is new.
  std::vector<Event> events = server.feed_and_pump(concat({kPreface, settings_frame(), headers_frame(3, request_headers(), true)}));
  EXPECT_EQ(summaries(events), (std::vector<std::string>{"Settings", "Request 3"}));
  // Stream 1 still has a send window here, so the error below comes from a stream the server knows
  // and whose request has ended, not from an id it has lost.
  ASSERT_TRUE(server.conn.stream_send_window(1).has_value());
  server.feed_and_pump(headers_frame(1, {{"x-trailer", "1"}}, true));
  EXPECT_EQ(server.last_error, Error::ProtocolError);
}

TEST(H2Upgrade, SettingsPayloadSetsTheSendWindowOfStreamOne) {
  Endpoint server(false);
  ASSERT_EQ(upgrade(server, "GET", "/", {{"host", "h"}}, decode("AAQAAAPo")), Error::None);  // INITIAL_WINDOW_SIZE 1000
  server.pump();
  server.drain();
  ASSERT_EQ(server.respond(1, 200), Error::None);
  // The window of 1000 lets out half of the 2000 bytes as one DATA frame; the other 1000 stay
  // pending on stream 1.
  ASSERT_EQ(server.send(1, Bytes(2000, 'x'), true), Error::None);
  std::vector<size_t> lengths;
  for (const OutFrame& f : frames_of_type(server.drain_frames(), kData)) lengths.push_back(f.payload.size());
  EXPECT_EQ(lengths, (std::vector<size_t>{1000}));
  EXPECT_EQ(server.conn.stream_pending_bytes(1), 1000u);
}

TEST(H2Upgrade, RefusedRequests) {
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    Bytes settings;
    Error error;
  };
  // One decoded byte is not a whole six-byte entry, and 256 bytes are 42 entries with 4 bytes
  // over. "AAIAAAAC" decodes to 00 02 00 00 00 02, identifier 2 with value 2, where 0 and 1 are
  // allowed. The hosts row reports the conflict although "Host" has a capital letter, which in
  // "Accept" makes the request invalid.
  const std::vector<Case> cases = {
      {"connection_field", "GET", "/", {{"connection", "Upgrade, HTTP2-Settings"}}, {}, Error::InvalidUpgradeRequest},
      {"upgrade_field", "GET", "/", {{"upgrade", "h2c"}}, {}, Error::InvalidUpgradeRequest},
      {"uppercase_name", "GET", "/", {{"Accept", "*/*"}}, {}, Error::InvalidUpgradeRequest},
      {"empty_method", "", "/", {}, {}, Error::InvalidUpgradeRequest},
      {"method_not_a_token", "G T", "/", {}, {}, Error::InvalidUpgradeRequest},
      {"empty_target", "GET", "", {}, {}, Error::InvalidUpgradeRequest},
      {"te_gzip", "GET", "/", {{"te", "gzip"}}, {}, Error::InvalidUpgradeRequest},
      {"request_body_announced", "POST", "/", {{"content-length", "5"}}, {}, Error::InvalidUpgradeRequest},
      {"hosts_disagree", "GET", "/", {{"host", "a"}, {"Host", "b"}}, {}, Error::ConflictingAuthority},
      {"settings_not_whole_entries", "GET", "/", {}, decode("AA"), Error::InvalidSettingsPayload},
      {"settings_of_256_bytes", "GET", "/", {}, Bytes(256, 0), Error::InvalidSettingsPayload},
      {"settings_bad_value", "GET", "/", {}, decode("AAIAAAAC"), Error::InvalidSettingsPayload},  // ENABLE_PUSH 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server(false);
    EXPECT_EQ(upgrade(server, c.method, c.target, c.headers, c.settings), c.error);
    EXPECT_TRUE(server.conn.output_size() == 0);
    EXPECT_FALSE(server.conn.stream_send_window(1).has_value());
    // Nothing was queued and the connection is still fresh.
    EXPECT_TRUE(server.pump().empty());
    EXPECT_EQ(upgrade(server, "GET", "/", {}), Error::None);
  }
}

TEST(H2Upgrade, ZeroContentLengthIsAccepted) {
  // A length of zero announces no body, so this POST passes while the one with length 5 is refused
  // above.
  Endpoint server(false);
  EXPECT_EQ(upgrade(server, "POST", "/", {{"content-length", "0"}}), Error::None);
}

// Settings applied before a later step fails stay applied.
TEST(H2Upgrade, SettingsSurviveALaterRefusal) {
  Endpoint server(false);
  // The window of 1000 is applied before the forbidden field is reported. The second call brings
  // an empty payload, which leaves earlier values alone, so stream 1 starts with 1000 and not the
  // protocol default of 65535.
  ASSERT_EQ(upgrade(server, "GET", "/", {{"upgrade", "h2c"}}, decode("AAQAAAPo")), Error::InvalidUpgradeRequest);
  ASSERT_EQ(upgrade(server, "GET", "/", {}), Error::None);
  EXPECT_EQ(server.conn.stream_send_window(1), 1000);
}

// What decides is whether a stream exists, not whether bytes have arrived: the preface and
// SETTINGS alone still allow an upgrade, while stream 1, received or seeded, rules it out. A
// client gets a different error, as the call belongs to the server side.
TEST(H2Upgrade, OnlyAFreshServerCanBeUpgraded) {
  {
    SCOPED_TRACE("second call");
    Endpoint server(false);
    ASSERT_EQ(upgrade(server, "GET", "/", {}), Error::None);
    EXPECT_EQ(upgrade(server, "GET", "/", {}), Error::AlreadyStarted);
  }
  {
    SCOPED_TRACE("after a stream was opened");
    Endpoint server(false);
    server.feed_and_pump(concat({kPreface, settings_frame(), headers_frame(1, request_headers(), true)}));
    EXPECT_EQ(upgrade(server, "GET", "/", {}), Error::AlreadyStarted);
  }
  {
    SCOPED_TRACE("after the preface only");
    Endpoint server(false);
    server.feed_and_pump(concat({kPreface, settings_frame()}));
    EXPECT_EQ(upgrade(server, "GET", "/", {}), Error::None);
  }
  {
    SCOPED_TRACE("client");
    Endpoint client(true);
    EXPECT_EQ(upgrade(client, "GET", "/", {}), Error::LocalProtocol);
  }
}

}  // namespace
}  // namespace wirl::h2
