// The HTTP/1.1 send side: request and response heads, interim responses,
// body bytes (identity or chunked) and trailers, appended to an output buffer.
// Every call validates first and writes nothing when it fails. Framing is
// derived from the fields and the request being answered; a body is delimited
// by closing the connection only for an HTTP/1.0 peer, which cannot read
// chunked (RFC 9112 §6.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "h1/exchange.h"
#include "h1/limits.h"
#include "h1/types.h"

namespace wirl::h1 {

// The record of a request with this method, version (the three bytes after
// "HTTP/") and upgrade request.
RequestRecord make_request_record(Slice method, Slice version, bool asked_upgrade);

// The reason phrase sent for a status code (its class phrase when unlisted).
std::string_view reason_phrase(int status);

class Serializer {
 public:
  enum class State : uint8_t {
    Idle,
    LengthBody,     // Content-Length bytes remain
    ChunkedBody,    // chunks until end_message
    CloseDelimited, // raw bytes until the connection closes (an HTTP/1.0 peer)
    NoBody,         // only end_message
  };

  // Records the request in `exchange` for the framing of its response;
  // TooManyInFlight when kMaxRequestsInFlight requests already await theirs.
  Error send_request(Slice method, Slice target, Slice version, const Field* fields, size_t count,
                     Exchange& exchange);
  // `status` must already be within 0..999. Frames the response by the
  // oldest request awaiting one, and retires that request when the status is
  // final (101 included).
  Error send_response(int status, const Field* fields, size_t count, Exchange& exchange);
  // `status` must already be within 100..199 and not 101.
  Error send_informational(int status, const Field* fields, size_t count);
  Error send_data(Slice data);
  Error end_message(const Field* trailers, size_t count);

  ByteBuffer& output() { return output_; }
  State state() const { return state_; }

 private:
  struct Framing {
    bool chunked = false;
    bool has_length = false;
    uint64_t length = 0;
    bool lists_close = false;       // a Connection field lists "close"
    bool lists_keep_alive = false;  // a Connection field lists "keep-alive"
    bool lists_upgrade = false;     // a Connection field lists "upgrade"
    bool has_upgrade = false;       // an Upgrade field is present
  };
  // What a response head gets besides the caller's fields.
  struct HeadChanges {
    bool omit_transfer_encoding = false;  // the body is delimited by close instead
    bool add_content_length_zero = false;
    bool add_connection_close = false;
  };
  static Error check_fields(const Field* fields, size_t count, Framing& framing);
  // Appends "HTTP/1.1 <status> <reason>", the fields as changed and the empty
  // line. False on allocation failure.
  bool write_status_head(int status, const Field* fields, size_t count, HeadChanges changes);
  void enter_body_state(const Framing& framing);

  ByteBuffer output_;
  State state_ = State::Idle;
  uint64_t remaining_ = 0;
};

}  // namespace wirl::h1
