// Shared fixtures of the HTTP/2 connection tests: frames and HPACK blocks
// built byte for byte (independently of the library's writer and encoder), a
// reader for the frames a connection writes, events copied out of the
// connection's storage, and endpoints that can be linked in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "h2/connection.h"
#include "test_bytes.h"

namespace wirl::h2::test_support {

using test::Bytes;
using test::bytes_of;
using test::concat;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                  kPushPromise = 0x5, kPing = 0x6, kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
// kEndStream and kAck share the value 0x1, because flags have meaning per frame type: END_STREAM
// on DATA and HEADERS, ACK on SETTINGS and PING.
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;

// These 24 bytes open the client's side of a connection and are not a frame, so parse_frames steps
// over them.
inline const Bytes kPreface = bytes_of("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

// Network byte order, highest byte first: 0x1234 becomes 00 00 12 34.
inline void put_u32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The length field has 24 bits and counts the payload without the 9-byte header; 40000 is written
// as 00 9C 40. Nothing is validated and the top bit of stream_id is written as given, so tests can
// build malformed frames too.
inline Bytes frame(uint8_t type, uint8_t flags, uint32_t stream_id, const Bytes& payload = {}) {
  const size_t length = payload.size();
  Bytes out = {static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
               type, flags};
  put_u32(out, stream_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An entry takes six bytes, a 16-bit id and a 32-bit value. Entries keep their order and may
// repeat. Without entries the payload is empty, which is a valid SETTINGS frame that changes no
// value.
inline Bytes settings_frame(const std::vector<std::pair<uint16_t, uint32_t>>& entries = {}) {
  Bytes payload;
  for (const auto& [id, value] : entries) {
    payload.push_back(static_cast<uint8_t>(id >> 8));
    payload.push_back(static_cast<uint8_t>(id));
    put_u32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}
inline Bytes u32_payload(uint32_t value) {
  Bytes out;
  put_u32(out, value);
  return out;
}
// The increment is not checked, so zero or a value with the top bit set can be sent on purpose.
// Stream 0 addresses the window of the whole connection.
inline Bytes window_update_frame(uint32_t stream_id, uint32_t increment) {
  return frame(kWindowUpdate, 0, stream_id, u32_payload(increment));
}
inline Bytes rst_stream_frame(uint32_t stream_id, uint32_t code) { return frame(kRstStream, 0, stream_id, u32_payload(code)); }
inline Bytes data_frame(uint32_t stream_id, const Bytes& data, bool end_stream = false) {
  return frame(kData, end_stream ? kEndStream : 0, stream_id, data);
}
// The payload is the last stream id, the error code, then optional debug bytes that run to the end
// of the frame. GOAWAY concerns the whole connection, hence stream 0.
inline Bytes goaway_frame(uint32_t last_stream_id, uint32_t code, const Bytes& debug = {}) {
  Bytes payload = u32_payload(last_stream_id);
  put_u32(payload, code);
  payload.insert(payload.end(), debug.begin(), debug.end());
  return frame(kGoaway, 0, 0, payload);
}

// HPACK prefixed integer (RFC 7541 §5.1) with the given first-byte pattern.
inline void put_hpack_int(Bytes& out, uint8_t pattern, unsigned prefix_bits, uint64_t value) {
  // The limit is the prefix with all bits set. For 40000 with 7 bits it is 127: the first byte
  // holds 127, the remaining 39873 follows as 193, 183, 2, since 65 + 55 * 128 + 2 * 16384 =
  // 39873.
  const uint64_t limit = (1u << prefix_bits) - 1;
  // The comparison must be strict. A value equal to the limit needs a following zero byte, because
  // a full prefix tells the decoder to read on.
  if (value < limit) {
    out.push_back(static_cast<uint8_t>(pattern | value));
    return;
  }
  out.push_back(static_cast<uint8_t>(pattern | limit));
  value -= limit;
  while (value >= 128) {
    // Groups of seven bits go out lowest first, and the added 128 marks that another byte follows.
    out.push_back(static_cast<uint8_t>(value % 128 + 128));
    value /= 128;
  }
  out.push_back(static_cast<uint8_t>(value));
}
// The zero pattern leaves the Huffman flag clear, so the text goes out as raw bytes after its
// length. "x" becomes 01 78.
inline void put_hpack_string(Bytes& out, const std::string& text) {
  put_hpack_int(out, 0x00, 7, text.size());
  out.insert(out.end(), text.begin(), text.end());
}
// Literal without indexing, literal name (RFC 7541 §6.2.2).
inline Bytes hpack_literal(const std::string& name, const std::string& value) {
  // Name index zero means that the name follows as a string. The decoder's dynamic table is not
  // changed, so such a field reads the same at any point of a connection.
  Bytes out = {0x00};
  put_hpack_string(out, name);
  put_hpack_string(out, value);
  return out;
}
// Literal with incremental indexing, literal name (RFC 7541 §6.2.1).
inline Bytes hpack_indexed_literal(const std::string& name, const std::string& value) {
  // Unlike hpack_literal, this makes the decoder add the field to its dynamic table. Later blocks
  // may refer to it by index, so the order of blocks matters from then on.
  Bytes out = {0x40};
  put_hpack_string(out, name);
  put_hpack_string(out, value);
  return out;
}
// Names and values are written exactly as given, in the given order. Tests can thus build heads
// that the library's own send side would refuse.
inline Bytes hpack_block(const Headers& headers) {
  Bytes out;
  for (const auto& [name, value] : headers) {
    const Bytes field = hpack_literal(name, value);
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}
// The whole block goes into one frame with END_HEADERS, whatever its size. A test that needs
// CONTINUATION has to build the frames itself.
inline Bytes headers_frame(uint32_t stream_id, const Headers& headers, bool end_stream = false) {
  return frame(kHeaders, static_cast<uint8_t>(kEndHeaders | (end_stream ? kEndStream : 0)), stream_id,
               hpack_block(headers));
}

inline Headers request_headers(const std::string& method = "GET", const std::string& path = "/") {
  return {{":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "example.com"}};
}
inline Headers response_headers(const std::string& status = "200") { return {{":status", status}}; }
// `base` is taken by value, so the caller's list stays as it was. Duplicates are kept, which the
// tests use to repeat a field.
inline Headers with(Headers base, const Headers& extra) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

// A frame the connection wrote.
struct OutFrame {
  // The payload stays raw: padding or priority bytes would still be in it.
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream_id = 0;
  Bytes payload;
};
// There is no bounds check, so the caller must make sure that four bytes are present at the
// offset. The casts to uint32_t keep a high first byte from being shifted into the sign bit of an
// int.
inline uint32_t read_u32_at(const Bytes& bytes, size_t offset) {
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) | (uint32_t{bytes[offset + 2]} << 8) |
         bytes[offset + 3];
}
// Splits output into frames, skipping a leading client preface. A trailing
// partial frame fails the test.
inline std::vector<OutFrame> parse_frames(const Bytes& bytes) {
  std::vector<OutFrame> frames;
  size_t at = 0;
  // The preface is recognised just at the very start, so output drained later in the connection
  // parses the same way without it.
  if (bytes.size() >= kPreface.size() && std::equal(kPreface.begin(), kPreface.end(), bytes.begin()))
    at = kPreface.size();
  while (at < bytes.size()) {
    // After a failure the loop stops and the complete frames found so far are returned, since the
    // start of a next frame cannot be known.
    if (bytes.size() - at < 9) {
      ADD_FAILURE() << "partial frame header in output";
      break;
    }
    const size_t length = (size_t{bytes[at]} << 16) | (size_t{bytes[at + 1]} << 8) | bytes[at + 2];
    // The check above guarantees at least 9 bytes here. Without it this unsigned subtraction could
    // wrap around and let a read run past the end.
    if (bytes.size() - at - 9 < length) {
      ADD_FAILURE() << "partial frame payload in output";
      break;
    }
    // The mask drops the reserved top bit of the stream id, leaving 31 bits.
    OutFrame out{bytes[at + 3], bytes[at + 4], read_u32_at(bytes, at + 5) & 0x7FFFFFFF,
                 Bytes(bytes.begin() + static_cast<long>(at + 9), bytes.begin() + static_cast<long>(at + 9 + length))};
    frames.push_back(std::move(out));
    at += 9 + length;
  }
  return frames;
}
inline std::vector<OutFrame> frames_of_type(const std::vector<OutFrame>& frames, uint8_t type) {
  std::vector<OutFrame> out;
  for (const OutFrame& f : frames)
    if (f.type == type) out.push_back(f);
  return out;
}

// An event copied out of the connection, so that it survives later calls.
struct Event {
  H2EventKind kind = H2EventKind::NeedData;
  uint32_t stream_id = 0;
  std::string method, target, path, query, scheme;
  bool end_stream = false;
  int status = 0;
  Headers fields;
  std::string data;
  uint32_t error_code = 0;
  bool reset_sent = false;
  uint32_t last_stream_id = 0;
  bool ack = false;
  uint32_t increment = 0;
  std::vector<std::pair<uint16_t, uint32_t>> settings;
};

inline Event copy_event(const H2Event& e) {
  Event out;
  out.kind = e.kind;
  out.stream_id = e.stream_id;
  out.method = std::string(e.method.view());
  out.target = std::string(e.target.view());
  out.path = std::string(e.path.view());
  out.query = std::string(e.query.view());
  out.scheme = std::string(e.scheme.view());
  out.reset_sent = e.reset_sent;
  out.end_stream = e.end_stream;
  out.status = e.status;
  for (size_t i = 0; i < e.field_count; ++i)
    out.fields.emplace_back(std::string(e.fields[i].name.view()), std::string(e.fields[i].value.view()));
  out.data = std::string(e.data.view());
  out.error_code = e.error_code;
  out.last_stream_id = e.last_stream_id;
  out.ack = e.ack;
  out.increment = e.increment;
  for (size_t i = 0; i < e.settings_count; ++i) out.settings.emplace_back(e.settings[i].id, e.settings[i].value);
  return out;
}

inline const char* kind_name(H2EventKind kind) {
  // There is no default case, so compilers that warn about unhandled enum values can point out a
  // new event kind. The "?" below is reached for a value outside the listed ones.
  switch (kind) {
    case H2EventKind::NeedData: return "NeedData";
    case H2EventKind::Request: return "Request";
    case H2EventKind::Response: return "Response";
    case H2EventKind::Data: return "Data";
    case H2EventKind::EndOfMessage: return "EndOfMessage";
    case H2EventKind::RstStream: return "RstStream";
    case H2EventKind::GoAway: return "GoAway";
    case H2EventKind::Settings: return "Settings";
    case H2EventKind::Ping: return "Ping";
    case H2EventKind::WindowUpdate: return "WindowUpdate";
  }
  return "?";
}

// A compact summary used to compare event sequences: "Request 1", "RstStream 3 7".
inline std::string summary(const Event& e) {
  std::string out = kind_name(e.kind);
  switch (e.kind) {
    case H2EventKind::Request:
    case H2EventKind::Response:
    case H2EventKind::Data:
    case H2EventKind::EndOfMessage:
      out += " " + std::to_string(e.stream_id);
      break;
    case H2EventKind::RstStream:
      out += " " + std::to_string(e.stream_id) + " " + std::to_string(e.error_code);
      break;
    case H2EventKind::WindowUpdate:
      out += " " + std::to_string(e.stream_id) + " " + std::to_string(e.increment);
      break;
    // Settings, Ping, GoAway and NeedData are summarised by name alone. A test that cares about
    // their contents must look at the Event itself.
    default:
      break;
  }
  return out;
}
inline std::vector<std::string> summaries(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(summary(e));
  return out;
}

// The RST_STREAM frames in `frames`, summarised like RstStream events.
inline std::vector<std::string> resets_written(const std::vector<OutFrame>& frames) {
  // The text has the same form as summary gives an RstStream event, so frames written and events
  // reported can be compared directly. Each RST_STREAM payload must hold its four bytes, as
  // read_u32_at does not check.
  std::vector<std::string> out;
  for (const OutFrame& f : frames)
    if (f.type == kRstStream)
      out.push_back("RstStream " + std::to_string(f.stream_id) + " " + std::to_string(read_u32_at(f.payload, 0)));
  return out;
}
// The RstStream summaries among `summaries`.
inline std::vector<std::string> reset_summaries(const std::vector<std::string>& summaries) {
  std::vector<std::string> out;
  // Searching backwards from position 0 can match just at the start, so this is a prefix test.
  for (const std::string& s : summaries)
    if (s.rfind("RstStream ", 0) == 0) out.push_back(s);
  return out;
}

// The result is a view, so the string must outlive its use. A temporary, as in slice_of("GET"),
// lives until the end of the full call expression, which is enough for an argument but not for a
// stored Slice.
inline Slice slice_of(const std::string& text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }
inline std::span<const uint8_t> span_of(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// Field views of a header list, for the send operations. The list is copied
// first so that the views point at bytes this object owns.
struct FieldArray {
  explicit FieldArray(const Headers& headers) : owned(headers) {
    for (const auto& [name, value] : owned) fields.push_back({slice_of(name), slice_of(value)});
  }
  // A copy would hold views into the strings of the original. Deleting the copy constructor also
  // means that no implicit move exists.
  FieldArray(const FieldArray&) = delete;
  FieldArray& operator=(const FieldArray&) = delete;

  const Field* data() const { return fields.data(); }
  size_t size() const { return fields.size(); }

  // Must not be changed after construction: growing the list or editing a string could leave the
  // views in `fields` dangling.
  Headers owned;
  std::vector<Field> fields;
};

// One connection with helpers to feed it, pump it and drain it.
struct Endpoint {
  explicit Endpoint(bool is_client, H2Options options = {}) : conn(is_client, options) {}

  H2Connection conn;
  // Set by pump and feed_and_pump. The calls feed, open, respond and send report their result by
  // other means and leave it alone.
  Error last_error = Error::None;

  Error feed(const Bytes& bytes) { return conn.receive(span_of(bytes)); }

  Bytes drain() {
    Bytes bytes(conn.output_size());
    conn.drain_output(bytes.data());
    conn.forget_released_owners();
    return bytes;
  }
  std::vector<OutFrame> drain_frames() { return parse_frames(drain()); }

  // Pulls events until NeedData or an error (kept in last_error).
  std::vector<Event> pump() {
    std::vector<Event> events;
    // The limit turns a connection that keeps producing events into a test failure instead of an
    // endless loop.
    for (size_t guard = 0; guard < 100000; ++guard) {
      H2Event event;
      last_error = conn.next_event(event);
      // Events pulled before an error are still returned, so a non-empty list does not mean
      // success; last_error has to be checked as well.
      if (last_error != Error::None || event.kind == H2EventKind::NeedData) return events;
      // Copied before the next call of next_event, because the event holds views into the
      // connection's storage.
      events.push_back(copy_event(event));
    }
    ADD_FAILURE() << "event pump did not settle";
    return events;
  }
  // Feeds bytes, then pumps.
  std::vector<Event> feed_and_pump(const Bytes& bytes) {
    last_error = feed(bytes);
    // When the bytes are refused nothing is pumped, and the empty list is told apart from a quiet
    // connection by last_error.
    if (last_error != Error::None) return {};
    return pump();
  }

  uint32_t open(const std::string& method = "GET", const std::string& path = "/",
                const Headers& headers = {{"host", "example.com"}}) {
    FieldArray fields(headers);
    Result<uint32_t> id = conn.open_request(slice_of(method), slice_of(path), fields.data(), fields.size());
    EXPECT_TRUE(id.ok()) << "open_request failed";
    // Zero marks a failure, since stream 0 stands for the connection and no request can have it.
    return id.ok() ? id.value() : 0;
  }
  Error respond(uint32_t stream_id, int status, const Headers& headers = {}, bool end_stream = false) {
    FieldArray fields(headers);
    return conn.send_head(stream_id, status, fields.data(), fields.size(), end_stream);
  }
  Error send(uint32_t stream_id, const Bytes& data, bool end_stream = false) {
    return conn.queue_data(stream_id, span_of(data), end_stream);
  }
};

// A server that has taken the client preface and an empty SETTINGS, handed
// out the Settings event, and had its output drained.
inline void open_server(Endpoint& server) {
  const std::vector<Event> events = server.feed_and_pump(concat({kPreface, settings_frame()}));
  // A failed ASSERT leaves just this helper, not the test that called it, so the test runs on with
  // the failure recorded.
  ASSERT_EQ(server.last_error, Error::None);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind, H2EventKind::Settings);
  server.drain();
}
// A client that has taken the server's empty SETTINGS, output drained.
inline void open_client(Endpoint& client) {
  // A server sends no preface text, so its first bytes are the SETTINGS frame itself.
  const std::vector<Event> events = client.feed_and_pump(settings_frame());
  ASSERT_EQ(client.last_error, Error::None);
  ASSERT_EQ(events.size(), 1u);
  client.drain();
}

// A client and a server joined in memory.
struct Link {
  explicit Link(H2Options server_options = {}) : server(false, server_options) {}
  Endpoint client{true};
  Endpoint server;
  // Events pile up over all shuttle calls, so indexes such as client_events[1] count from the
  // start of the link.
  std::vector<Event> client_events, server_events;

  // Moves bytes both ways and pumps both sides until neither writes more.
  void shuttle() {
    for (int round = 0; round < 10000; ++round) {
      // Both outputs are taken before either side is fed. Whatever a side writes in answer during
      // this round travels in the next one.
      const Bytes to_server = client.drain();
      const Bytes to_client = server.drain();
      if (!to_server.empty()) {
        EXPECT_EQ(server.feed(to_server), Error::None);
      }
      if (!to_client.empty()) {
        EXPECT_EQ(client.feed(to_client), Error::None);
      }
      for (Event& e : server.pump()) server_events.push_back(std::move(e));
      EXPECT_EQ(server.last_error, Error::None);
      for (Event& e : client.pump()) client_events.push_back(std::move(e));
      EXPECT_EQ(client.last_error, Error::None);
      // Two empty drains are not enough, because pumping may have queued new output in this same
      // round. The link is settled when nothing was moved and nothing is waiting.
      if (to_server.empty() && to_client.empty() && client.conn.output_size() == 0 && server.conn.output_size() == 0)
        return;
    }
    ADD_FAILURE() << "link did not settle";
  }
};

}  // namespace wirl::h2::test_support

namespace wirl::h2 {
// GoogleTest finds PrintTo by the namespace of its argument type, so this must stand in wirl::h2
// beside H2EventKind and not in test_support. Failed comparisons then show the name of the kind.
inline void PrintTo(H2EventKind kind, std::ostream* os) { *os << test_support::kind_name(kind); }
}  // namespace wirl::h2
