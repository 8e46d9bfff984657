// The driver behind fuzz_h1_server and fuzz_h1_client: feeds one byte stream
// to an H1Engine in fuzzer-chosen pieces, some of them offered for holding
// without a copy, pulls every event, runs the keep-alive cycle, and checks
// each event against an independent reading of the same stream.
//
// Input layout:
//   byte 0      flags (see kFlag* below)
//   byte 1      client only: low byte of the method choices
//   byte 2      client only: high byte of the method choices
//   next byte   number of piece descriptors (mod 17), then that many
//               descriptors: bit 7 offers the piece for holding, bits 0-6 its
//               length (0 means 1024, so the large-read paths are reached)
//   the rest    the peer's byte stream; what the descriptors leave is fed in
//               one piece or byte by byte
//
// The harness owns each piece in a heap block of exactly its size, the way
// the binding owns a bytes object: a piece the engine did not hold is freed
// as soon as receive() returns, and a held piece once holds_input() turns
// false after an event has been read, so any use of input the engine no
// longer owns is caught by AddressSanitizer.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "h1/engine.h"
#include "h1/limits.h"

namespace wirl::fuzz {

inline constexpr uint8_t kFlagEndOfInput = 0x01;    // signal end of input after the stream
inline constexpr uint8_t kFlagBytewiseRest = 0x02;  // feed the undescribed rest byte by byte
inline constexpr uint8_t kFlagHoldRest = 0x04;      // offer the undescribed rest for holding
inline constexpr uint8_t kFlagLazyReader = 0x08;    // pull events only after every second piece

// What the stream says the next bytes are, as far as the harness can tell.
enum class Expecting : uint8_t {
  Head,        // the next message head
  Length,      // a Content-Length body
  Chunked,     // a chunked body
  UntilClose,  // a body delimited by end of input
  NoBody,      // nothing: EndOfMessage comes next
  Closed,      // ConnectionClosed was reported
  Failed,      // an error was reported and is latched
};

// The chunk layout of a chunked body, read leniently from the stream (any
// extension and trailer text is accepted): the engine is stricter, so every
// chunk it reports must be here. `complete` says the last chunk and the
// trailer section were found, ending at `end`.
struct ChunkedLayout {
  struct Chunk {
    size_t offset;
    size_t size;  // possibly cut short by the end of the stream
  };
  std::vector<Chunk> chunks;
  size_t trailer_lines = 0;
  size_t end = 0;
  bool complete = false;
};

inline int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Offset of the LF ending the CRLF line that starts at `from`, or SIZE_MAX
// when there is none or the LF is bare.
inline size_t crlf_line_end(const uint8_t* s, size_t n, size_t from) {
  for (size_t i = from; i < n; ++i) {
    if (s[i] == '\n') return (i > from && s[i - 1] == '\r') ? i : SIZE_MAX;
  }
  return SIZE_MAX;
}

inline ChunkedLayout read_chunked_layout(const uint8_t* s, size_t n, size_t pos) {
  ChunkedLayout layout;
  for (;;) {
    size_t lf = crlf_line_end(s, n, pos);
    if (lf == SIZE_MAX) return layout;
    size_t line_end = lf - 1;  // the CR
    uint64_t size = 0;
    size_t digits = 0;
    while (pos + digits < line_end && hex_digit(s[pos + digits]) >= 0) {
      if (digits == 16) return layout;
      size = size << 4 | static_cast<uint64_t>(hex_digit(s[pos + digits]));
      ++digits;
    }
    if (digits == 0) return layout;
    if (pos + digits < line_end && s[pos + digits] != ';') return layout;
    pos = lf + 1;
    if (size == 0) break;
    size_t available = n - pos;
    if (size > available) {
      layout.chunks.push_back({pos, available});
      return layout;
    }
    layout.chunks.push_back({pos, static_cast<size_t>(size)});
    pos += static_cast<size_t>(size);
    if (n - pos < 2 || s[pos] != '\r' || s[pos + 1] != '\n') return layout;
    pos += 2;
  }
  for (;;) {
    size_t lf = crlf_line_end(s, n, pos);
    if (lf == SIZE_MAX) return layout;
    bool empty = lf == pos + 1;
    pos = lf + 1;
    if (empty) break;
    ++layout.trailer_lines;
  }
  layout.complete = true;
  layout.end = pos;
  return layout;
}

// Field checks that hold for every field the engine hands out.
inline void check_field(const Field& field) {
  touch(field.name.data, field.name.size);
  touch(field.value.data, field.value.size);
  FUZZ_CHECK(field.name.size > 0, "empty field name");
  for (size_t i = 0; i < field.name.size; ++i) {
    uint8_t c = field.name.data[i];
    bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    FUZZ_CHECK(tchar, "field name byte outside the token set");
  }
  for (size_t i = 0; i < field.value.size; ++i) {
    uint8_t c = field.value.data[i];
    FUZZ_CHECK((c >= 0x20 && c != 0x7F) || c == '\t', "control byte in a field value");
  }
  if (field.value.size > 0) {
    uint8_t first = field.value.data[0], last = field.value.data[field.value.size - 1];
    FUZZ_CHECK(first != ' ' && first != '\t' && last != ' ' && last != '\t', "field value not trimmed");
  }
}

inline std::string_view trimmed(Slice s) {
  std::string_view v = s.view();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Splits a comma-separated list value into trimmed, non-empty elements.
template <typename Visit>
void for_each_element(Slice value, Visit visit) {
  std::string_view rest = value.view();
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    if (!element.empty()) visit(element);
  }
}

inline bool lower_equals(std::string_view a, std::string_view lower_literal) {
  return equals_lower(reinterpret_cast<const uint8_t*>(a.data()), a.size(), lower_literal);
}

// The framing fields of an accepted head, checked against the refusals the
// engine promises: a message it accepts is never ambiguous about its length.
struct HeadFraming {
  bool has_transfer_encoding = false;
  bool has_content_length = false;
  uint64_t content_length = 0;
  size_t host_count = 0;
  std::string_view host;  // the first Host value
  // The Transfer-Encoding codings end in exactly one "chunked"; checked
  // wherever Transfer-Encoding decides the framing (a response that has no
  // body may carry any codings).
  bool chunked_is_final = false;
  bool last_coding_chunked = false;
};

inline HeadFraming read_head_framing(const h1::FieldList& fields) {
  HeadFraming framing;
  std::string_view first_length;
  size_t chunked_count = 0;
  std::string_view last_coding;
  for (size_t i = 0; i < fields.count; ++i) {
    const Field& field = fields.items[i];
    if (equals_lower(field.name.data, field.name.size, "host") && framing.host_count++ == 0)
      framing.host = field.value.view();
    if (equals_lower(field.name.data, field.name.size, "transfer-encoding")) {
      framing.has_transfer_encoding = true;
      for_each_element(field.value, [&](std::string_view coding) {
        if (lower_equals(coding, "chunked")) ++chunked_count;
        last_coding = coding;
      });
    }
    if (equals_lower(field.name.data, field.name.size, "content-length")) {
      std::string_view value = trimmed(field.value);
      if (framing.has_content_length) {
        FUZZ_CHECK(value == first_length, "differing Content-Length values accepted");
        continue;
      }
      framing.has_content_length = true;
      first_length = value;
      FUZZ_CHECK(!value.empty(), "empty Content-Length accepted");
      uint64_t length = 0;
      for (char c : value) {
        FUZZ_CHECK(c >= '0' && c <= '9', "non-digit in an accepted Content-Length");
        uint64_t digit = static_cast<uint64_t>(c - '0');
        FUZZ_CHECK(length <= (UINT64_MAX - digit) / 10, "Content-Length above 2^64 - 1 accepted");
        length = length * 10 + digit;
      }
      framing.content_length = length;
    }
  }
  framing.last_coding_chunked = lower_equals(last_coding, "chunked");
  framing.chunked_is_final = chunked_count == 1 && framing.last_coding_chunked;
  return framing;
}

class H1Driver {
 public:
  H1Driver(bool is_server, const uint8_t* data, size_t size) : engine_(is_server), is_server_(is_server) {
    ControlReader control(data, size);
    flags_ = control.byte();
    if (!is_server_) method_choices_ = control.u16();
    size_t descriptor_count = control.byte() % 17;
    std::span<const uint8_t> descriptors = control.take(descriptor_count);
    descriptors_.assign(descriptors.begin(), descriptors.end());
    std::span<const uint8_t> stream = control.rest();
    stream_ = stream.data();
    stream_size_ = stream.size();
  }

