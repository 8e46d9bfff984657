// Flow control in both directions (RFC 9113 §5.2, §6.9). Sending: body bytes
// handed over by the caller are parked on their stream and released as DATA
// frames whenever both the stream and the connection window allow, so a
// caller never has to wait for credit. Receiving: windows are never shrunk;
// credit is returned in batches once half the default window has been used.
#include <algorithm>

#include "h2/connection_state.h"
#include "h2/frame_writer.h"

namespace wirl::h2 {

Error H2ConnectionState::apply_initial_window_delta(int64_t delta) {
  // RFC 9113 §6.9.2: a new INITIAL_WINDOW_SIZE moves every stream's send
  // window by the difference, possibly below zero. It cannot fall below
  // -(2^31 - 1): we never send past a window, so at most the old initial
  // window can be outstanding.
  Error error = Error::None;
  streams.for_each([&](H2StreamState& stream) {
    const int64_t window = stream.send_window + delta;
    if (window > kMaxWindowSize) {
      error = Error::FlowControlError;
      return;
    }
    stream.send_window = static_cast<int32_t>(window);
  });
  return error;
}

size_t H2ConnectionState::send_data_frames(H2StreamState& stream, std::span<const uint8_t> body, bool fin,
                                           Error& error) {
  size_t sent = 0;
  while (sent < body.size()) {
    const int64_t window = std::min(stream.send_window, conn_send_window);
    if (window < 1) break;
    // Frames are cut at 16384, the largest size every peer must accept
    // (RFC 9113 §4.2), whatever the peer advertised.
    const size_t length =
        std::min<size_t>({static_cast<size_t>(window), H2Limits::kMaxFrameSize, body.size() - sent});
    const bool last = sent + length == body.size() && fin;
    error = write_frame(output, FrameType::Data, last ? frame_flags::kEndStream : 0, stream.id,
                        body.subspan(sent, length));
    if (error != Error::None) break;
    stream.send_window -= static_cast<int32_t>(length);
    conn_send_window -= static_cast<int32_t>(length);
    sent += length;
    if (last) streams.apply(stream, StreamEvent::EndStreamSent);
  }
  return sent;
}

Error H2ConnectionState::flush_stream(H2StreamState& stream) {
  Error error = Error::None;
  const size_t parked = stream.parked.size();
  const size_t sent = send_data_frames(stream, {stream.parked.data(), parked}, stream.fin_parked, error);
  if (sent == parked && parked > 0 && stream.fin_parked && error == Error::None) stream.fin_parked = false;
  stream.parked.consume(sent);
  if (error != Error::None) return error;
  if (stream.parked.empty() && stream.fin_parked) {
    // An empty DATA frame with END_STREAM uses no window (RFC 9113 §6.9.1).
    if (Error fin_error = write_frame(output, FrameType::Data, frame_flags::kEndStream, stream.id, {});
        fin_error != Error::None)
      return fin_error;
    stream.fin_parked = false;
    streams.apply(stream, StreamEvent::EndStreamSent);
  }
  return Error::None;
}

Error H2ConnectionState::flush_all() {
  Error error = Error::None;
  streams.for_each([&](H2StreamState& stream) {
    if (error == Error::None && (!stream.parked.empty() || stream.fin_parked)) error = flush_stream(stream);
  });
  remove_drained_closed_streams();
  return error;
}

void H2ConnectionState::remove_drained_closed_streams() {
  streams.remove_if([](const H2StreamState& stream) {
    return stream.state == StreamState::Closed && stream.parked.empty() && !stream.fin_parked;
  });
}

Error H2ConnectionState::queue_data(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream) {
  if (stream_id == 0 || stream_id > kStreamIdMask) return Error::LocalProtocol;
  // DATA must not precede our SETTINGS (RFC 9113 §3.4).
  if (Error error = write_preface_and_settings_once(); error != Error::None) return error;
  H2StreamState* stream = streams.find(stream_id);
  // A body needs its head first: DATA before HEADERS is malformed (RFC 9113
  // §8.1). A stream that is not live either never had a head from us (idle)
  // or is gone.
  if (stream == nullptr) return is_idle(stream_id) ? Error::NoBodyAllowed : Error::LocalProtocol;
  if (data.empty() && !end_stream) return Error::None;
  if (!stream->final_head_sent && !stream->locally_ended()) return Error::NoBodyAllowed;
  Error error = Error::None;
  // Nothing may follow END_STREAM on a stream (RFC 9113 §5.1), and a second
  // end would be a second END_STREAM.
  if (stream->locally_ended()) return Error::MessageAlreadyEnded;
  if (stream->parked.empty() && !data.empty()) {
    // Nothing waits ahead of these bytes: frame what the windows allow
    // straight from the caller's buffer and park only the rest.
    const size_t sent = send_data_frames(*stream, data, end_stream, error);
    if (error != Error::None) return error;
    if (sent == data.size() && end_stream) return remove_if_drained(stream_id, *stream);
    data = data.subspan(sent);
  }
  if (!stream->parked.append(data)) return Error::OutOfMemory;
  if (end_stream) stream->fin_parked = true;
  error = flush_stream(*stream);
  if (error != Error::None) return error;
  return remove_if_drained(stream_id, *stream);
}

Error H2ConnectionState::remove_if_drained(uint32_t stream_id, const H2StreamState& stream) {
  if (stream.state == StreamState::Closed && stream.parked.empty() && !stream.fin_parked) streams.remove(stream_id);
  return Error::None;
}

Error H2ConnectionState::write_window_updates() {
  // Credit goes back in batches of at least half the default window, so a
  // stream of small DATA frames does not cost a WINDOW_UPDATE each.
  if (conn_recv_unacked >= H2Limits::kWindowUpdateThreshold) {
    const uint32_t increment = std::min<uint32_t>(conn_recv_unacked, kMaxWindowSize);
    if (Error error = write_window_update(output, 0, increment); error != Error::None) return error;
    conn_recv_unacked -= increment;
  }
  if (!stream_credit_due) return Error::None;
  Error error = Error::None;
  streams.for_each([&](H2StreamState& stream) {
    if (error != Error::None || stream.recv_unacked < H2Limits::kWindowUpdateThreshold) return;
    const uint32_t increment = std::min<uint32_t>(stream.recv_unacked, kMaxWindowSize);
    error = write_window_update(output, stream.id, increment);
    if (error == Error::None) stream.recv_unacked -= increment;
  });
  if (error == Error::None) stream_credit_due = false;
  return error;
}

}  // namespace wirl::h2
