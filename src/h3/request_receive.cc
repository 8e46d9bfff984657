// The receive side of request streams (RFC 9114 §4.1): a server reads a
// request, a client the responses to its own requests. HEADERS become
// Request/Response heads or trailers once QPACK has decoded and the fields
// pass their checks; DATA payloads stream out as Data events as they arrive
// (their credit returns only when the application consumes them); the end of
// the stream checks the body against its declared length. A malformed
// message is a stream error; a frame that cannot appear here is a
// connection error.
#include <algorithm>

#include "common/varint.h"
#include "h3/layer.h"

namespace wirl::h3 {

namespace {

FieldListView view_of(const QpackFieldList& list) {
  return FieldListView{&list, list.size(),
                       [](const void* l, size_t i) { return (*static_cast<const QpackFieldList*>(l))[i]; }};
}

bool equals(Slice slice, std::string_view text) { return slice.view() == text; }

}  // namespace

Error H3Layer::process_request_stream(uint64_t id) {
  quic::QuicStream* quic_stream = quic_.streams().find(id);
  RequestStream* stream = find_request(id);
  if (stream == nullptr) {
    if (quic_stream == nullptr) return Error::None;
    // A server learns of a request when its stream first carries data; a
    // stream already read and forgotten only sees late duplicates, and a
    // client reads only the streams of its own requests.
    if (role_ == quic::Role::Client || quic_stream->receive.data.read_offset() != 0 ||
        quic_stream->receive.reset_reported) {
      discard_unread(id);
      return Error::None;
    }
    Result<RequestStream*> added = add_request(id);
    if (!added.ok()) return added.error();
    stream = added.value();
    // RFC 9114 §5.2: requests at or above the id our GOAWAY named are
    // refused unread; the client may retry them elsewhere.
    if (goaway_sent_ && id >= *goaway_sent_) return stream_error(*stream, kH3RequestRejected);
  }
  // A client that asks a server to stop sending has given up on the
  // response (RFC 9114 §4.1.1): the server's application hears of it as a
  // reset, since its next send would fail.
  if (role_ == quic::Role::Server && quic_stream != nullptr && quic_stream->send.reset_requested &&
      stream->state == ReceiveState::AwaitingHead) {
    // It gave up before its request was read: the application never hears
    // of the request, so it hears of no reset either; the stream ends both
    // ways with the client's code.
    if (Error error = stream_error(*stream, quic_stream->send.reset_error_code); error != Error::None) return error;
  } else if (role_ == quic::Role::Server && quic_stream != nullptr && quic_stream->send.reset_requested &&
             (stream->send_state == SendState::None || stream->send_state == SendState::HeadSent)) {
    if (stream->state == ReceiveState::HeadReceived && !stream->end_delivered() &&
        !quic_stream->receive.reset_received) {
      // It gave up while its body was still coming: the RstStream is the
      // last the application hears of the stream, so the rest of the
      // request is not read either (RFC 9114 §4.1.1 lets a server abort
      // reading a request it no longer needs). The stream ends both ways
      // with the client's code, as for a stream error. (A client that also
      // reset its side has ended the body itself: that is on_peer_reset's.)
      if (Error error = stream_error(*stream, quic_stream->send.reset_error_code); error != Error::None) return error;
    } else {
      if (Error error = count_unproductive(*stream); error != Error::None) return error;
      stream->send_state = SendState::Reset;
    }
    if (!stream->reset_reported) {
      if (!events_.push_reset(id, quic_stream->send.reset_error_code)) return Error::OutOfMemory;
      stream->reset_reported = true;
    }
  }
  if (stream->state == ReceiveState::Reset || stream->state == ReceiveState::Done) {
    discard_unread(id);
    forget_request_if_done(id);
    return Error::None;
  }
  // QUIC may already have retired the stream: a message whose head waited
  // for QPACK inserts can have been read to its end meanwhile, and still
  // needs its end reported.
  if (quic_stream != nullptr && quic_stream->receive.reset_received)
    return on_peer_reset(*stream, quic_stream->receive.reset_error_code);
  if (stream->blocked) return Error::None;
  Error error = read_request_frames(*stream);
  if (error != Error::None) return error;
  // The message's end may have come alone, after the application had
  // consumed every byte before it: nothing consumed retires the stream then.
  if (const RequestStream* read = find_request(id); read != nullptr && read->state == ReceiveState::Done)
    quic_.streams().retire_if_finished(id);
  forget_request_if_done(id);
  return Error::None;
}

Result<bool> H3Layer::room_for_events(uint64_t id) {
  if (events_.pending() < kMaxQueuedEvents) return true;
  for (size_t i = 0; i < paused_.size(); ++i)
    if (paused_[i] == id) return false;
  if (!paused_.push_back(id)) return Error::OutOfMemory;
  return false;
}

Error H3Layer::resume_paused() {
  if (failure_.failed()) return Error::H3Error;
  // Taken out first: a stream that fills the queue again puts itself back.
  PodArray<uint64_t> streams(std::move(paused_));
  for (size_t i = 0; i < streams.size(); ++i) {
    if (events_.pending() >= kMaxQueuedEvents) {
      // No room for the rest either: they stay paused, in their order.
      for (size_t j = i; j < streams.size(); ++j)
        if (!paused_.push_back(streams[j])) return Error::OutOfMemory;
      return Error::None;
    }
    if (Error error = process_request_stream(streams[i]); error != Error::None) return error;
  }
  return Error::None;
}

Error H3Layer::read_request_frames(RequestStream& stream) {
  const uint64_t id = stream.id;
  const bool server = role_ == quic::Role::Server;
  for (;;) {
    // Every step below queues at most one event: the queue's bound holds
    // whatever one datagram (or one insert unblocking a stream) releases.
    Result<bool> room = room_for_events(id);
    if (!room.ok()) return room.error();
    if (!room.value()) return Error::None;
    std::span<const uint8_t> bytes = readable(id);
    if (stream.data_remaining > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(stream.data_remaining, bytes.size()));
      if (take == 0) break;
      if (!events_.push_data(id, bytes.first(take))) return Error::OutOfMemory;
      // Read but not credited: the application hands the credit back with
      // consume_data once it has used the bytes.
      quic_.streams().read(id, take);
      stream.body_received += take;
      stream.unconsumed += take;
      stream.data_remaining -= take;
      continue;
    }
    if (stream.skip_remaining > 0) {
      const size_t skipped = static_cast<size_t>(std::min<uint64_t>(stream.skip_remaining, bytes.size()));
      if (skipped == 0) break;
      quic_.streams().consume(id, skipped);
      stream.skip_remaining -= skipped;
      continue;
    }
    std::optional<FrameHeader> header = parse_frame_header(bytes);
    if (!header) break;
    const uint64_t type = header->type;
    const size_t header_size = header->header_size;
    switch (type) {
      case kFrameData:
        if (stream.state == ReceiveState::AwaitingHead)
          return fail(kH3FrameUnexpected, server ? "DATA before HEADERS" : "DATA before response HEADERS");
        // RFC 9114 §4.1: DATA after trailers, a body where none may be, or
        // more than the declared length make the message malformed.
        if (stream.state == ReceiveState::TrailersReceived) return stream_error(stream, kH3MessageError);
        if (stream.bodyless_receive && header->length > 0) return stream_error(stream, kH3MessageError);
        if (stream.has_content_length && header->length > stream.content_length - stream.body_received)
          return stream_error(stream, kH3MessageError);
        quic_.streams().consume(id, header_size);
        stream.data_remaining = header->length;
        continue;
      case kFrameHeaders: {
        if (header->length > kMaxHeadersFramePayload)
          return fail(kH3ExcessiveLoad, "HEADERS frame exceeds the field section limit");
        if (stream.state == ReceiveState::TrailersReceived) return stream_error(stream, kH3MessageError);
        const size_t total = header_size + static_cast<size_t>(header->length);
        if (bytes.size() < total) break;
        quic::QuicStream* quic_stream = quic_.streams().find(id);
        const bool ends_stream = quic_stream != nullptr && quic_stream->receive.final_size &&
                                 quic_stream->receive.data.read_offset() + total == *quic_stream->receive.final_size;
        if (Error error = on_headers(stream, bytes.subspan(header_size, header->length), ends_stream);
            error != Error::None)
          return error;
        if (stream.state == ReceiveState::Reset) return Error::None;
        quic_.streams().consume(id, total);
        if (stream.blocked) return Error::None;
        continue;
      }
      case kFramePushPromise: {
        if (server) return fail(kH3FrameUnexpected, "control frame on a request stream");
        // The push id decides between a malformed frame and a push we never
        // allowed (no MAX_PUSH_ID was sent).
        std::span<const uint8_t> payload =
            bytes.subspan(header_size, static_cast<size_t>(std::min<uint64_t>(header->length, bytes.size() - header_size)));
        if (header->length == 0 ||
            (!payload.empty() && varint_length_from_first_byte(payload[0]) > header->length))
          return fail(kH3FrameError, "malformed PUSH_PROMISE");
        if (decode_varint(payload).ok()) return fail(kH3IdError, "PUSH_PROMISE for disabled push");
        break;  // the push id is not complete yet
      }
      case kFrameCancelPush:
      case kFrameSettings:
      case kFrameGoaway:
      case kFrameMaxPushId:
        return fail(kH3FrameUnexpected, server ? "control frame on a request stream" : "control frame on a response stream");
      default:
        if (is_http2_only_frame(type)) return fail(kH3FrameUnexpected, "HTTP/2-only frame type");
        // Unknown and reserved types are skipped whole (RFC 9114 §9).
        quic_.streams().consume(id, header_size);
        stream.skip_remaining = header->length;
        continue;
    }
    break;  // a frame waits for more bytes
  }
  if (!all_received(id)) return Error::None;
  if (!readable(id).empty() || stream.data_remaining > 0 || stream.skip_remaining > 0)
    return fail(kH3FrameError, "stream ended with a truncated HTTP/3 frame");
  return finish_received_message(stream);
}