  void run() {
    if (!is_server_) send_next_request();
    size_t position = 0;
    size_t piece_index = 0;
    while (position < stream_size_ && expecting_ != Expecting::Failed) {
      size_t length;
      bool may_hold;
      if (piece_index < descriptors_.size()) {
        uint8_t d = descriptors_[piece_index];
        length = (d & 0x7F) == 0 ? 1024 : (d & 0x7F);
        may_hold = (d & 0x80) != 0;
      } else {
        length = (flags_ & kFlagBytewiseRest) ? 1 : stream_size_ - position;
        may_hold = (flags_ & kFlagHoldRest) != 0;
      }
      if (length > stream_size_ - position) length = stream_size_ - position;
      feed(position, length, may_hold);
      position += length;
      ++piece_index;
      bool last = position == stream_size_;
      if (!(flags_ & kFlagLazyReader) || piece_index % 2 == 0 || last) pull_events();
    }
    if ((flags_ & kFlagEndOfInput) && expecting_ != Expecting::Failed) {
      end_of_input();
      pull_events();
    }
    release_piece_if_unheld();
  }

 private:
  struct Piece {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };

  void feed(size_t position, size_t length, bool may_hold) {
    Piece piece{std::make_unique<uint8_t[]>(length), length};
    std::memcpy(piece.bytes.get(), stream_ + position, length);
    Piece previous = std::move(held_piece_);
    h1::H1Engine::ReceiveOutcome outcome = engine_.receive({piece.bytes.get(), length}, may_hold);
    // The engine has copied or dropped any earlier held piece by now.
    previous = Piece{};
    if (outcome.error != Error::None) {
      FUZZ_CHECK(!outcome.hold, "an error outcome asks to hold the input");
      FUZZ_CHECK(!engine_.holds_input(), "input held after a receive error");
      on_error(outcome.error);
      return;
    }
    FUZZ_CHECK(outcome.hold == engine_.holds_input(), "hold outcome and holds_input() disagree");
    FUZZ_CHECK(may_hold || !outcome.hold, "input held although holding was not offered");
    fed_ += length;
    if (outcome.hold) held_piece_ = std::move(piece);
  }

