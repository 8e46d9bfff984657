// The HTTP/1.1 connection engine: input buffering with its zero-copy paths,
// the parse step (heads and bodies), the event pump with its error latch, the
// keep-alive cycle, and the serializer for the send side. No Python here: the
// binding owns any object whose bytes the engine holds by reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "h1/chunked_decoder.h"
#include "h1/head_parser.h"
#include "h1/serializer.h"

namespace wirl::h1 {

enum class ParserState : uint8_t {
  Head,            // reading a message head
  BodyLength,      // reading a Content-Length body
  BodyChunked,     // reading a chunked body
  BodyUntilClose,  // reading a response body delimited by end of input
  BodyDone,        // body complete; the next step reports EndOfMessage
  MessageDone,     // message complete; NeedData until start_next_cycle()
  Closed,          // input ended cleanly between messages
  Error,           // a receive-side error is latched
};

enum class EventKind : uint8_t { Request, Response, Data, EndOfMessage, ConnectionClosed, NeedData };

// One result of the event pump. Only the members of its kind are meaningful
// (with an error, none is). Slices point into the engine's input buffer or
// into held input, and stay valid until the next call into the engine.
struct Event {
  EventKind kind = EventKind::NeedData;
  Error error = Error::None;  // set: nothing else is meaningful
  // Request
  RequestLine request;
  bool expect_continue = false;
  bool end_stream = false;
  bool has_upgrade = false;  // the request asked to upgrade (Connection: upgrade + Upgrade)
  Slice upgrade;
  // Response
  StatusLine response;
  // Request/Response: header fields; EndOfMessage: trailers
  const FieldList* fields = nullptr;
  // Data
  Slice data;
  // data is exactly the whole object given to receive() (and held until now)
  // or to receive_event()
  bool data_is_held_object = false;
};

class H1Engine {
 public:
  explicit H1Engine(bool is_server) : is_server_(is_server) {}

  struct ReceiveOutcome {
    Error error = Error::None;
    bool hold = false;  // the engine now refers to `data` without a copy; keep it alive
  };
  // Takes received bytes. Any previously held input is appended to the buffer
  // (or dropped on error) first, so the caller may release its old object
  // after this returns. Empty `data` signals end of input. `may_hold` says the
  // caller can keep `data` alive until holds_input() turns false.
  ReceiveOutcome receive(Slice data, bool may_hold);

  // The event pump: the next event, NeedData, or an error (latched when the
  // peer broke the protocol; OutOfMemory is not latched). The event lives in
  // the engine and, like its slices, stays valid until the next call into it.
  //
  // Within a Content-Length body, once the input received so far is parsed,
  // the next piece given to receive() is reported by one call: a Data event
  // for the whole piece, or for the rest of the body, with anything behind it
  // kept for the calls after. While the body goes on past the piece, the call
  // after that returns NeedData.
  const Event& next_event();

  // receive(data, may_hold), then next_event(): one call for a caller that
  // pulls the next event at once. An error of either is the event's error.
  // A piece that lies wholly inside a Content-Length body with nothing
  // buffered before it is not held: its Data event refers to `data` itself
  // (a whole-object event when may_hold, by the same rule as held input).
  // holds_input() says afterwards whether the engine still refers to `data`.
  const Event& receive_event(Slice data, bool may_hold);

  bool holds_input() const { return held_.data != nullptr; }

  // The bytes received and not parsed, valid until the next call into the
  // engine; end_of_input() says whether more can come. After a 101 or a 2xx
  // answer to CONNECT they belong to the protocol that follows. Held input
  // is folded into the buffer first (so the caller may release its object:
  // holds_input() is false afterwards); the bytes themselves stay in the
  // engine. OutOfMemory or the latched size error when that fails.
  Result<Slice> trailing_data();
  bool end_of_input() const { return end_of_input_; }
  ParserState state() const { return state_; }
  bool is_server() const { return is_server_; }

  // Send side; see Serializer.
  Error send_request(Slice method, Slice target, Slice version, const Field* fields, size_t count) {
    return serializer_.send_request(method, target, version, fields, count, exchange_);
  }
  Error send_response(int status, const Field* fields, size_t count) {
    return serializer_.send_response(status, fields, count, exchange_);
  }
  Error send_informational(int status, const Field* fields, size_t count) {
    return serializer_.send_informational(status, fields, count);
  }
  Error send_data(Slice data) { return serializer_.send_data(data); }
  Error end_message(const Field* trailers, size_t count) { return serializer_.end_message(trailers, count); }
  ByteBuffer& output() { return serializer_.output(); }

  // Keep-alive cycle (RFC 9112 §9.3). Returns Error::MessageIncomplete unless
  // the current message is complete.
  Error start_next_cycle();
  bool should_close() const { return exchange_.close; }

 private:
  struct HeldInput {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool whole_object = false;  // the slice is the entire object passed to receive()
  };
  struct TrailerLine {
    uint32_t offset;
    uint32_t size;
  };

  size_t unconsumed() const { return input_.size() - consumed_; }
  const uint8_t* unconsumed_data() const { return input_.data() + consumed_; }
  Error append_input(const uint8_t* data, size_t size);
  Error latch(Error error);
  void release_held() { held_ = HeldInput{}; }
  void compact_input();

  // Each event producer below sets every member of its kind and returns the
  // engine's event.
  const Event& emit(EventKind kind);  // a kind without members: NeedData, ConnectionClosed
  const Event& emit_error(Error error);
  const Event& emit_data(Slice data, bool is_held_object);
  const Event& emit_end_of_message();
  const Event& take_held_body();

  const Event& parse_step();
  const Event& parse_head_step();
  const Event& parse_chunked_step();
  Error store_trailer_line(Slice line);
  void finish_trailers();

  const bool is_server_;
  ParserState state_ = ParserState::Head;
  Error latched_ = Error::None;
  bool end_of_input_ = false;
  bool leading_crlf_skipped_ = false;  // this head's one ignored empty line is used up

  ByteBuffer input_;
  size_t consumed_ = 0;
  HeldInput held_;

  HeadScanner scanner_;
  FieldList head_fields_;
  uint64_t body_remaining_ = 0;
  ChunkedDecoder chunked_;

  ByteBuffer trailer_bytes_;
  TrailerLine trailer_lines_[kMaxTrailerLines];
  size_t trailer_count_ = 0;
  size_t trailer_total_ = 0;
  FieldList trailer_fields_;

  Exchange exchange_;
  Serializer serializer_;
  Event event_;  // what next_event() returned last
};

}  // namespace wirl::h1
