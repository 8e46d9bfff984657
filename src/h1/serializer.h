// The HTTP/1.1 send side: request and response heads, interim responses,
// body bytes (identity or chunked) and trailers, appended to an output buffer.
// Every call validates first and writes nothing when it fails; framing is
// derived from the fields and the exchange, never from closing the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "h1/limits.h"
#include "h1/types.h"

namespace wirl::h1 {

// What the send and receive sides of one connection share.
struct Exchange {
  uint8_t method[kMaxRecordedMethod];
  uint8_t method_size = 0;  // 0: none recorded (or longer than 16 bytes)
  bool close = false;       // should_close()

  Slice recorded_method() const { return {method, method_size}; }
  void record_method(Slice m);
  void forget_method() { method_size = 0; }
};

// The reason phrase sent for a status code (its class phrase when unlisted).
std::string_view reason_phrase(int status);

class Serializer {
 public:
  enum class State : uint8_t { Idle, LengthBody, ChunkedBody, NoBody };

  Error send_request(Slice method, Slice target, Slice version, const Field* fields, size_t count,
                     Exchange& exchange);
  // `status` must already be within 0..999.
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
  };
  static Error check_fields(const Field* fields, size_t count, Framing& framing);
  // Appends "HTTP/1.1 <status> <reason>", the fields (and Connection: close
  // when asked) and the empty line. False on allocation failure.
  bool write_status_head(int status, const Field* fields, size_t count, bool add_connection_close);
  void enter_body_state(const Framing& framing);

  ByteBuffer output_;
  State state_ = State::Idle;
  uint64_t remaining_ = 0;
};

}  // namespace wirl::h1
