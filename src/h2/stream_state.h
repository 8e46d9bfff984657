// The record of one live HTTP/2 stream and its state machine (RFC 9113 §5.1).
// The engine never keeps idle or reserved streams: a record exists from the
// moment a stream is opened until it is closed and drained, reset, or failed.
// The whole transition table is below, so that a reader can see every state
// change in one place.
#pragma once

#include <span>

#include <cstdint>

#include "common/byte_buffer.h"
#include "h2/parked_body.h"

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

struct H2StreamState {
  uint64_t content_length = 0;  // value of a received content-length field
  uint64_t body_received = 0;   // DATA bytes received, padding excluded
  ParkedBody parked;            // body bytes accepted from the caller, not yet sent
  // The encoded trailer fields the caller ended the message with; they go
  // out as the final HEADERS once `parked` has drained (fin_parked is set).
  ByteBuffer trailer_block;
  uint32_t id = 0;              // 0 marks an empty table slot
  // Signed: a SETTINGS that lowers INITIAL_WINDOW_SIZE can push it below zero
  // (RFC 9113 §6.9.2); nothing is sent until WINDOW_UPDATEs lift it again.
  int32_t send_window = 0;
  // Received DATA bytes (padding included) not yet returned by WINDOW_UPDATE.
  uint32_t recv_unacked = 0;
  // The receive window the peer sees: what it may still send before our
  // next WINDOW_UPDATE (RFC 9113 §6.9). Enforced with manual flow control.
  int64_t recv_window = 0;
  // Manual flow control: DATA payload bytes delivered to the caller and not
  // yet handed back with consume_data. Their credit waits for it.
  uint64_t unconsumed = 0;
  StreamState state = StreamState::Open;
  bool has_content_length = false;
  bool no_body = false;        // response to HEAD, or status 204/304: no content may follow
  bool head_received = false;  // request head (server) or final response head (client) seen
  bool end_received = false;   // END_STREAM received
  bool fin_parked = false;     // the caller ended the message; END_STREAM waits behind parked bytes
  bool final_head_sent = false;  // our request head, or our final (non-1xx) response head, is out
  bool has_trailers = false;     // trailer_block holds the trailers that end the message

  // The caller has ended its message on this stream, sent or still parked.
  bool locally_ended() const { return !local_open(state) || fin_parked; }
};

}  // namespace wirl::h2