  void end_of_input() {
    Piece previous = std::move(held_piece_);
    h1::H1Engine::ReceiveOutcome outcome = engine_.receive({}, false);
    previous = Piece{};
    FUZZ_CHECK(!outcome.hold && !engine_.holds_input(), "end of input held something");
    if (outcome.error != Error::None) {
      on_error(outcome.error);
      return;
    }
    end_of_input_ = true;
  }

  void release_piece_if_unheld() {
    if (!engine_.holds_input()) held_piece_ = Piece{};
  }

  // Every later call repeats a latched error.
  void on_error(Error error) {
    FUZZ_CHECK(error != Error::None, "error path without an error");
    if (error == Error::OutOfMemory) return;  // not latched, not the peer's doing
    expecting_ = Expecting::Failed;
    FUZZ_CHECK(engine_.state() == h1::ParserState::Error, "error not latched");
    FUZZ_CHECK(!engine_.holds_input(), "input still held after an error");
    held_piece_ = Piece{};
    for (int i = 0; i < 2; ++i) {
      h1::Event again = engine_.next_event();
      FUZZ_CHECK(again.error == error, "next_event after an error does not repeat it");
    }
    uint8_t byte = 'x';
    FUZZ_CHECK(engine_.receive({&byte, 1}, true).error == error, "receive after an error does not repeat it");
    FUZZ_CHECK(!engine_.holds_input(), "input held after an error");
    FUZZ_CHECK(engine_.start_next_cycle() == Error::MessageIncomplete, "start_next_cycle allowed after an error");
  }

  void pull_events() {
    // Each event either consumes input or changes state, so a bounded number
    // of events covers the input fed so far; more means the pump spins.
    size_t budget = 4 * fed_ + 64;
    while (expecting_ != Expecting::Failed) {
      FUZZ_CHECK(budget-- > 0, "event pump does not make progress");
      h1::Event event = engine_.next_event();
      if (event.error != Error::None) {
        release_piece_if_unheld();
        on_error(event.error);
        return;
      }
      bool keep_going = check_event(event);
      release_piece_if_unheld();
      if (!keep_going) return;
    }
  }