Error H3Layer::on_headers(RequestStream& stream, std::span<const uint8_t> payload, bool ends_stream) {
  Result<SectionStatus> status = decoder_.decode_section(stream.id, payload, fields_);
  if (!status.ok()) {
    if (status.error() == Error::H3Error) return fail_from_qpack(decoder_.failure());
    return status.error();
  }
  if (status.value() == SectionStatus::Blocked) {
    // The decoder kept a copy; the stream waits for the inserts.
    stream.blocked = true;
    stream.head_ends_stream = ends_stream;
    return Error::None;
  }
  // A decoded section that referenced the dynamic table is acknowledged.
  if (Error error = flush_decoder_stream(); error != Error::None) return error;
  return on_field_section(stream, fields_, ends_stream);
}

Error H3Layer::on_field_section(RequestStream& stream, const QpackFieldList& fields, bool ends_stream) {
  const uint64_t id = stream.id;
  FieldCheck check = FieldCheck::Valid;
  if (stream.state == ReceiveState::HeadReceived) {
    // Trailers end the body: its length must be complete by now.
    check = validate_trailers(view_of(fields), event_fields_);
    if (check == FieldCheck::OutOfMemory) return Error::OutOfMemory;
    if (check == FieldCheck::Malformed) return stream_error(stream, kH3MessageError);
    if (stream.has_content_length && !stream.bodyless_receive && stream.body_received != stream.content_length)
      return stream_error(stream, kH3MessageError);
    if (!events_.push_end_of_message(id, {event_fields_.data(), event_fields_.size()})) return Error::OutOfMemory;
    stream.state = ReceiveState::TrailersReceived;
    return Error::None;
  }
  if (stream.state != ReceiveState::AwaitingHead) return stream_error(stream, kH3MessageError);

  if (role_ == quic::Role::Server) {
    RequestHead head;
    check = validate_request_head(view_of(fields), event_fields_, head, FieldDialect::Http3);
    if (check == FieldCheck::OutOfMemory) return Error::OutOfMemory;
    if (check == FieldCheck::Malformed) return stream_error(stream, kH3MessageError);
    // A request that ends with its head has no body to match a length.
    if (ends_stream && head.has_content_length && head.content_length != 0)
      return stream_error(stream, kH3MessageError);
    if (!events_.push_request(id, head.method, head.target, head.path, head.query, head.scheme,
                              {event_fields_.data(), event_fields_.size()}, ends_stream))
      return Error::OutOfMemory;
    stream.has_content_length = head.has_content_length;
    stream.content_length = head.content_length;
    // RFC 9110 §9.3.2: the response to HEAD carries no body.
    if (equals(head.method, "HEAD")) stream.bodyless_send = true;
    stream.ended_with_head = ends_stream;
    stream.state = ReceiveState::HeadReceived;
    return Error::None;
  }

  ResponseHead head;
  check = validate_response_head(view_of(fields), event_fields_, head, FieldDialect::Http3);
  if (check == FieldCheck::OutOfMemory) return Error::OutOfMemory;
  if (check == FieldCheck::Malformed) return stream_error(stream, kH3MessageError);
  if (!events_.push_response(id, head.status, {event_fields_.data(), event_fields_.size()}))
    return Error::OutOfMemory;
  if (head.status < 200) return Error::None;  // interim: the final head is still to come
  // RFC 9110 §6.4.1: 204 and 304 responses carry no body.
  if (head.status == 204 || head.status == 304) stream.bodyless_receive = true;
  stream.has_content_length = head.has_content_length;
  stream.content_length = head.content_length;
  stream.state = ReceiveState::HeadReceived;
  return Error::None;
}

