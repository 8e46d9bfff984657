// What arrives for one stream: DATA with its receive-side accounting, stream
// WINDOW_UPDATE, the end-of-message check against the head, and stream
// errors, which are reported to the caller as RstStream events and answered
// with RST_STREAM when the caller takes the event.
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
  stream->recv_window = kDefaultInitialWindow;
  if (peer_initiated) ++peer_streams_opened;
  return stream;
}

void H2ConnectionState::forget_stream(uint32_t stream_id) {
  H2StreamState* stream = streams.find(stream_id);
  if (stream == nullptr) return;
  owners_in_streams -= stream->parked.owner_count();
  stream->parked.drop(retired_owners);
  streams.remove(stream_id);
}

Error H2ConnectionState::stream_error(uint32_t stream_id, uint32_t error_code, bool counted) {
  forget_stream(stream_id);
  // Malformed messages count with received resets: a peer that keeps sending
  // them is costing us streams as surely as one that keeps resetting.
  if (counted) {
    if (Error error = count_unproductive_stream(); error != Error::None) return error;
  }
  if (Error error = owe_control_frame(); error != Error::None) return error;
  H2Event event;
  event.kind = H2EventKind::RstStream;
  event.stream_id = stream_id;
  event.error_code = error_code;
  event.reset_sent = true;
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
  if (manual_flow_control) {
    // RFC 9113 §6.9.1: the sender must stay within the windows we
    // advertised; with credit returned only as the caller consumes, a peer
    // that ignores them is trying to make us buffer without limit.
    if (frame.header.length > conn_recv_window) return Error::FlowControlError;
    if (stream != nullptr && frame.header.length > stream->recv_window) return Error::FlowControlError;
  }
  conn_recv_window -= frame.header.length;
  H2Event event;
  event.stream_id = stream_id;
  if (stream == nullptr) {
    // RFC 9113 §5.1: DATA on an idle stream is a connection error. A stream
    // that is gone may have been reset by us, after which frames in flight
    // are to be ignored, so it is only reported.
    if (is_idle(stream_id)) return Error::ProtocolError;
    event.kind = H2EventKind::RstStream;
    event.error_code = error_codes::kStreamClosed;
    return queue_event(event);
  }
  // RFC 9113 §5.1: DATA after the peer's END_STREAM is a STREAM_CLOSED error.
  if (!remote_open(stream->state)) return stream_error(stream_id, error_codes::kStreamClosed);
  // Content before the final response head (RFC 9113 §8.1).
  if (is_client && !stream->head_received) return stream_error(stream_id, error_codes::kProtocolError);

  stream->body_received += data.size();
  stream->recv_window -= frame.header.length;
  // With manual flow control only the padding's credit goes back by itself;
  // the payload's waits for consume_data.
  const uint32_t credited = manual_flow_control ? static_cast<uint32_t>(frame.header.length - data.size())
                                                : frame.header.length;
  stream->unconsumed += frame.header.length - credited;
  stream->recv_unacked = saturating_add(stream->recv_unacked, credited);
  if (stream->recv_unacked >= H2Limits::kWindowUpdateThreshold) stream_credit_due = true;

  if (stream->no_body && !data.empty()) {
    // Not counted against the flood budget: the fault is in one message,
    // not a pattern.
    return stream_error(stream_id, error_codes::kProtocolError, false);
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
