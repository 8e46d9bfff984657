// Flow control in both directions (RFC 9113 §5.2, §6.9). Sending: body bytes
// handed over by the caller are parked on their stream (large ones by
// reference to the caller's object) and released as DATA frames whenever
// both the stream and the connection window allow, so a caller never has to
// wait for credit; the message ends after them, with trailers or an empty
// END_STREAM frame. Receiving: credit is returned in batches once half the
// default window has been used, as Data events are taken or, with manual
// flow control, as the caller consumes.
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

namespace {

// Payloads at least this long are framed by reference to the caller's bytes
// (copied once, at drain) rather than copied into the output; shorter ones
// cost less to copy than to track.
constexpr size_t kMinReferencedPayload = 1024;
// Bodies at least this long are parked by reference to the caller's object.
constexpr size_t kMinParkedReference = 4096;

}  // namespace

size_t H2ConnectionState::send_data_frames(H2StreamState& stream, std::span<const uint8_t> body, bool fin,
                                           bool by_reference, Error& error) {
  size_t sent = 0;
  while (sent < body.size()) {
    const int64_t window = std::min(stream.send_window, conn_send_window);
    if (window < 1) break;
    // Frames are cut at 16384, the largest size every peer must accept
    // (RFC 9113 §4.2), whatever the peer advertised.
    const size_t length =
        std::min<size_t>({static_cast<size_t>(window), H2Limits::kMaxFrameSize, body.size() - sent});
    const bool last = sent + length == body.size() && fin;
    const uint8_t flags = last ? frame_flags::kEndStream : 0;
    const std::span<const uint8_t> payload = body.subspan(sent, length);
    if (by_reference && length >= kMinReferencedPayload) {
      error = write_data_frame_header(output.owned(), flags, stream.id, length);
      if (error == Error::None && !output.append_reference(payload.data(), length)) {
        output.owned().truncate(output.owned().size() - kFrameHeaderSize);
        error = Error::OutOfMemory;
      }
    } else {
      error = write_frame(output.owned(), FrameType::Data, flags, stream.id, payload);
    }
    if (error != Error::None) break;
    stream.send_window -= static_cast<int32_t>(length);
    conn_send_window -= static_cast<int32_t>(length);
    sent += length;
    if (last) streams.apply(stream, StreamEvent::EndStreamSent);
  }
  return sent;
}

Error H2ConnectionState::send_end_of_message(H2StreamState& stream) {
  if (stream.has_trailers) {
    // RFC 9113 §8.1: the trailer section is a HEADERS frame that ends the
    // stream. It needs no window.
    if (Error error = write_head_block(stream.id, stream.trailer_block.view(), true); error != Error::None)
      return error;
    stream.trailer_block.release();
    stream.has_trailers = false;
  } else {
    // An empty DATA frame with END_STREAM uses no window (RFC 9113 §6.9.1).
    if (Error error = write_frame(output.owned(), FrameType::Data, frame_flags::kEndStream, stream.id, {});
        error != Error::None)
      return error;
  }
  stream.fin_parked = false;
  streams.apply(stream, StreamEvent::EndStreamSent);
  return Error::None;
}

