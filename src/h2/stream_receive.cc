// What arrives for one stream: DATA with its receive-side accounting, stream
// WINDOW_UPDATE, the end-of-message check against the head, and stream
// errors, which are reported to the caller as RstStream events without any
// frame being written (the caller decides whether to reset).
#include "h2/connection_state.h"

namespace wirl::h2 {

namespace {

uint32_t saturating_add(uint32_t counter, uint32_t amount) {
  return amount > UINT32_MAX - counter ? UINT32_MAX : counter + amount;
}

}  // namespace

H2StreamState* H2ConnectionState::create_stream(uint32_t stream_id, bool peer_initiated) {
  H2StreamState* stream = streams.insert(stream_id);
  if (stream == nullptr) return nullptr;
  stream->send_window = peer_settings.initial_window_size;
  if (peer_initiated) ++peer_streams_opened;
  return stream;
}

Error H2ConnectionState::stream_error(uint32_t stream_id, uint32_t error_code) {
  streams.remove(stream_id);
  // Malformed messages count with received resets: a peer that keeps sending
  // them is costing us streams as surely as one that keeps resetting.
  if (++stream_resets > H2Limits::kMaxStreamResets) return Error::EnhanceYourCalm;
  H2Event event;
  event.kind = H2EventKind::RstStream;
  event.stream_id = stream_id;
  event.error_code = error_code;
  return queue_event(event);
}

Error H2ConnectionState::finish_message(uint32_t stream_id, const Field* trailers, size_t trailer_count) {
  const H2StreamState* stream = streams.find(stream_id);
  // RFC 9113 §8.1.1: content-length must match the DATA received. A message
  // that may have no content (HEAD, 204, 304) may still announce the length
  // the content would have had; any DATA it did carry has already reset it.
  if (!stream->no_body && stream->has_content_length && stream->body_received != stream->content_length)
    return stream_error(stream_id, error_codes::kProtocolError);
  H2Event event;
  event.kind = H2EventKind::EndOfMessage;
  event.stream_id = stream_id;
  event.fields = trailers;
  event.field_count = trailer_count;
  return queue_event(event);
}

Error H2ConnectionState::on_data(const Frame& frame) {
  const uint32_t stream_id = frame.header.stream_id;
  const std::span<const uint8_t> data = frame.content;
  // Flow control counts the whole payload, padding included (RFC 9113 §6.1),
  // whatever becomes of the frame.
  conn_recv_unacked = saturating_add(conn_recv_unacked, frame.header.length);

  H2StreamState* stream = streams.find(stream_id);
  H2Event event;
  event.stream_id = stream_id;
  if (stream == nullptr || !remote_open(stream->state)) {
    // RFC 9113 §5.1: DATA on an idle stream is a connection error; on a
    // stream the peer has ended or that is gone, a STREAM_CLOSED matter.
    if (stream == nullptr && is_idle(stream_id)) return Error::ProtocolError;
    event.kind = H2EventKind::RstStream;
    event.error_code = error_codes::kStreamClosed;
    return queue_event(event);
  }
  // Content before the final response head (RFC 9113 §8.1).
  if (is_client && !stream->head_received) return stream_error(stream_id, error_codes::kProtocolError);

  stream->body_received += data.size();
  stream->recv_unacked = saturating_add(stream->recv_unacked, frame.header.length);
  if (stream->recv_unacked >= H2Limits::kWindowUpdateThreshold) stream_credit_due = true;

  if (stream->no_body && !data.empty()) {
    // Not counted as a reset: the fault is in one message, not a pattern.
    streams.remove(stream_id);
    event.kind = H2EventKind::RstStream;
    event.error_code = error_codes::kProtocolError;
    return queue_event(event);
  }
  if (!data.empty()) {
    event.kind = H2EventKind::Data;
    event.data = Slice{data.data(), data.size()};
    if (Error error = queue_event(event); error != Error::None) return error;
  }
  if (!frame.header.has_flag(frame_flags::kEndStream)) return Error::None;
  stream->end_received = true;
  streams.apply(*stream, StreamEvent::EndStreamReceived);
  return finish_message(stream_id, nullptr, 0);
}

Error H2ConnectionState::on_stream_window_update(uint32_t stream_id, uint32_t increment) {
  H2StreamState* stream = streams.find(stream_id);
  if (stream == nullptr) return is_idle(stream_id) ? Error::ProtocolError : Error::None;
  // RFC 9113 §6.9: a zero increment, and a window pushed past 2^31 - 1
  // (§6.9.1), are errors of this stream only.
  if (increment == 0) return stream_error(stream_id, error_codes::kProtocolError);
  if (int64_t{stream->send_window} + increment > kMaxWindowSize)
    return stream_error(stream_id, error_codes::kFlowControlError);
  stream->send_window += static_cast<int32_t>(increment);
  H2Event event;
  event.kind = H2EventKind::WindowUpdate;
  event.stream_id = stream_id;
  event.increment = increment;
  return queue_event(event);
}

}  // namespace wirl::h2