  // Checks one event; false when the pump has nothing more to say for now.
  bool check_event(const h1::Event& event) {
    switch (event.kind) {
      case h1::EventKind::NeedData:
        FUZZ_CHECK(expecting_ != Expecting::Closed, "NeedData after ConnectionClosed");
        FUZZ_CHECK(!end_of_input_, "NeedData after end of input outside MessageDone");
        FUZZ_CHECK(expecting_ != Expecting::NoBody, "NeedData where EndOfMessage was due");
        probe_early_cycle();
        return false;
      case h1::EventKind::ConnectionClosed:
        FUZZ_CHECK(expecting_ == Expecting::Head || expecting_ == Expecting::Closed,
                   "ConnectionClosed inside a message");
        FUZZ_CHECK(end_of_input_, "ConnectionClosed before end of input");
        // A server ignores one CRLF where a request line could start.
        if (is_server_ && fed_ - message_start_ == 2) FUZZ_CHECK(starts_with_crlf(), "ConnectionClosed with unread bytes");
        else FUZZ_CHECK(message_start_ == fed_, "ConnectionClosed with unread bytes");
        expecting_ = Expecting::Closed;
        FUZZ_CHECK(engine_.next_event().kind == h1::EventKind::ConnectionClosed, "ConnectionClosed not repeated");
        return false;
      case h1::EventKind::Request:
        FUZZ_CHECK(is_server_, "a client reported a Request");
        FUZZ_CHECK(expecting_ == Expecting::Head, "Request outside a head");
        on_request(event);
        return true;
      case h1::EventKind::Response:
        FUZZ_CHECK(!is_server_, "a server reported a Response");
        FUZZ_CHECK(expecting_ == Expecting::Head, "Response outside a head");
        on_response(event);
        return true;
      case h1::EventKind::Data:
        on_data(event);
        probe_early_cycle();
        return true;
      case h1::EventKind::EndOfMessage:
        on_end_of_message(event);
        return true;
    }
    FUZZ_CHECK(false, "unknown event kind");
    return false;
  }

  // start_next_cycle before the message is complete is refused and changes nothing.
  void probe_early_cycle() {
    h1::ParserState before = engine_.state();
    if (before == h1::ParserState::MessageDone) return;
    FUZZ_CHECK(engine_.start_next_cycle() == Error::MessageIncomplete, "start_next_cycle allowed mid-message");
    FUZZ_CHECK(engine_.state() == before, "a refused start_next_cycle changed the state");
  }

  bool starts_with_crlf() const {
    return fed_ - message_start_ >= 2 && stream_[message_start_] == '\r' && stream_[message_start_ + 1] == '\n';
  }

