// The peer's unidirectional streams (RFC 9114 §6.2, RFC 9204 §4.2): the
// stream type that opens each, the one-per-peer rule of the critical
// streams, the QPACK instruction streams, push streams (push is never
// enabled) and streams of unknown type, which are drained and forgotten.
#include "h3/layer.h"

#include "common/varint.h"

namespace wirl::h3 {

Error H3Layer::process_uni_stream(uint64_t id) {
  auto* begin = uni_streams_.data();
  size_t index = 0;
  while (index < uni_streams_.size() && begin[index].id != id) ++index;
  if (index == uni_streams_.size()) {
    // Only a stream read from its first byte is new: a stream already
    // drained and forgotten may still be touched by late frames.
    quic::QuicStream* quic_stream = quic_.streams().find(id);
    if (quic_stream == nullptr) return Error::None;
    if (quic_stream->receive.data.read_offset() != 0) {
      discard_unread(id);
      return Error::None;
    }
    if (!uni_streams_.push_back(UniStream{id, false, 0, 0})) return Error::OutOfMemory;
  }
  UniStream& stream = uni_streams_[index];

  if (!stream.type_known) {
    std::span<const uint8_t> bytes = readable(id);
    Result<DecodedVarint> type = decode_varint(bytes);
    if (!type.ok()) {
      // A stream that ends before its type says nothing (RFC 9114 §6.2).
      if (all_received(id)) {
        discard_unread(id);
        uni_streams_.erase(index);
      }
      return Error::None;
    }
    quic_.streams().consume(id, type.value().length);
    stream.type = type.value().value;
    stream.type_known = true;
    switch (stream.type) {
      case kStreamControl:
        if (peer_control_stream_) return fail(kH3StreamCreationError, "a second control stream");
        peer_control_stream_ = id;
        break;
      case kStreamPush:
        if (role_ == quic::Role::Server) return fail(kH3StreamCreationError, "client opened a push stream");
        break;
      case kStreamQpackEncoder:
        if (peer_encoder_stream_) return fail(kH3StreamCreationError, "a second QPACK encoder stream");
        peer_encoder_stream_ = id;
        break;
      case kStreamQpackDecoder:
        if (peer_decoder_stream_) return fail(kH3StreamCreationError, "a second QPACK decoder stream");
        peer_decoder_stream_ = id;
        break;
      default: break;
    }
  }

  if (stream.type == kStreamControl || stream.type == kStreamQpackEncoder || stream.type == kStreamQpackDecoder) {
    // RFC 9114 §6.2.1, RFC 9204 §4.2: a reset critical stream closes the
    // connection whatever it held, before its discarded bytes are judged
    // (a frame or instruction cut short by the reset is not the error).
    const quic::QuicStream* quic_stream = quic_.streams().find(id);
    if (quic_stream != nullptr && quic_stream->receive.reset_received)
      return fail(kH3ClosedCriticalStream, "critical unidirectional stream was closed");
  }
  switch (stream.type) {
    case kStreamControl: return process_control_stream(stream, all_received(id));
    case kStreamQpackEncoder: return process_qpack_encoder_stream(id, all_received(id));
    case kStreamQpackDecoder: return process_qpack_decoder_stream(id, all_received(id));
    case kStreamPush: {
      // A client never sends MAX_PUSH_ID, so any push id is beyond it
      // (RFC 9114 §4.6).
      Result<DecodedVarint> push_id = decode_varint(readable(id));
      if (push_id.ok()) return fail(kH3IdError, "server push is not enabled");
      if (all_received(id)) return fail(kH3FrameError, "truncated push stream header");
      return Error::None;
    }
    default:
      // Unknown types (grease included) are read and dropped (RFC 9114 §9).
      discard_unread(id);
      if (all_received(id)) uni_streams_.erase(index);
      return Error::None;
  }
}

Error H3Layer::process_qpack_encoder_stream(uint64_t id, bool ended) {
  std::span<const uint8_t> bytes = readable(id);
  if (!bytes.empty()) {
    Result<size_t> consumed = decoder_.process_encoder_stream(bytes);
    if (!consumed.ok()) {
      if (consumed.error() == Error::H3Error) return fail_from_qpack(decoder_.failure());
      return consumed.error();
    }
    quic_.streams().consume(id, consumed.value());
    if (Error error = resume_unblocked_sections(); error != Error::None) return error;
    if (Error error = flush_decoder_stream(); error != Error::None) return error;
  }
  if (!ended) return Error::None;
  if (decoder_.encoder_stream_ended(readable(id).size()) != Error::None) return fail_from_qpack(decoder_.failure());
  return fail(kH3ClosedCriticalStream, "critical unidirectional stream was closed");
}

Error H3Layer::process_qpack_decoder_stream(uint64_t id, bool ended) {
  std::span<const uint8_t> bytes = readable(id);
  if (!bytes.empty()) {
    Result<size_t> consumed = encoder_.process_decoder_stream(bytes);
    if (!consumed.ok()) {
      if (consumed.error() == Error::H3Error) return fail_from_qpack(encoder_.failure());
      return consumed.error();
    }
    quic_.streams().consume(id, consumed.value());
  }
  if (!ended) return Error::None;
  if (encoder_.decoder_stream_ended(readable(id).size()) != Error::None) return fail_from_qpack(encoder_.failure());
  return fail(kH3ClosedCriticalStream, "critical unidirectional stream was closed");
}

Error H3Layer::resume_unblocked_sections() {
  for (;;) {
    Result<UnblockedSection> section = decoder_.decode_unblocked(fields_);
    if (!section.ok()) {
      if (section.error() == Error::H3Error) return fail_from_qpack(decoder_.failure());
      return section.error();
    }
    if (!section.value().found) return Error::None;
    const uint64_t id = section.value().stream_id;
    RequestStream* stream = find_request(id);
    if (stream == nullptr || !stream->blocked) continue;  // cancelled meanwhile
    stream->blocked = false;
    if (Error error = on_field_section(*stream, fields_, stream->head_ends_stream); error != Error::None)
      return error;
    // The stream's later frames waited behind the section.
    if (Error error = process_request_stream(id); error != Error::None) return error;
  }
}

}  // namespace wirl::h3