Error H2ConnectionState::flush_stream(H2StreamState& stream) {
  // The parked body goes out run by run (copied and referenced segments
  // alternate); the message ends once all of it has.
  while (!stream.parked.empty()) {
    const ParkedBody::Run run = stream.parked.front();
    const bool last_run = run.size == stream.parked.size();
    Error error = Error::None;
    const size_t sent = send_data_frames(stream, {run.data, run.size},
                                         last_run && stream.fin_parked && !stream.has_trailers, run.referenced, error);
    const size_t owners_before = stream.parked.owner_count();
    stream.parked.consume_front(sent, retired_owners);
    owners_in_streams -= owners_before - stream.parked.owner_count();
    if (error != Error::None) return error;
    if (sent < run.size) return Error::None;  // out of window
    if (last_run && stream.fin_parked && !stream.has_trailers) {
      stream.fin_parked = false;  // the last DATA frame carried END_STREAM
      return Error::None;
    }
  }
  if (stream.fin_parked) return send_end_of_message(stream);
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

void H2ConnectionState::retire_owner(BodyOwner owner) {
  if (owner != 0) (void)retired_owners.push_back(owner);  // room reserved by queue_data
}

Error H2ConnectionState::queue_data(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream,
                                    BodyOwner owner, bool& owner_taken) {
  owner_taken = false;
  // Room to retire every owner held, this one included, so that no later
  // step can fail to hand an owner back.
  if (owner != 0) {
    if (!retired_owners.reserve(retired_owners.size() + owners_in_streams + 1)) return Error::OutOfMemory;
    owner_taken = true;
  }
  Error error = queue_owned_data(stream_id, data, end_stream, owner);
  return error;
}

Error H2ConnectionState::queue_owned_data(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream,
                                          BodyOwner owner) {
  // From here on `owner` is ours: every path retires it or parks it.
  if (stream_id == 0 || stream_id > kStreamIdMask) {
    retire_owner(owner);
    return Error::LocalProtocol;
  }
  H2StreamState* stream = streams.find(stream_id);
  Error error = Error::None;
  if (stream == nullptr) {
    // A body needs its head first: DATA before HEADERS is malformed (RFC
    // 9113 §8.1). A stream that is not live either never had a head from us
    // (idle) or is gone.
    error = is_idle(stream_id) ? Error::NoBodyAllowed : Error::LocalProtocol;
  } else if (!stream->final_head_sent && !stream->locally_ended() && !(data.empty() && !end_stream)) {
    error = Error::NoBodyAllowed;
  } else if (stream->locally_ended() && !(data.empty() && !end_stream)) {
    // Nothing may follow END_STREAM on a stream (RFC 9113 §5.1), and a
    // second end would be a second END_STREAM.
    error = Error::MessageAlreadyEnded;
  }
  // DATA must not precede our SETTINGS (RFC 9113 §3.4).
  if (error == Error::None) error = write_preface_and_settings_once();
  if (error != Error::None || (data.empty() && !end_stream)) {
    retire_owner(owner);
    return error;
  }
  const bool by_reference = owner != 0 && data.size() >= kMinParkedReference;
  if (stream->parked.empty() && !data.empty()) {
    // Nothing waits ahead of these bytes: frame what the windows allow
    // straight from the caller's buffer and park only the rest.
    const size_t sent = send_data_frames(*stream, data, end_stream && !stream->has_trailers, by_reference, error);
    data = data.subspan(sent);
    if (error != Error::None) {
      retire_owner(owner);
      return error;
    }
  }
  bool parked_owner = false;
  if (!data.empty()) {
    if (by_reference) {
      if (!stream->parked.append_reference(data, owner)) error = Error::OutOfMemory;
      else parked_owner = true;
    } else if (!stream->parked.append_copy(data)) {
      error = Error::OutOfMemory;
    }
  }
  if (parked_owner) ++owners_in_streams;
  else retire_owner(owner);
  if (error != Error::None) return error;
  if (end_stream) {
    // The last DATA frame has carried END_STREAM already if everything went
    // out and there are no trailers; otherwise the end waits its turn.
    if (local_open(stream->state)) stream->fin_parked = true;
    error = flush_stream(*stream);
    if (error != Error::None) return error;
  }
  return remove_if_drained(stream_id, *stream);
}

Error H2ConnectionState::remove_if_drained(uint32_t stream_id, const H2StreamState& stream) {
  if (stream.state == StreamState::Closed && stream.parked.empty() && !stream.fin_parked) streams.remove(stream_id);
  return Error::None;
}

Error H2ConnectionState::consume_data(uint32_t stream_id, uint64_t length) {
  if (!manual_flow_control) return Error::None;
  H2StreamState* stream = streams.find(stream_id);
  if (stream == nullptr) return Error::None;
  const uint64_t handed_back = std::min(length, stream->unconsumed);
  stream->unconsumed -= handed_back;
  stream->recv_unacked = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{stream->recv_unacked} + handed_back, kMaxWindowSize));
  // Once the peer has ended the stream no credit is of use to it.
  if (!remote_open(stream->state) || stream->recv_unacked < H2Limits::kWindowUpdateThreshold) return Error::None;
  if (Error error = write_preface_and_settings_once(); error != Error::None) return error;
  if (Error error = write_window_update(output.owned(), stream_id, stream->recv_unacked); error != Error::None)
    return error;
  stream->recv_window += stream->recv_unacked;
  stream->recv_unacked = 0;
  return Error::None;
}

Error H2ConnectionState::write_window_updates() {
  // Credit goes back in batches of at least half the default window, so a
  // stream of small DATA frames does not cost a WINDOW_UPDATE each.
  if (conn_recv_unacked >= H2Limits::kWindowUpdateThreshold) {
    const uint32_t increment = std::min<uint32_t>(conn_recv_unacked, kMaxWindowSize);
    if (Error error = write_window_update(output.owned(), 0, increment); error != Error::None) return error;
    conn_recv_unacked -= increment;
    conn_recv_window += increment;
  }
  if (!stream_credit_due) return Error::None;
  Error error = Error::None;
  streams.for_each([&](H2StreamState& stream) {
    if (error != Error::None || stream.recv_unacked < H2Limits::kWindowUpdateThreshold) return;
    const uint32_t increment = std::min<uint32_t>(stream.recv_unacked, kMaxWindowSize);
    error = write_window_update(output.owned(), stream.id, increment);
    if (error == Error::None) {
      stream.recv_unacked -= increment;
      stream.recv_window += increment;
    }
  });
  if (error == Error::None) stream_credit_due = false;
  return error;
}

}  // namespace wirl::h2