  // Locates the head that starts at message_start_ (after the one CRLF a
  // server ignores in front of a request line): it must end at the first
  // CRLF CRLF and lie within what was fed. Returns the start-line length.
  size_t locate_head(const h1::FieldList& fields) {
    if (is_server_ && starts_with_crlf()) message_start_ += 2;
    std::string_view seen(reinterpret_cast<const char*>(stream_) + message_start_, fed_ - message_start_);
    size_t end = seen.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos, "head reported before its end arrived");
    std::string_view head = seen.substr(0, end + 2);
    size_t line_end = head.find("\r\n");
    FUZZ_CHECK(line_end > 0, "empty start line accepted");
    size_t lines = 0, folded = 0;
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos; at += 2) {
      ++lines;
      // A client joins a line that starts with whitespace to the one before
      // (obs-fold); a server refuses it.
      if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) ++folded;
    }
    bool first_folded = line_end + 2 < head.size() && (head[line_end + 2] == ' ' || head[line_end + 2] == '\t');
    FUZZ_CHECK(folded == 0 || (!is_server_ && !first_folded), "folded line accepted");
    FUZZ_CHECK(fields.count == lines - 1 - folded, "field count differs from the head's field lines");
    FUZZ_CHECK(fields.count <= h1::kMaxHeaderLines, "more fields than the limit");
    for (size_t i = 0; i < fields.count; ++i) check_field(fields.items[i]);
    body_start_ = message_start_ + end + 4;
    FUZZ_CHECK(body_start_ - message_start_ <= h1::kMaxHeadBytes, "head above the size limit accepted");
    return line_end;
  }

  void on_request(const h1::Event& event) {
    const h1::RequestLine& line = event.request;
    size_t line_size = locate_head(*event.fields);
    std::string expected;
    expected.append(line.method.view()).append(" ").append(line.target.view()).append(" HTTP/");
    expected.append(line.version.view());
    std::string_view actual(reinterpret_cast<const char*>(stream_) + message_start_, line_size);
    FUZZ_CHECK(actual == expected, "request line slices do not rebuild the request line");
    FUZZ_CHECK(line.method.size > 0 && line.target.size > 0 && line.version.size == 3, "request line slice sizes");
    for (size_t i = 0; i < line.target.size; ++i) {
      uint8_t c = line.target.data[i];
      FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '"', "target byte outside visible ASCII accepted");
    }
    std::string_view target = line.target.view();
    bool connect = lower_equals(line.method.view(), "connect");
    FUZZ_CHECK(!connect || target.find(':') != std::string_view::npos, "CONNECT without host:port accepted");
    FUZZ_CHECK(target != "*" || lower_equals(line.method.view(), "options"), "asterisk-form outside OPTIONS accepted");
    if (target.front() == '/' && !connect) {
      std::string rebuilt(line.path.view());
      if (line.query.size > 0 || line.path.size < line.target.size) rebuilt.append("?").append(line.query.view());
      FUZZ_CHECK(rebuilt == target, "path and query do not rebuild the target");
    } else if (!connect && target != "*") {
      // absolute-form: the path is the URI's (a static "/" when it has none).
      FUZZ_CHECK(line.path.view() == "/" || target.find(line.path.view()) != std::string_view::npos,
                 "absolute-form path not taken from the target");
      touch(line.path.data, line.path.size);
    }
    if (event.has_upgrade) touch(event.upgrade.data, event.upgrade.size);

    HeadFraming framing = read_head_framing(*event.fields);
    FUZZ_CHECK(!(framing.has_transfer_encoding && framing.has_content_length),
               "request with Transfer-Encoding and Content-Length accepted");
    if (line.version.view() == "1.1") FUZZ_CHECK(framing.host_count == 1, "HTTP/1.1 request without exactly one Host");
    FUZZ_CHECK(framing.host_count <= 1, "request with two Host fields accepted");
    FUZZ_CHECK(framing.host.find_first_of(" \t") == std::string_view::npos, "Host with whitespace accepted");
    if (framing.has_transfer_encoding) {
      FUZZ_CHECK(framing.chunked_is_final, "request Transfer-Encoding does not end in exactly one chunked");
      begin_chunked();
    } else if (framing.has_content_length && framing.content_length > 0) {
      expecting_ = Expecting::Length;
      body_remaining_ = framing.content_length;
      body_position_ = body_start_;
    } else {
      expecting_ = Expecting::NoBody;
    }
    FUZZ_CHECK(event.end_stream == (expecting_ == Expecting::NoBody), "end_stream disagrees with the framing");
    if (event.end_stream) {
      // A bodyless request goes straight to MessageDone: no EndOfMessage.
      FUZZ_CHECK(engine_.state() == h1::ParserState::MessageDone, "bodyless request not complete");
      complete_message(body_start_);
    }
  }

  void on_response(const h1::Event& event) {
    const h1::StatusLine& line = event.response;
    size_t line_size = locate_head(*event.fields);
    const uint8_t* start = stream_ + message_start_;
    FUZZ_CHECK(line_size >= 12 && std::memcmp(start, "HTTP/", 5) == 0, "status line shape");
    FUZZ_CHECK(same_bytes(line.version.data, line.version.size, start + 5, 3), "version slice");
    int digits = (start[9] - '0') * 100 + (start[10] - '0') * 10 + (start[11] - '0');
    FUZZ_CHECK(line.status == digits && line.status >= 100 && line.status <= 999, "status value");
    if (line_size > 12) {
      FUZZ_CHECK(same_bytes(line.reason.data, line.reason.size, start + 13, line_size - 13), "reason slice");
    } else {
      FUZZ_CHECK(line.reason.size == 0, "reason without one on the wire");
    }

    HeadFraming framing = read_head_framing(*event.fields);
    int status = line.status;
    if (status >= 100 && status <= 199 && status != 101) {
      FUZZ_CHECK(!framing.has_transfer_encoding && !framing.has_content_length, "framing fields on an interim");
      message_start_ = body_start_;  // another head follows
      return;
    }
    // The requests sent never ask to upgrade.
    FUZZ_CHECK(status != 101, "101 accepted without an upgrade request");
    // Methods are compared case-insensitively for response framing, as the
    // engine's design says. A 2xx to CONNECT ends at its head whatever its
    // framing fields say.
    std::string_view method = sent_method_;
    bool connect_success = lower_equals(method, "connect") && status >= 200 && status <= 299;
    if (!connect_success)
      FUZZ_CHECK(!(framing.has_transfer_encoding && framing.has_content_length),
                 "response with Transfer-Encoding and Content-Length accepted");
    if (status == 204 || status == 304 || lower_equals(method, "head") || connect_success) {
      if (status == 204 && !connect_success)
        FUZZ_CHECK(!framing.has_transfer_encoding, "Transfer-Encoding accepted where no body may be");
      expecting_ = Expecting::NoBody;
    } else if (framing.has_transfer_encoding && framing.last_coding_chunked) {
      FUZZ_CHECK(framing.chunked_is_final, "response Transfer-Encoding applies chunked twice");
      begin_chunked();
    } else if (framing.has_transfer_encoding) {
      // Not ending in chunked: the body runs until the connection closes.
      expecting_ = Expecting::UntilClose;
      body_position_ = body_start_;
      FUZZ_CHECK(engine_.should_close(), "a body delimited by close does not mark the connection closing");
    } else if (framing.has_content_length) {
      expecting_ = framing.content_length == 0 ? Expecting::NoBody : Expecting::Length;
      body_remaining_ = framing.content_length;
      body_position_ = body_start_;
    } else {
      expecting_ = Expecting::UntilClose;
      body_position_ = body_start_;
      FUZZ_CHECK(engine_.should_close(), "a body delimited by close does not mark the connection closing");
    }
  }

  void begin_chunked() {
    expecting_ = Expecting::Chunked;
    chunked_ = read_chunked_layout(stream_, stream_size_, body_start_);
    chunk_index_ = 0;
    chunk_offset_ = 0;
  }

  void on_data(const h1::Event& event) {
    const Slice& data = event.data;
    FUZZ_CHECK(data.size > 0, "empty Data event");
    touch(data.data, data.size);
    if (event.data_is_held_object) {
      FUZZ_CHECK(held_piece_.bytes != nullptr && data.data == held_piece_.bytes.get() &&
                     data.size == held_piece_.size,
                 "data_is_held_object but the slice is not the whole held piece");
      FUZZ_CHECK(data.size >= h1::kZeroCopyDataThreshold, "a small held piece passed on as is");
    }
    switch (expecting_) {
      case Expecting::Length:
        FUZZ_CHECK(data.size <= body_remaining_, "Data beyond Content-Length");
        body_remaining_ -= data.size;
        [[fallthrough]];
      case Expecting::UntilClose:
        FUZZ_CHECK(body_position_ + data.size <= fed_, "Data beyond the bytes fed");
        FUZZ_CHECK(same_bytes(data.data, data.size, stream_ + body_position_, data.size), "Data bytes differ");
        body_position_ += data.size;
        return;
      case Expecting::Chunked: {
        FUZZ_CHECK(chunk_index_ < chunked_.chunks.size(), "Data for a chunk the stream does not hold");
        const ChunkedLayout::Chunk& chunk = chunked_.chunks[chunk_index_];
        FUZZ_CHECK(chunk_offset_ + data.size <= chunk.size, "Data spans chunks");
        size_t at = chunk.offset + chunk_offset_;
        FUZZ_CHECK(at + data.size <= fed_, "chunk Data beyond the bytes fed");
        FUZZ_CHECK(same_bytes(data.data, data.size, stream_ + at, data.size), "chunk Data bytes differ");
        chunk_offset_ += data.size;
        if (chunk_offset_ == chunk.size) {
          ++chunk_index_;
          chunk_offset_ = 0;
        }
        return;
      }
      default:
        FUZZ_CHECK(false, "Data outside a body");
    }
  }

  void on_end_of_message(const h1::Event& event) {
    FUZZ_CHECK(event.fields != nullptr, "EndOfMessage without a trailer list");
    size_t end = 0;
    switch (expecting_) {
      case Expecting::NoBody:
        FUZZ_CHECK(event.fields->count == 0, "trailers without a chunked body");
        end = body_start_;
        break;
      case Expecting::Length:
        FUZZ_CHECK(body_remaining_ == 0, "EndOfMessage before Content-Length bytes");
        FUZZ_CHECK(event.fields->count == 0, "trailers without a chunked body");
        end = body_position_;
        break;
      case Expecting::UntilClose:
        FUZZ_CHECK(end_of_input_ && body_position_ == fed_, "close-delimited body ended early");
        FUZZ_CHECK(event.fields->count == 0, "trailers without a chunked body");
        end = body_position_;
        break;
      case Expecting::Chunked:
        FUZZ_CHECK(chunked_.complete, "EndOfMessage for a chunked body the stream does not finish");
        FUZZ_CHECK(chunk_index_ == chunked_.chunks.size() && chunk_offset_ == 0, "chunk data missing");
        FUZZ_CHECK(event.fields->count == chunked_.trailer_lines, "trailer count differs from trailer lines");
        FUZZ_CHECK(chunked_.end <= fed_, "chunked body ended beyond the bytes fed");
        for (size_t i = 0; i < event.fields->count; ++i) check_field(event.fields->items[i]);
        end = chunked_.end;
        break;
      default:
        FUZZ_CHECK(false, "EndOfMessage outside a message");
    }
    FUZZ_CHECK(engine_.state() == h1::ParserState::MessageDone, "EndOfMessage without MessageDone");
    complete_message(end);
  }

  void complete_message(size_t end) {
    // In MessageDone the pump waits for the cycle, whatever is buffered.
    FUZZ_CHECK(engine_.next_event().kind == h1::EventKind::NeedData, "event before start_next_cycle");
    FUZZ_CHECK(engine_.start_next_cycle() == Error::None, "start_next_cycle refused after a complete message");
    FUZZ_CHECK(engine_.state() == h1::ParserState::Head, "cycle did not return to Head");
    message_start_ = end;
    expecting_ = Expecting::Head;
    ++messages_;
    if (!is_server_) send_next_request();
  }

  void send_next_request() {
    static constexpr std::string_view kMethods[8] = {"GET", "HEAD", "CONNECT", "POST",
                                                     "OPTIONS", "head", "Connect", "PUT"};
    size_t choice = messages_ < 5 ? (method_choices_ >> (3 * messages_)) & 7 : 0;
    std::string_view method = kMethods[choice];
    std::string_view target = lower_equals(method, "connect") ? "example.com:443" : "/";
    static constexpr std::string_view kHost = "example.com";
    Field host{{reinterpret_cast<const uint8_t*>("Host"), 4},
               {reinterpret_cast<const uint8_t*>(kHost.data()), kHost.size()}};
    Slice method_slice{reinterpret_cast<const uint8_t*>(method.data()), method.size()};
    Slice target_slice{reinterpret_cast<const uint8_t*>(target.data()), target.size()};
    Slice version{reinterpret_cast<const uint8_t*>("1.1"), 3};
    FUZZ_CHECK(engine_.send_request(method_slice, target_slice, version, &host, 1) == Error::None,
               "a valid request refused");
    FUZZ_CHECK(engine_.end_message(nullptr, 0) == Error::None, "ending a bodyless request refused");
    std::string expected;
    expected.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: example.com\r\n\r\n");
    ByteBuffer& output = engine_.output();
    FUZZ_CHECK(output.view().size() == expected.size() &&
                   std::memcmp(output.data(), expected.data(), expected.size()) == 0,
               "request serialised wrongly");
    output.clear();
    sent_method_ = method;
  }

  h1::H1Engine engine_;
  const bool is_server_;
  uint8_t flags_ = 0;
  uint16_t method_choices_ = 0;
  std::vector<uint8_t> descriptors_;
  const uint8_t* stream_ = nullptr;
  size_t stream_size_ = 0;

  Piece held_piece_;
  size_t fed_ = 0;
  bool end_of_input_ = false;

  Expecting expecting_ = Expecting::Head;
  size_t message_start_ = 0;
  size_t body_start_ = 0;
  size_t body_position_ = 0;
  uint64_t body_remaining_ = 0;
  ChunkedLayout chunked_;
  size_t chunk_index_ = 0;
  size_t chunk_offset_ = 0;
  size_t messages_ = 0;
  std::string_view sent_method_;
};

}  // namespace wirl::fuzz
