// The sending half of QUIC streams: the stream part of the send scheduler
// (blocked signals, credit updates, stream data and resets, STOP_SENDING),
// and what acknowledgements and losses do to what was sent.
//
// Stream data is written from the stream's send buffer straight into the
// packet being built; the only other copy is the one into that buffer when
// the application queued the bytes.
#include <algorithm>

#include "quic/frame_writer.h"
#include "quic/packet_size.h"
#include "quic/streams.h"

namespace wirl::quic {

namespace {

// Consumed (acknowledged) bytes are moved out of a send buffer once there are
// at least this many and they make up at least half of it.
constexpr size_t kSendCompactThreshold = 16384;

Error append_control_frame(ByteBuffer& out, SentFrameKind kind, uint64_t value, uint64_t id, bool flag) {
  switch (kind) {
    case SentFrameKind::MaxData: return append_max_data_frame(out, value);
    case SentFrameKind::MaxStreamData: return append_max_stream_data_frame(out, id, value);
    case SentFrameKind::MaxStreams: return append_max_streams_frame(out, flag, value);
    case SentFrameKind::DataBlocked: return append_data_blocked_frame(out, value);
    case SentFrameKind::StreamDataBlocked: return append_stream_data_blocked_frame(out, id, value);
    case SentFrameKind::StreamsBlocked: return append_streams_blocked_frame(out, flag, value);
    default: return Error::EncodingError;
  }
}

}  // namespace

Error QuicStreams::send_control(PacketSink& sink, SentFrameKind kind, uint64_t value, uint64_t id, bool flag) {
  ByteBuffer* payload = nullptr;
  size_t budget = 0;
  Error error = sink.begin_packet(payload, budget);
  if (error != Error::None) return error;
  error = append_control_frame(*payload, kind, value, id, flag);
  if (error != Error::None) {
    sink.abandon_packet();
    return error;
  }
  return sink.finish_packet(SentFrame::value(kind, value, id, flag), true, kMinimumFramePayloadLength);
}

Error QuicStreams::flush(PacketSink& sink) {
  Error error = send_blocked_signals(sink);
  if (error == Error::None) error = send_stream_credit(sink);
  if (error == Error::None) error = send_credit(sink);
  // Stream data: unidirectional streams first, then bidirectional ones,
  // each in ascending stream-ID order. The unidirectional streams carry
  // what the others depend on (HTTP/3 control and QPACK encoder streams):
  // a request stream whose field section refers to an insert must never
  // take the connection credit that insert still needs, or the peer holds
  // the stream's bytes unread while the insert waits for credit they hold
  // (RFC 9204 §2.1.3). A stream whose send side finishes here (a reset
  // nobody acknowledges yet cannot) stays in the table, so indices are
  // stable through the loops.
  for (size_t i = 0; error == Error::None && i < streams_.size(); ++i)
    if (is_unidirectional_stream(streams_[i].id)) error = send_stream(sink, *streams_[i].stream);
  for (size_t i = 0; error == Error::None && i < streams_.size(); ++i)
    if (!is_unidirectional_stream(streams_[i].id)) error = send_stream(sink, *streams_[i].stream);
  if (error == Error::None) error = send_blocked_signals(sink);
  if (error == Error::None) error = send_stop_sending(sink);
  return error == Error::AmplificationLimited ? Error::None : error;
}

Error QuicStreams::send_blocked_signals(PacketSink& sink) {
  if (data_blocked_value_ && !data_blocked_sent_) {
    Error error = send_control(sink, SentFrameKind::DataBlocked, *data_blocked_value_, 0, false);
    if (error != Error::None) return error;
    data_blocked_sent_ = true;
  }
  for (size_t i = 0; i < streams_.size(); ++i) {
    QuicStream& stream = *streams_[i].stream;
    if (!stream.has_send || !stream.send.blocked_value || stream.send.blocked_sent) continue;
    Error error = send_control(sink, SentFrameKind::StreamDataBlocked, *stream.send.blocked_value, stream.id, false);
    if (error != Error::None) return error;
    stream.send.blocked_sent = true;
  }
  for (size_t dir = 0; dir < 2; ++dir) {
    LocalCredit& credit = local_credit_[dir];
    if (!credit.blocked_value || credit.blocked_sent) continue;
    Error error = send_control(sink, SentFrameKind::StreamsBlocked, *credit.blocked_value, 0, dir == 0);
    if (error != Error::None) return error;
    credit.blocked_sent = true;
  }
  return Error::None;
}

Error QuicStreams::send_stream_credit(PacketSink& sink) {
  for (size_t i = 0; i < streams_.size(); ++i) {
    QuicStream& stream = *streams_[i].stream;
    if (!stream.has_receive || !stream.receive.needs_max_stream_data) continue;
    StreamReceiveSide& receive = stream.receive;
    // The window is tuned when the application's consumption made the
    // update due; a lost update sent again is not a sign of a small window.
    const bool consumed = receive.limit - receive.consumed < receive.window / 2;
    uint64_t window = receive.window;
    if (consumed)
      window = tuned_receive_window(window, receive.credit_sent_at, now_, smoothed_rtt_, kMaxStreamReceiveWindow);
    uint64_t limit = receive.consumed + window;
    Error error = send_control(sink, SentFrameKind::MaxStreamData, limit, stream.id, false);
    if (error != Error::None) return error;
    receive.limit = limit;
    receive.needs_max_stream_data = false;
    if (!consumed) continue;
    receive.credit_sent_at = now_;
    if (window > receive.window) {
      receive.window = window;
      // The connection window follows, or the stream could not use its
      // own; the MAX_DATA that extends it goes out after this step.
      const uint64_t wanted = std::min(2 * window, kMaxConnectionReceiveWindow);
      if (wanted > local_window_) {
        local_window_ = wanted;
        if (local_limit_ - bytes_consumed_ < local_window_ / 2) max_data_due_ = true;
      }
    }
  }
  return Error::None;
}

Error QuicStreams::send_credit(PacketSink& sink) {
  if (max_data_due_) {
    // RFC 9000 §4.2: extend the window by its full size past what the
    // application has consumed. The window advertised last is tuned when
    // consumption made the update due (not a lost MAX_DATA sent again, nor
    // a window raised for a stream's), and never falls below that raise.
    uint64_t window = local_window_;
    const bool consumed = local_limit_ - bytes_consumed_ < advertised_window_ / 2;
    if (consumed && max_data_sent_at_)
      window = std::max(window, tuned_receive_window(advertised_window_, *max_data_sent_at_, now_, smoothed_rtt_,
                                                     kMaxConnectionReceiveWindow));
    uint64_t limit = bytes_consumed_ + window;
    Error error = send_control(sink, SentFrameKind::MaxData, limit, 0, false);
    if (error != Error::None) return error;
    local_limit_ = limit;
    local_window_ = advertised_window_ = window;
    max_data_due_ = false;
    if (consumed) max_data_sent_at_ = now_;
  }
  for (size_t dir = 0; dir < 2; ++dir) {
    PeerCredit& credit = peer_credit_[dir];
    if (!credit.max_streams_due) continue;
    uint64_t limit = credit.limit + (credit.retired - credit.credited);
    Error error = send_control(sink, SentFrameKind::MaxStreams, limit, 0, dir == 0);
    if (error != Error::None) return error;
    credit.limit = limit;
    credit.credited = credit.retired;
    credit.max_streams_due = false;
    resend_max_streams_[dir] = false;
  }
  for (size_t dir = 0; dir < 2; ++dir) {
    if (!resend_max_streams_[dir]) continue;
    Error error = send_control(sink, SentFrameKind::MaxStreams, peer_credit_[dir].limit, 0, dir == 0);
    if (error != Error::None) return error;
    resend_max_streams_[dir] = false;
  }
  return Error::None;
}

Error QuicStreams::send_stream(PacketSink& sink, QuicStream& stream) {
  if (!stream.has_send) return Error::None;
  StreamSendSide& send = stream.send;
  if (send.reset_requested) {
    if (send.reset_sent) return Error::None;
    ByteBuffer* payload = nullptr;
    size_t budget = 0;
    Error error = sink.begin_packet(payload, budget);
    if (error != Error::None) return error;
    error = append_reset_stream_frame(*payload, stream.id, send.reset_error_code, send.reset_final_size);
    if (error != Error::None) {
      sink.abandon_packet();
      return error;
    }
    error = sink.finish_packet(SentFrame::value(SentFrameKind::ResetStream, 0, stream.id), true,
                               kMinimumFramePayloadLength);
    if (error == Error::None) send.reset_sent = true;
    return error;
  }

  for (;;) {
    uint64_t write_end = send.write_end();
    uint64_t offset = 0;
    uint64_t available = 0;
    bool retransmission = false;
    // Ranges to send again come first; their parts already acknowledged
    // are skipped.
    while (!send.retransmit.empty()) {
      ByteRange& range = send.retransmit[0];
      if (range.end() <= send.acked_offset) {
        send.retransmit.erase(0);
        continue;
      }
      if (range.offset < send.acked_offset) {
        range.length = range.end() - send.acked_offset;
        range.offset = send.acked_offset;
      }
      // Lost data waits for the congestion window as new data does.
      offset = range.offset;
      available = std::min(range.length, sink.congestion_room());
      if (available == 0) return Error::None;
      retransmission = true;
      break;
    }
    if (!retransmission) {
      if (send.send_offset < write_end) {
        // New data is bounded by the peer's credit and by the congestion
        // window; a closed credit window is reported with *_BLOCKED.
        uint64_t connection_room = peer_limit_ - bytes_sent_;
        uint64_t stream_room = send.peer_limit > send.send_offset ? send.peer_limit - send.send_offset : 0;
        if (connection_room == 0 && (!data_blocked_value_ || *data_blocked_value_ != peer_limit_)) {
          data_blocked_value_ = peer_limit_;
          data_blocked_sent_ = false;
        }
        if (stream_room == 0 && (!send.blocked_value || *send.blocked_value != send.peer_limit)) {
          send.blocked_value = send.peer_limit;
          send.blocked_sent = false;
        }
        offset = send.send_offset;
        available = std::min({write_end - offset, connection_room, stream_room, sink.congestion_room()});
        if (available == 0) return Error::None;
      } else if (send.fin_requested && !send.fin_sent) {
        offset = write_end;
        available = 0;
      } else {
        return Error::None;
      }
    }

    ByteBuffer* payload = nullptr;
    size_t budget = 0;
    Error error = sink.begin_packet(payload, budget);
    if (error != Error::None) return error;
    size_t length = stream_frame_capacity(budget, stream.id, offset, static_cast<size_t>(available));
    if (length == 0 && available != 0) {
      sink.abandon_packet();
      return Error::None;  // not even one byte fits the peer's packet size
    }
    bool fin = send.fin_requested && offset + length == write_end;
    const uint8_t* bytes = send.data.data() + send.start + (offset - send.acked_offset);
    error = append_stream_frame(*payload, stream.id, offset, {bytes, length}, fin);
    if (error != Error::None) {
      sink.abandon_packet();
      return error;
    }
    error = sink.finish_packet(SentFrame::stream(stream.id, offset, length, fin), true, 0);
    if (error != Error::None) return error;
    if (retransmission) {
      ByteRange& range = send.retransmit[0];
      range.offset += length;
      range.length -= length;
      if (range.length == 0) send.retransmit.erase(0);
    } else if (length > 0) {
      send.send_offset += length;
      bytes_sent_ += length;
    }
    if (fin) send.fin_sent = true;
  }
}

Error QuicStreams::send_stop_sending(PacketSink& sink) {
  for (size_t i = 0; i < streams_.size(); ++i) {
    QuicStream& stream = *streams_[i].stream;
    if (!stream.stop_sending_requested || stream.stop_sending_sent) continue;
    ByteBuffer* payload = nullptr;
    size_t budget = 0;
    Error error = sink.begin_packet(payload, budget);
    if (error != Error::None) return error;
    error = append_stop_sending_frame(*payload, stream.id, stream.stop_sending_error_code);
    if (error != Error::None) {
      sink.abandon_packet();
      return error;
    }
    error = sink.finish_packet(SentFrame::value(SentFrameKind::StopSending, 0, stream.id), true,
                               kMinimumFramePayloadLength);
    if (error != Error::None) return error;
    stream.stop_sending_sent = true;
  }
  return Error::None;
}

void QuicStreams::on_frame_acked(const SentFrame& frame) {
  switch (frame.kind) {
    case SentFrameKind::Stream: {
      QuicStream* stream = find(frame.id);
      if (stream == nullptr || !stream->has_send) return;
      StreamSendSide& send = stream->send;
      if (send.reset_requested) return;
      if (frame.offset + frame.length > send.acked_offset) {
        // Record the range, then release the bytes now acknowledged from
        // the front of the buffer.
        uint64_t from = std::max(frame.offset, send.acked_offset);
        if (!add_byte_range(send.acked, from, frame.offset + frame.length - from)) return;
        size_t released = 0;
        while (!send.acked.empty() && send.acked[0].offset <= send.acked_offset) {
          uint64_t end = send.acked[0].end();
          if (end > send.acked_offset) {
            released += static_cast<size_t>(end - send.acked_offset);
            send.acked_offset = end;
          }
          send.acked.erase(0);
        }
        send.start += released;
        if (send.start >= kSendCompactThreshold && send.start * 2 >= send.data.size()) {
          send.data.erase_front(send.start);
          send.start = 0;
        }
      }
      if (frame.flag) send.fin_acked = true;
      maybe_retire(*stream);
      return;
    }
    case SentFrameKind::ResetStream: {
      QuicStream* stream = find(frame.id);
      if (stream == nullptr || !stream->has_send) return;
      stream->send.reset_acked = true;
      maybe_retire(*stream);
      return;
    }
    default: return;
  }
}

bool QuicStreams::on_frame_lost(const SentFrame& frame) {
  switch (frame.kind) {
    case SentFrameKind::Stream: {
      QuicStream* stream = find(frame.id);
      if (stream == nullptr || !stream->has_send) return false;
      StreamSendSide& send = stream->send;
      if (send.reset_requested) return false;
      bool queued = false;
      uint64_t offset = std::max(frame.offset, send.acked_offset);
      uint64_t end = frame.offset + frame.length;
      if (end > offset) {
        // Queue the still-unacknowledged bytes to be sent again.
        if (!add_byte_range(send.retransmit, offset, end - offset)) return false;
        queued = true;
      }
      if (frame.flag && !send.fin_acked) {
        send.fin_sent = false;
        queued = true;
      }
      return queued;
    }
    case SentFrameKind::ResetStream: {
      QuicStream* stream = find(frame.id);
      if (stream == nullptr || !stream->has_send || stream->send.reset_acked) return false;
      stream->send.reset_sent = false;
      return true;
    }
    case SentFrameKind::StopSending: {
      QuicStream* stream = find(frame.id);
      if (stream == nullptr) return false;
      stream->stop_sending_sent = false;
      return true;
    }
    case SentFrameKind::MaxData:
      // Sent again only while it is still the newest value.
      if (frame.offset != local_limit_) return false;
      max_data_due_ = true;
      return true;
    case SentFrameKind::MaxStreamData: {
      QuicStream* stream = find(frame.id);
      if (stream == nullptr || !stream->has_receive || frame.offset != stream->receive.limit ||
          stream->receive.final_size)
        return false;
      stream->receive.needs_max_stream_data = true;
      return true;
    }
    case SentFrameKind::MaxStreams: {
      PeerCredit& credit = peer_credit_[frame.flag ? 0 : 1];
      if (frame.offset != credit.limit) return false;
      resend_max_streams_[frame.flag ? 0 : 1] = true;
      return true;
    }
    case SentFrameKind::DataBlocked:
      if (!data_blocked_value_ || *data_blocked_value_ != frame.offset) return false;
      data_blocked_sent_ = false;
      return true;
    case SentFrameKind::StreamDataBlocked: {
      QuicStream* stream = find(frame.id);
      if (stream == nullptr || !stream->has_send || !stream->send.blocked_value ||
          *stream->send.blocked_value != frame.offset)
        return false;
      stream->send.blocked_sent = false;
      return true;
    }
    case SentFrameKind::StreamsBlocked: {
      LocalCredit& credit = local_credit_[frame.flag ? 0 : 1];
      if (!credit.blocked_value || *credit.blocked_value != frame.offset) return false;
      credit.blocked_sent = false;
      return true;
    }
    default: return false;
  }
}

}  // namespace wirl::quic
