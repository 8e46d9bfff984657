// Received stream frames (RFC 9000 §19.4 to §19.14): STREAM data into
// reassembly with final-size and flow-control checks, RESET_STREAM,
// STOP_SENDING, the credit frames and the blocked signals.
#include <algorithm>

#include "common/varint.h"
#include "quic/streams.h"
#include "quic/transport_parameters.h"

namespace wirl::quic {

Error QuicStreams::charge_receive(QuicStream& stream, uint64_t end) {
  // RFC 9000 §4.1: a peer may not send beyond the stream's limit, nor make
  // the sum of the highest offsets of all streams exceed the connection's.
  StreamReceiveSide& receive = stream.receive;
  if (end > receive.limit) return Error::FlowControlError;
  if (end > receive.highest_offset) {
    uint64_t added = end - receive.highest_offset;
    if (added > local_limit_ - bytes_received_) return Error::FlowControlError;
    bytes_received_ += added;
    receive.highest_offset = end;
  }
  return Error::None;
}

Error QuicStreams::on_stream(const StreamFrame& frame) {
  uint64_t id = frame.stream_id;
  if (is_retired(id)) return Error::None;
  bool local = is_local(id);
  if (local && is_unidirectional_stream(id)) return Error::StreamStateError;  // we only send on it
  if (local && stream_index(id) >= local_credit_[direction(id)].next) return Error::StreamStateError;
  if (frame.offset > kVarintMax - frame.data.size()) return Error::FlowControlError;
  uint64_t end = frame.offset + frame.data.size();

  // Flow control first, against the limit the stream has or would start with.
  QuicStream* known = find(id);
  uint64_t limit = known != nullptr ? known->receive.limit
                                    : initial_receive_limit_[is_unidirectional_stream(id) ? 2 : (local ? 0 : 1)];
  uint64_t highest = known != nullptr ? known->receive.highest_offset : 0;
  if (end > limit) return Error::FlowControlError;
  if (end > highest && end - highest > local_limit_ - bytes_received_) return Error::FlowControlError;

  Result<QuicStream*> found = stream_for_frame(id);
  if (!found.ok()) return found.error();
  QuicStream* stream = found.value();
  if (stream == nullptr) return Error::None;
  StreamReceiveSide& receive = stream->receive;

  // Final size (RFC 9000 §4.5): fixed by the first FIN or RESET_STREAM; no
  // data may end beyond it, and it cannot be below data already received.
  if (receive.final_size) {
    if (end > *receive.final_size) return Error::FinalSizeError;
    if (frame.fin && end != *receive.final_size) return Error::FinalSizeError;
  } else if (frame.fin && end < receive.highest_offset) {
    return Error::FinalSizeError;
  }
  if (receive.reset_received) return Error::None;  // the receive side is over; the data is moot

  ReassemblyLimits limits{kMaxStreamChunks, 0, false, Error::StreamBufferExceeded};
  Error error = receive.data.insert(frame.offset, frame.data, limits);
  if (error != Error::None) return error;
  error = charge_receive(*stream, end);
  if (error != Error::None) return error;
  if (frame.fin) receive.final_size = end;
  touch(*stream);
  return Error::None;
}

Error QuicStreams::on_reset_stream(const ResetStreamFrame& frame) {
  uint64_t id = frame.stream_id;
  if (is_retired(id)) return Error::None;
  bool local = is_local(id);
  if (local && is_unidirectional_stream(id)) return Error::StreamStateError;
  Result<QuicStream*> found = stream_for_frame(id);
  if (!found.ok()) return found.error();
  QuicStream* stream = found.value();
  if (stream == nullptr) return Error::None;
  StreamReceiveSide& receive = stream->receive;
  if (frame.final_size < receive.highest_offset) return Error::FinalSizeError;
  if (receive.final_size && *receive.final_size != frame.final_size) return Error::FinalSizeError;
  Error error = charge_receive(*stream, frame.final_size);
  if (error != Error::None) return error;
  if (receive.reset_received) return Error::None;
  receive.final_size = frame.final_size;
  receive.reset_received = true;
  receive.reset_error_code = frame.application_error_code;
  // The bytes the peer will never deliver still count as consumed, or the
  // connection window would shrink by them for good.
  uint64_t released = frame.final_size - receive.consumed;
  receive.consumed = frame.final_size;
  bytes_consumed_ += released;
  if (local_limit_ - bytes_consumed_ < local_window_ / 2) max_data_due_ = true;
  receive.needs_max_stream_data = false;
  receive.data.release();
  touch(*stream);
  return Error::None;
}

Error QuicStreams::request_peer_reset(QuicStream& stream, uint64_t error_code) {
  StreamSendSide& send = stream.send;
  if (send.reset_requested || send.finished()) return Error::None;
  if (!stream.counted_reset_requested) {
    // A peer that makes us reset stream after stream queues a RESET_STREAM
    // each time; the table of such streams is bounded.
    if (reset_requested_count_ >= kMaxResetRequestedStreams) {
      close_reason_ = kResetStreamLimitReason;
      return Error::StreamLimitError;
    }
    ++reset_requested_count_;
    stream.counted_reset_requested = true;
  }
  Error error = reset(stream.id, error_code);
  // The application learns that its sending was cut short.
  if (error == Error::None) touch(stream);
  return error;
}

Error QuicStreams::on_stop_sending(const StopSendingFrame& frame) {
  uint64_t id = frame.stream_id;
  if (is_retired(id)) return Error::None;
  // A stream only the peer sends on has no send side here.
  if (!is_local(id) && is_unidirectional_stream(id)) return Error::StreamStateError;
  Result<QuicStream*> found = stream_for_frame(id);
  if (!found.ok()) return found.error();
  QuicStream* stream = found.value();
  if (stream == nullptr) return Error::None;
  return request_peer_reset(*stream, frame.application_error_code);
}

void QuicStreams::on_max_data(uint64_t maximum) {
  if (maximum <= peer_limit_) return;
  peer_limit_ = maximum;
  if (data_blocked_value_ && *data_blocked_value_ < peer_limit_) data_blocked_value_.reset();
}

Error QuicStreams::on_max_stream_data(const MaxStreamDataFrame& frame) {
  uint64_t id = frame.stream_id;
  if (is_retired(id)) return Error::None;
  if (!is_local(id) && is_unidirectional_stream(id)) return Error::StreamStateError;
  Result<QuicStream*> found = stream_for_frame(id);
  if (!found.ok()) return found.error();
  QuicStream* stream = found.value();
  if (stream == nullptr || !stream->has_send) return Error::None;
  StreamSendSide& send = stream->send;
  if (frame.maximum_stream_data > send.peer_limit) {
    send.peer_limit = frame.maximum_stream_data;
    if (send.blocked_value && *send.blocked_value < send.peer_limit) send.blocked_value.reset();
  }
  return Error::None;
}

Error QuicStreams::on_max_streams(const MaxStreamsFrame& frame) {
  // RFC 9000 §19.11 (the decoder refuses it already).
  if (frame.maximum_streams > kMaxStreamsLimit) return Error::FrameEncodingError;
  LocalCredit& credit = local_credit_[frame.bidirectional ? 0 : 1];
  if (frame.maximum_streams > credit.limit) {
    credit.limit = frame.maximum_streams;
    if (credit.blocked_value && *credit.blocked_value < credit.limit) credit.blocked_value.reset();
  }
  return Error::None;
}

void QuicStreams::on_data_blocked(uint64_t maximum) { peer_data_blocked_ = std::max(peer_data_blocked_, maximum); }

Error QuicStreams::on_stream_data_blocked(const StreamDataBlockedFrame& frame) {
  uint64_t id = frame.stream_id;
  if (is_retired(id)) return Error::None;
  // RFC 9000 §19.13: the peer reports blocking on a stream it sends on; a
  // stream only we send on cannot be blocked on its side.
  if (is_local(id) && is_unidirectional_stream(id)) return Error::StreamStateError;
  Result<QuicStream*> found = stream_for_frame(id);
  if (!found.ok()) return found.error();
  QuicStream* stream = found.value();
  if (stream == nullptr) return Error::None;
  if (!stream->peer_blocked_offset) {
    if (peer_blocked_count_ >= kMaxPeerBlockedStreams) {
      close_reason_ = kStreamBlockedLimitReason;
      return Error::StreamLimitError;
    }
    ++peer_blocked_count_;
    stream->peer_blocked_offset = frame.maximum_stream_data;
  } else {
    stream->peer_blocked_offset = std::max(*stream->peer_blocked_offset, frame.maximum_stream_data);
  }
  return Error::None;
}

Error QuicStreams::on_streams_blocked(const StreamsBlockedFrame& frame) {
  // RFC 9000 §19.14 (the decoder refuses it already).
  if (frame.maximum_streams > kMaxStreamsLimit) return Error::FrameEncodingError;
  PeerCredit& credit = peer_credit_[frame.bidirectional ? 0 : 1];
  credit.peer_blocked_value = std::max(credit.peer_blocked_value, frame.maximum_streams);
  return Error::None;
}

}  // namespace wirl::quic
