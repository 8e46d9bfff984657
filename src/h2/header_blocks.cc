// Header blocks: deciding what a HEADERS frame opens (a new stream, the
// trailers of a known one, a refused or forgotten stream), collecting its
// CONTINUATION frames within our limits, decoding every block so the HPACK
// table stays in step with the peer, and turning the decoded list into
// Request, Response and EndOfMessage events.
#include "h2/connection_state.h"
#include "h2/frame_writer.h"

namespace wirl::h2 {

Error H2ConnectionState::on_headers(const Frame& frame) {
  const uint32_t stream_id = frame.header.stream_id;
  block.is_trailers = false;
  block.refused = false;
  block.discard = false;

  const H2StreamState* stream = streams.find(stream_id);
  if (!is_client) {
    if (stream == nullptr) {
      // RFC 9113 §5.1.1: a client opens odd streams in increasing order;
      // anything else is a connection error.
      if (stream_id % 2 == 0 || stream_id <= highest_peer_stream_id) return Error::ProtocolError;
      highest_peer_stream_id = stream_id;
      bool admitted = false;
      if (Error error = admit_peer_stream(stream_id, admitted); error != Error::None) return error;
      // Refused streams are still decoded, then refused.
      block.refused = !admitted;
    } else {
      // A second HEADERS on a request stream can only be its trailers.
      if (!stream->head_received || !remote_open(stream->state)) return Error::ProtocolError;
      block.is_trailers = true;
    }
  } else if (stream == nullptr) {
    // A response for a request we have already reset: decode and drop it.
    // Even ids would be server pushes, which we never enabled.
    if (stream_id % 2 == 0 || stream_id > highest_local_stream_id) return Error::ProtocolError;
    block.discard = true;
  } else {
    if (!remote_open(stream->state)) return Error::ProtocolError;
    block.is_trailers = stream->head_received;
  }

  block.open = true;
  block.stream_id = stream_id;
  block.end_stream = frame.header.has_flag(frame_flags::kEndStream);
  block.continuation_count = 0;
  block.bytes.clear();
  if (Error error = append_fragment(frame.content); error != Error::None) return error;
  return frame.header.has_flag(frame_flags::kEndHeaders) ? complete_header_block() : Error::None;
}

Error H2ConnectionState::admit_peer_stream(uint32_t stream_id, bool& admitted) {
  admitted = false;
  // After our GOAWAY (RFC 9113 §6.8), and over our advertised
  // SETTINGS_MAX_CONCURRENT_STREAMS (RFC 9113 §5.1.2), streams are refused.
  if (draining || streams.active_count() >= H2Limits::kMaxConcurrentStreams) return Error::None;
  if (create_stream(stream_id, true) == nullptr) return Error::OutOfMemory;
  admitted = true;
  last_admitted_stream_id = stream_id;
  if (peer_streams_opened < H2Limits::kMaxPeerStreams) return Error::None;
  // The lifetime cap is not the peer's fault: say goodbye the graceful way,
  // so the streams in flight finish and the peer retries newer ones on a new
  // connection, as after any shutdown.
  draining = true;
  return write_goaway(output.owned(), stream_id, error_codes::kNoError);
}

Error H2ConnectionState::on_continuation(const Frame& frame) {
  // A long run of small CONTINUATION frames costs us a frame each while the
  // block stays undecodable; cap the run as well as the block's size.
  if (block.continuation_count == H2Limits::kMaxContinuationFrames) return Error::EnhanceYourCalm;
  ++block.continuation_count;
  if (Error error = append_fragment(frame.content); error != Error::None) return error;
  return frame.header.has_flag(frame_flags::kEndHeaders) ? complete_header_block() : Error::None;
}

Error H2ConnectionState::append_fragment(std::span<const uint8_t> fragment) {
  if (fragment.size() > H2Limits::kMaxHeaderBlock - block.bytes.size()) return Error::EnhanceYourCalm;
  return block.bytes.append(fragment) ? Error::None : Error::MessageTooLong;
}

Error H2ConnectionState::complete_header_block() {
  block.open = false;
  // Every block is decoded, even one we are going to drop: it may change the
  // dynamic table that the peer's later blocks refer to (RFC 9113 §4.3).
  if (Error error = hpack.decode_block(block.bytes.view(), header_list); error != Error::None)
    return error == Error::OutOfMemory ? Error::MessageTooLong : error;
  if (block.discard) return Error::None;
  if (block.refused) {
    // A refusal costs us a whole decoded block and the peer nothing, so it
    // counts against the flood budget; a peer racing our limits or our
    // GOAWAY refills it with the streams it completes.
    if (Error error = count_unproductive_stream(); error != Error::None) return error;
    if (Error error = owe_control_frame(); error != Error::None) return error;
    H2Event event;
    event.kind = H2EventKind::RstStream;
    event.stream_id = block.stream_id;
    event.error_code = error_codes::kRefusedStream;
    event.reset_sent = true;
    return queue_event(event);
  }
  if (streams.find(block.stream_id) == nullptr) return Error::None;
  if (block.is_trailers) return on_trailers(block.stream_id, block.end_stream);
  return is_client ? on_response_head(block.stream_id, block.end_stream)
                   : on_request_head(block.stream_id, block.end_stream);
}

Error H2ConnectionState::queue_request(uint32_t stream_id, const RequestHead& head, bool end_stream) {
  H2Event event;
  event.kind = H2EventKind::Request;
  event.stream_id = stream_id;
  event.method = head.method;
  event.target = head.target;
  event.path = head.path;
  event.query = head.query;
  event.scheme = head.scheme;
  event.end_stream = end_stream;
  event.fields = event_fields.data();
  event.field_count = event_fields.size();
  return queue_event(event);
}

Error H2ConnectionState::on_request_head(uint32_t stream_id, bool end_stream) {
  RequestHead head;
  switch (validate_request_head(header_list.view(), event_fields, head)) {
    case FieldCheck::Valid: break;
    case FieldCheck::Malformed: return stream_error(stream_id, error_codes::kProtocolError);
    case FieldCheck::OutOfMemory: return Error::OutOfMemory;
  }
  // A request that ends with its head carries no content, so a non-zero
  // content-length contradicts it (RFC 9113 §8.1.1).
  if (end_stream && head.has_content_length && head.content_length != 0)
    return stream_error(stream_id, error_codes::kProtocolError);

  H2StreamState* stream = streams.find(stream_id);
  stream->head_received = true;
  stream->has_content_length = head.has_content_length;
  stream->content_length = head.content_length;
  if (end_stream) {
    // The Request's end_stream says it all: no EndOfMessage follows.
    stream->end_received = true;
    streams.apply(*stream, StreamEvent::EndStreamReceived);
  }
  return queue_request(stream_id, head, end_stream);
}

Error H2ConnectionState::on_response_head(uint32_t stream_id, bool end_stream) {
  ResponseHead head;
  switch (validate_response_head(header_list.view(), event_fields, head)) {
    case FieldCheck::Valid: break;
    case FieldCheck::Malformed: return stream_error(stream_id, error_codes::kProtocolError);
    case FieldCheck::OutOfMemory: return Error::OutOfMemory;
  }
  H2Event event;
  event.kind = H2EventKind::Response;
  event.stream_id = stream_id;
  event.status = head.status;
  event.fields = event_fields.data();
  event.field_count = event_fields.size();

  H2StreamState* stream = streams.find(stream_id);
  if (head.status < 200) {
    // An interim response never ends the stream (RFC 9113 §8.1); the final
    // head is still to come.
    if (end_stream) return stream_error(stream_id, error_codes::kProtocolError);
    return queue_event(event);
  }
  stream->head_received = true;
  stream->has_content_length = head.has_content_length;
  stream->content_length = head.content_length;
  if (head.status == 204 || head.status == 304) stream->no_body = true;
  if (Error error = queue_event(event); error != Error::None) return error;
  if (!end_stream) return Error::None;
  stream->end_received = true;
  streams.apply(*stream, StreamEvent::EndStreamReceived);
  return finish_message(stream_id, nullptr, 0);
}

Error H2ConnectionState::on_trailers(uint32_t stream_id, bool end_stream) {
  // RFC 9113 §8.1: the trailer section ends the stream; without END_STREAM
  // the block would have to be a second head, which a message cannot have.
  if (!end_stream) return stream_error(stream_id, error_codes::kProtocolError);
  switch (validate_trailers(header_list.view(), event_fields)) {
    case FieldCheck::Valid: break;
    case FieldCheck::Malformed: return stream_error(stream_id, error_codes::kProtocolError);
    case FieldCheck::OutOfMemory: return Error::OutOfMemory;
  }
  H2StreamState* stream = streams.find(stream_id);
  stream->end_received = true;
  streams.apply(*stream, StreamEvent::EndStreamReceived);
  return finish_message(stream_id, event_fields.data(), event_fields.size());
}

}  // namespace wirl::h2
