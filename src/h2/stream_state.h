// The record of one live HTTP/2 stream and its state machine (RFC 9113 §5.1).
// The engine never keeps idle or reserved streams: a record exists from the
// moment a stream is opened until it is closed and drained, reset, or failed.
// The whole transition table is below, so that a reader can see every state
// change in one place.
#pragma once

#include <span>

#include <cstdint>

#include "common/byte_buffer.h"

namespace wirl::h2 {

enum class StreamState : uint8_t { Open, HalfClosedLocal, HalfClosedRemote, Closed };

// The two events that move a stream between states. Resets and stream errors
// do not appear here: they remove the record outright.
enum class StreamEvent : uint8_t { EndStreamReceived, EndStreamSent };

// kStreamTransitions[event][state]: the state after `event` in `state`. An END_STREAM
// in a direction that is already closed leaves the state as it is; the
// callers have refused such frames before they get here.
inline constexpr StreamState kStreamTransitions[2][4] = {
    // EndStreamReceived:  Open -> HalfClosedRemote, HalfClosedLocal -> Closed
    {StreamState::HalfClosedRemote, StreamState::Closed, StreamState::HalfClosedRemote, StreamState::Closed},
    // EndStreamSent:      Open -> HalfClosedLocal, HalfClosedRemote -> Closed
    {StreamState::HalfClosedLocal, StreamState::HalfClosedLocal, StreamState::Closed, StreamState::Closed},
};

constexpr StreamState next_stream_state(StreamState state, StreamEvent event) {
  return kStreamTransitions[static_cast<int>(event)][static_cast<int>(state)];
}

// Whether the peer may still send on the stream (RFC 9113 §5.1).
constexpr bool remote_open(StreamState state) {
  return state == StreamState::Open || state == StreamState::HalfClosedLocal;
}
// Whether this endpoint may still send on the stream.
constexpr bool local_open(StreamState state) {
  return state == StreamState::Open || state == StreamState::HalfClosedRemote;
}

// Body bytes accepted from the caller and not yet sent. Sent bytes are
// dropped by advancing a read offset; the storage is compacted only once the
// sent prefix is large and at least half of it, so a long body that drains
// window by window moves each byte a bounded number of times.
class ParkedBytes {
 public:
  size_t size() const { return buffer_.size() - offset_; }
  bool empty() const { return size() == 0; }
  const uint8_t* data() const { return buffer_.data() + offset_; }
  [[nodiscard]] bool append(std::span<const uint8_t> bytes) {
    if (empty()) clear();  // reuse the storage from its start
    return buffer_.append(bytes);
  }
  // Drops the first `count` pending bytes (they were sent).
  void consume(size_t count) {
    offset_ += count;
    if (offset_ == buffer_.size()) {
      clear();
    } else if (offset_ >= kCompactThreshold && offset_ >= buffer_.size() / 2) {
      buffer_.erase_front(offset_);
      offset_ = 0;
    }
  }
  void clear() {
    buffer_.clear();
    offset_ = 0;
  }

 private:
  static constexpr size_t kCompactThreshold = 65536;
  ByteBuffer buffer_;
  size_t offset_ = 0;
};

struct H2StreamState {
  uint64_t content_length = 0;  // value of a received content-length field
  uint64_t body_received = 0;   // DATA bytes received, padding excluded
  ParkedBytes parked;           // body bytes accepted from the caller, not yet sent
  uint32_t id = 0;              // 0 marks an empty table slot
  // Signed: a SETTINGS that lowers INITIAL_WINDOW_SIZE can push it below zero
  // (RFC 9113 §6.9.2); nothing is sent until WINDOW_UPDATEs lift it again.
  int32_t send_window = 0;
  // Received DATA bytes (padding included) not yet returned by WINDOW_UPDATE.
  uint32_t recv_unacked = 0;
  StreamState state = StreamState::Open;
  bool has_content_length = false;
  bool no_body = false;        // response to HEAD, or status 204/304: no content may follow
  bool head_received = false;  // request head (server) or final response head (client) seen
  bool end_received = false;   // END_STREAM received
  bool fin_parked = false;     // the caller ended the message; END_STREAM waits behind parked bytes
  bool final_head_sent = false;  // our request head, or our final (non-1xx) response head, is out

  // The caller has ended its message on this stream, sent or still parked.
  bool locally_ended() const { return !local_open(state) || fin_parked; }
};

}  // namespace wirl::h2