Error H3Layer::finish_received_message(RequestStream& stream) {
  switch (stream.state) {
    case ReceiveState::HeadReceived:
    case ReceiveState::TrailersReceived:
      if (!stream.bodyless_receive && stream.has_content_length && stream.body_received != stream.content_length)
        return stream_error(stream, kH3MessageError);
      if (stream.state == ReceiveState::HeadReceived && !stream.ended_with_head &&
          !events_.push_end_of_message(stream.id, {}))
        return Error::OutOfMemory;
      stream.state = ReceiveState::Done;
      return Error::None;
    case ReceiveState::AwaitingHead:
      // RFC 9114 §4.1.2: a request stream that ends before a complete
      // request, and a response stream without a final response.
      return stream_error(stream, role_ == quic::Role::Server ? kH3RequestIncomplete : kH3MessageError);
    case ReceiveState::Done:
    case ReceiveState::Reset: return Error::None;
  }
  return Error::None;
}

Error H3Layer::on_peer_reset(RequestStream& stream, uint64_t code) {
  const uint64_t id = stream.id;
  const bool end_delivered = stream.end_delivered();
  if (!end_delivered) {
    if (Error error = count_unproductive(stream); error != Error::None) return error;
  }
  // Sections of the stream still on their way will never arrive.
  if (Error error = decoder_.cancel_stream(id, !end_delivered); error != Error::None) return error;
  stream.blocked = false;
  if (Error error = flush_decoder_stream(); error != Error::None) return error;
  if (!end_delivered && !stream.reset_reported) {
    if (!events_.push_reset(id, code)) return Error::OutOfMemory;
    stream.reset_reported = true;
  }
  // A reset that comes after the application has the end of the message
  // changes nothing it sees (RFC 9000 §3.2 leaves a reset of a stream
  // received whole to us): the request can still be answered, as when the
  // reset comes after the stream was read to its end. Whether the stream
  // was paused, or its head waited for QPACK inserts, makes no difference.
  stream.state = end_delivered ? ReceiveState::Done : ReceiveState::Reset;
  stream.data_remaining = 0;
  stream.skip_remaining = 0;
  discard_unread(id);
  forget_request_if_done(id);
  return Error::None;
}

