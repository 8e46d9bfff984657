// What the send and receive sides of one HTTP/1.1 connection share: the
// requests that still await their final responses, oldest first, and the
// close flag. A response is framed by the request it answers (RFC 9112 §6.3:
// HEAD, CONNECT), so with pipelining the engine must remember every request
// in flight, not only the last one.
#pragma once

#include <cstdint>

#include "h1/limits.h"

namespace wirl::h1 {

// What the framing of a response needs to know about its request.
struct RequestRecord {
  enum class Method : uint8_t { Other, Head, Connect };
  Method method = Method::Other;
  bool http10 = false;         // an HTTP/1.0 request: no chunked response (RFC 9112 §6.1)
  bool asked_upgrade = false;  // Connection: upgrade with an Upgrade field (RFC 9110 §7.8)
};

// Requests sent (client) or parsed (server) whose final response has not been
// parsed (client) or sent (server) yet, at most kMaxRequestsInFlight: a client
// is refused more, a server forgets the oldest.
class RequestQueue {
 public:
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kMaxRequestsInFlight; }
  // The caller checks full() first.
  void push(RequestRecord record) {
    items_[(head_ + count_) % kMaxRequestsInFlight] = record;
    ++count_;
  }
  // The request the next final response answers; with none recorded (a
  // response nobody asked for), an ordinary request.
  RequestRecord front() const { return empty() ? RequestRecord{} : items_[head_]; }
  void pop() {
    if (empty()) return;
    head_ = static_cast<uint8_t>((head_ + 1) % kMaxRequestsInFlight);
    --count_;
  }

 private:
  static_assert(kMaxRequestsInFlight <= 255, "indices are bytes");
  RequestRecord items_[kMaxRequestsInFlight];
  uint8_t head_ = 0;
  uint8_t count_ = 0;
};

struct Exchange {
  RequestQueue requests;
  bool close = false;  // should_close()
};

}  // namespace wirl::h1
