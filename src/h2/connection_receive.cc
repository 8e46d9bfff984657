// The parse loop and the frames that concern the connection as a whole:
// SETTINGS, PING, GOAWAY, connection WINDOW_UPDATE and RST_STREAM. Frames
// are parsed only when the caller asks for an event and only until one is
// queued, so a burst of input costs nothing until it is consumed.
#include "h2/connection_state.h"

namespace wirl::h2 {

Error H2ConnectionState::parse_until_event() {
  while (events.empty()) {
    const std::span<const uint8_t> unparsed = unparsed_input();
    if (unparsed.empty()) return Error::None;
    const Result<ParseStep> step = parser.next(unparsed);
    if (!step.ok()) return step.error();
    switch (step.value().status) {
      case ParseStatus::NeedData:
        return Error::None;
      case ParseStatus::ClientPreface:
        break;
      case ParseStatus::Frame:
        if (Error error = handle_frame(step.value().frame); error != Error::None) return error;
        break;
    }
    // Consumed only once handled: the queued event may point into the frame.
    consumed += step.value().size;
  }
  return Error::None;
}

Error H2ConnectionState::handle_frame(const Frame& frame) {
  const FrameHeader& header = frame.header;
  switch (header.type) {
    case FrameType::Data:
      return on_data(frame);
    case FrameType::Headers:
      return on_headers(frame);
    case FrameType::Continuation:
      return on_continuation(frame);
    case FrameType::RstStream:
      return on_rst_stream(frame);
    case FrameType::Settings:
      // An acknowledgement of our SETTINGS changes nothing: every local
      // setting is in force from the start.
      return header.has_flag(frame_flags::kAck) ? Error::None : on_settings(frame);
    case FrameType::Ping: {
      H2Event event;
      event.kind = H2EventKind::Ping;
      event.ack = header.has_flag(frame_flags::kAck);
      if (!event.ack) {
        if (Error error = owe_control_frame(); error != Error::None) return error;  // its PING ACK
      }
      event.data = Slice{frame.payload.data(), 8};
      return queue_event(event);
    }
    case FrameType::Goaway: {
      // The peer will open no more streams past last_stream_id; that is for
      // the caller to act on, so the engine only reports it.
      const GoawayFields goaway = read_goaway(frame);
      H2Event event;
      event.kind = H2EventKind::GoAway;
      event.last_stream_id = goaway.last_stream_id;
      event.error_code = goaway.error_code;
      event.data = Slice{goaway.debug_data.data(), goaway.debug_data.size()};
      return queue_event(event);
    }
    case FrameType::WindowUpdate: {
      const uint32_t increment = read_window_update_increment(frame);
      return header.stream_id == 0 ? on_connection_window_update(increment)
                                   : on_stream_window_update(header.stream_id, increment);
    }
    case FrameType::PushPromise:
      // This endpoint never enables push (RFC 9113 §8.4); the parser already
      // refuses the frame, this is the same rule restated.
      return Error::ProtocolError;
    case FrameType::Priority:
    default:
      // PRIORITY is deprecated (RFC 9113 §5.3.2) and unknown types are
      // skipped (RFC 9113 §4.1).
      return Error::None;
  }
}

Error H2ConnectionState::on_settings(const Frame& frame) {
  if (Error error = owe_control_frame(); error != Error::None) return error;  // its SETTINGS ACK
  const Result<SettingsChange> change = apply_settings_payload(frame.payload, peer_settings);
  if (!change.ok()) return change.error();
  if (change.value().initial_window_changed) {
    if (Error error = apply_initial_window_delta(change.value().initial_window_delta); error != Error::None)
      return error;
  }
  // Every entry, unknown identifiers included, is reported in frame order.
  const size_t count = settings_entry_count(frame.payload);
  settings_entries.clear();
  if (!settings_entries.reserve(count)) return Error::OutOfMemory;
  for (size_t i = 0; i < count; ++i) (void)settings_entries.push_back(read_settings_entry(frame.payload, i));
  H2Event event;
  event.kind = H2EventKind::Settings;
  event.settings = settings_entries.data();
  event.settings_count = count;
  return queue_event(event);
}

Error H2ConnectionState::on_connection_window_update(uint32_t increment) {
  // RFC 9113 §6.9: a zero increment on the connection is a connection error,
  // and so is a window pushed past 2^31 - 1 (§6.9.1).
  if (increment == 0) return Error::ProtocolError;
  if (int64_t{conn_send_window} + increment > kMaxWindowSize) return Error::FlowControlError;
  conn_send_window += static_cast<int32_t>(increment);
  H2Event event;
  event.kind = H2EventKind::WindowUpdate;
  event.stream_id = 0;
  event.increment = increment;
  return queue_event(event);
}

Error H2ConnectionState::count_unproductive_stream() {
  // Streams that completed normally since the last count pay the budget
  // back first, so a connection doing mostly useful work never runs out
  // while a loop of streams opened only to be reset does within the budget.
  const uint64_t completed = streams.closed_normally() - closed_normally_counted;
  closed_normally_counted = streams.closed_normally();
  unproductive_streams = completed >= unproductive_streams ? 0 : unproductive_streams - completed;
  if (++unproductive_streams > H2Limits::kMaxUnproductiveStreams) return Error::EnhanceYourCalm;
  return Error::None;
}

Error H2ConnectionState::on_rst_stream(const Frame& frame) {
  const uint32_t stream_id = frame.header.stream_id;
  const H2StreamState* stream = streams.find(stream_id);
  if (stream == nullptr) {
    // RFC 9113 §6.4: RST_STREAM for an idle stream is a connection error; for
    // a stream already gone it is simply late.
    return is_idle(stream_id) ? Error::ProtocolError : Error::None;
  }
  // Opening streams only to reset them costs us work and the peer nothing
  // (the "rapid reset" attack). A reset after the stream was answered (our
  // final response head is out, or, on a client, the response head is in)
  // is a cancelled download, as browsers and proxies do all day: free.
  const bool answered = is_client ? stream->head_received : stream->final_head_sent;
  forget_stream(stream_id);
  if (!answered) {
    if (Error error = count_unproductive_stream(); error != Error::None) return error;
  }
  H2Event event;
  event.kind = H2EventKind::RstStream;
  event.stream_id = stream_id;
  event.error_code = read_rst_stream_error_code(frame);
  return queue_event(event);
}

}  // namespace wirl::h2