Error H3Layer::stream_error(RequestStream& stream, uint64_t code) {
  const uint64_t id = stream.id;
  // Stream errors are the client's faults (a malformed message, a request
  // past our GOAWAY): they count like cancellations.
  if (Error error = count_unproductive(stream); error != Error::None) return error;
  // Both directions end with the code (RFC 9114 §4.1.2): RESET_STREAM for
  // what we send, STOP_SENDING for what the peer sends. A direction QUIC
  // already finished refuses quietly.
  if (stream.send_state != SendState::Ended && stream.send_state != SendState::Reset) {
    if (quic_.streams().reset(id, code) == Error::OutOfMemory) return Error::OutOfMemory;
  }
  if (quic_.streams().stop_sending(id, code) == Error::OutOfMemory) return Error::OutOfMemory;
  // The rest of the stream is not read: its sections are abandoned.
  if (Error error = decoder_.cancel_stream(id, stream.state != ReceiveState::Done); error != Error::None) return error;
  if (Error error = flush_decoder_stream(); error != Error::None) return error;
  stream.state = ReceiveState::Reset;
  stream.send_state = SendState::Reset;
  stream.blocked = false;
  stream.bodyless_send = false;
  stream.data_remaining = 0;
  stream.skip_remaining = 0;
  discard_unread(id);
  return Error::None;
}

Error H3Layer::consume_data(uint64_t stream_id, uint64_t length) {
  RequestStream* stream = find_request(stream_id);
  if (stream == nullptr || stream->unconsumed < length) return Error::LocalProtocol;
  stream->unconsumed -= length;
  quic_.streams().release_credit(stream_id, length);
  forget_request_if_done(stream_id);
  return Error::None;
}

}  // namespace wirl::h3
