// The HTTP/3 layer's core: which stream goes where, the connection error
// that ends everything, the request-stream records, and the local
// unidirectional streams (control, QPACK encoder, QPACK decoder).
#include "h3/layer.h"

#include <algorithm>

namespace wirl::h3 {

H3Layer::H3Layer(quic::QuicConnection& quic, quic::Role role) : quic_(quic), role_(role) {}

Error H3Layer::fail(uint64_t code, std::string_view reason) {
  if (failure_.failed()) return Error::H3Error;
  failure_.code = code;
  failure_.reason = reason;
  // The close is queued whatever happens to it: a connection that cannot
  // send its close any more is closing anyway.
  (void)quic_.close(true, code,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  return Error::H3Error;
}

Error H3Layer::fail_from_qpack(const QpackFailure& failure) { return fail(failure.code, failure.reason); }

bool H3Layer::is_peer_uni(uint64_t id) const {
  return quic::is_unidirectional_stream(id) && quic::is_server_initiated_stream(id) == (role_ == quic::Role::Client);
}

bool H3Layer::all_received(uint64_t id) {
  quic::QuicStream* stream = quic_.streams().find(id);
  if (stream == nullptr) return true;  // retired: everything was read
  const quic::StreamReceiveSide& receive = stream->receive;
  if (receive.reset_received) return true;
  return receive.final_size && receive.data.contiguous_end() == *receive.final_size;
}

bool H3Layer::local_critical_stream_stopped(uint64_t id) {
  if (!local_streams_open_ || (id != control_stream_id_ && id != encoder_stream_id_ && id != decoder_stream_id_))
    return false;
  // RFC 9114 §6.2.1, RFC 9204 §4.2: our control and QPACK streams live as
  // long as the connection. A STOP_SENDING on one (the only way QUIC marks
  // them for reset: we never reset them ourselves) would leave the
  // connection up with no way to send GOAWAY or QPACK instructions, so it
  // ends the connection instead.
  const quic::QuicStream* stream = quic_.streams().find(id);
  return stream != nullptr && stream->send.reset_requested;
}

Error H3Layer::process_streams() {
  if (failure_.failed()) return Error::H3Error;
  // SETTINGS asked for before the peer's transport parameters allowed our
  // unidirectional streams go out as soon as they do.
  if (settings_wanted_ && !settings_sent_) {
    Error error = ensure_settings_sent();
    if (error != Error::None && error != Error::StreamLimitError) return error;
  }
  std::span<const uint64_t> touched = quic_.streams().touched();
  // The peer's unidirectional streams first: its SETTINGS and QPACK
  // inserts may be what the request streams of the same datagram need.
  for (uint64_t id : touched) {
    if (!is_peer_uni(id)) {
      if (local_critical_stream_stopped(id))
        return fail(kH3ClosedCriticalStream, "critical unidirectional stream was stopped by the peer");
      continue;
    }
    if (Error error = process_uni_stream(id); error != Error::None) return error;
  }
  for (uint64_t id : touched) {
    if (quic::is_unidirectional_stream(id)) continue;
    if (quic::is_server_initiated_stream(id)) {
      // RFC 9114 §6.1: HTTP/3 gives server-initiated bidirectional streams
      // no meaning. Their bytes are dropped so they hold no credit.
      discard_unread(id);
      continue;
    }
    if (Error error = process_request_stream(id); error != Error::None) return error;
  }
  return Error::None;
}

// --- Request-stream records.

H3Layer::RequestStream* H3Layer::find_request(uint64_t id) {
  auto* begin = requests_.data();
  auto* end = begin + requests_.size();
  auto* at = std::lower_bound(begin, end, id, [](const RequestStream& s, uint64_t v) { return s.id < v; });
  return at != end && at->id == id ? at : nullptr;
}

Result<H3Layer::RequestStream*> H3Layer::add_request(uint64_t id) {
  RequestStream record{};
  record.id = id;
  record.state = ReceiveState::AwaitingHead;
  record.send_state = SendState::None;
  // Ids grow, so the new record nearly always goes last.
  size_t index = requests_.size();
  while (index > 0 && requests_[index - 1].id > id) --index;
  if (!requests_.insert(index, record)) return Error::OutOfMemory;
  return &requests_[index];
}

void H3Layer::forget_request_if_done(uint64_t id) {
  RequestStream* stream = find_request(id);
  if (stream == nullptr) return;
  const bool receive_done = stream->state == ReceiveState::Done || stream->state == ReceiveState::Reset;
  const bool send_done = stream->send_state == SendState::Ended || stream->send_state == SendState::Reset;
  if (!receive_done || !send_done || stream->unconsumed != 0 || stream->blocked) return;
  if (stream->state == ReceiveState::Done && stream->send_state == SendState::Ended) ++completed_requests_;
  requests_.erase(static_cast<size_t>(stream - requests_.data()));
}

Error H3Layer::count_unproductive(RequestStream& stream) {
  // A request answered before the client gave up on it (a cancelled
  // download, as browsers do all day) is free; so is one already counted.
  if (role_ != quic::Role::Server || stream.unproductive || stream.send_state == SendState::HeadSent ||
      stream.send_state == SendState::Ended)
    return Error::None;
  stream.unproductive = true;
  // Requests completed normally since the last count pay the budget back
  // first, so a connection doing mostly useful work never runs out.
  unproductive_requests_ = completed_requests_ >= unproductive_requests_ ? 0 : unproductive_requests_ - completed_requests_;
  completed_requests_ = 0;
  if (++unproductive_requests_ > kMaxUnproductiveRequests) return fail(kH3ExcessiveLoad, "HTTP/3 request flood");
  return Error::None;
}

void H3Layer::discard_unread(uint64_t id) {
  std::span<const uint8_t> bytes = readable(id);
  if (!bytes.empty()) quic_.streams().consume(id, bytes.size());
  quic::QuicStream* stream = quic_.streams().find(id);
  if (stream != nullptr && stream->receive.reset_received) quic_.streams().reset_reported(id);
}

// --- Local unidirectional streams.

Error H3Layer::open_local_streams() {
  if (local_streams_open_) return Error::None;
  // Opened together so they get the fixed ids (client 2, 6, 10; server 3,
  // 7, 11) whatever order they are first written in; a stream that carries
  // nothing is not sent at all.
  uint64_t ids[3] = {};
  for (uint64_t& id : ids) {
    Result<uint64_t> opened = quic_.streams().open_stream(false);
    if (!opened.ok()) return opened.error();
    id = opened.value();
  }
  control_stream_id_ = ids[0];
  decoder_stream_id_ = ids[1];
  encoder_stream_id_ = ids[2];
  local_streams_open_ = true;
  return Error::None;
}

Error H3Layer::write_local(uint64_t stream_id, bool& opened, uint8_t type, std::span<const uint8_t> bytes) {
  if (!opened) {
    Error error = quic_.streams().write(stream_id, {&type, 1}, false);
    if (error != Error::None) return error;
    opened = true;
  }
  return quic_.streams().write(stream_id, bytes, false);
}

Error H3Layer::flush_decoder_stream() {
  std::span<const uint8_t> pending = decoder_.pending_decoder_stream_bytes();
  if (pending.empty()) return Error::None;
  if (Error error = ensure_settings_sent(); error != Error::None) return error;
  Error error = write_local(decoder_stream_id_, decoder_stream_opened_, static_cast<uint8_t>(kStreamQpackDecoder),
                            pending);
  if (error == Error::OutOfMemory) return error;
  if (error != Error::None) return fail(kH3ClosedCriticalStream, "cannot write the QPACK decoder stream");
  decoder_.clear_pending_decoder_stream_bytes();
  // The peer decides how fast this stream drains (its credit, its
  // acknowledgements) and how fast it fills (its requests): the bytes it
  // lets pile up are bounded.
  const quic::QuicStream* stream = quic_.streams().find(decoder_stream_id_);
  if (stream != nullptr && stream->send.data.size() - stream->send.start > kMaxDecoderStreamBacklog)
    return fail(kH3ExcessiveLoad, "QPACK decoder stream backlog");
  return Error::None;
}

}  // namespace wirl::h3
