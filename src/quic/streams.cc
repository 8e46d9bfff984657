// The stream table, stream opening and retiring, and the application's side
// of QUIC streams: opening, writing, resetting, reading and consuming.
#include "quic/streams.h"

#include <algorithm>
#include <new>

namespace wirl::quic {

bool add_byte_range(PodArray<ByteRange>& ranges, uint64_t offset, uint64_t length) {
  if (length == 0) return true;
  uint64_t end = offset + length;
  size_t i = 0;
  while (i < ranges.size() && ranges[i].end() < offset) ++i;
  size_t j = i;
  while (j < ranges.size() && ranges[j].offset <= end) {
    offset = std::min(offset, ranges[j].offset);
    end = std::max(end, ranges[j].end());
    ++j;
  }
  if (j > i) {
    ranges[i] = ByteRange{offset, end - offset};
    ranges.erase(i + 1, j - i - 1);
    return true;
  }
  return ranges.insert(i, ByteRange{offset, end - offset});
}

uint64_t tuned_receive_window(uint64_t window, Time previous, Time now, Time smoothed_rtt, uint64_t maximum) {
  // RFC 9000 §4.2: a receiver that sends credit updates this often is
  // letting the window, not the path or the application, set the peer's
  // rate. Credit goes out each time half the window is consumed, so a
  // window consumed twice within the interval is below the path's
  // bandwidth-delay product; doubling it finds that product in a few
  // updates, and the cap bounds what a peer can make us commit.
  if (now >= add_time(previous, kWindowTuningRoundTrips * smoothed_rtt) || window >= maximum) return window;
  return std::min(window * 2, maximum);
}

void QuicStreams::set_clock(Time now, Time smoothed_rtt) {
  now_ = now;
  smoothed_rtt_ = smoothed_rtt;
  if (!max_data_sent_at_) max_data_sent_at_ = now;
}

QuicStreams::~QuicStreams() {
  for (size_t i = 0; i < streams_.size(); ++i) delete streams_[i].stream;
}

void QuicStreams::configure(Role role, const TransportParameters& local) {
  role_ = role;
  advertised_window_ = local_window_ = local_limit_ = local.initial_max_data.value_or(0);
  initial_receive_limit_[0] = local.initial_max_stream_data_bidi_local.value_or(0);
  initial_receive_limit_[1] = local.initial_max_stream_data_bidi_remote.value_or(0);
  initial_receive_limit_[2] = local.initial_max_stream_data_uni.value_or(0);
  peer_credit_[0].limit = peer_credit_[0].window = local.initial_max_streams_bidi.value_or(0);
  peer_credit_[1].limit = peer_credit_[1].window = local.initial_max_streams_uni.value_or(0);
}

void QuicStreams::apply_peer_parameters(const TransportParameters& peer) {
  peer_limit_ = std::max(peer_limit_, peer.initial_max_data.value_or(0));
  local_credit_[0].limit = std::max(local_credit_[0].limit, peer.initial_max_streams_bidi.value_or(0));
  local_credit_[1].limit = std::max(local_credit_[1].limit, peer.initial_max_streams_uni.value_or(0));
  // The peer's limits as seen from our side: a stream we open is "remote"
  // for the peer, a stream it opens is "local" for it.
  initial_send_limit_[0] = std::max(initial_send_limit_[0], peer.initial_max_stream_data_bidi_remote.value_or(0));
  initial_send_limit_[1] = std::max(initial_send_limit_[1], peer.initial_max_stream_data_bidi_local.value_or(0));
  initial_send_limit_[2] = std::max(initial_send_limit_[2], peer.initial_max_stream_data_uni.value_or(0));
  // Streams opened before (0-RTT with remembered parameters) get the new
  // limits too.
  for (size_t i = 0; i < streams_.size(); ++i) {
    QuicStream& stream = *streams_[i].stream;
    if (!stream.has_send) continue;
    size_t kind = is_unidirectional_stream(stream.id) ? 2 : (is_local(stream.id) ? 0 : 1);
    stream.send.peer_limit = std::max(stream.send.peer_limit, initial_send_limit_[kind]);
  }
}

bool QuicStreams::reset_peer_parameters(const TransportParameters& peer) {
  peer_limit_ = peer.initial_max_data.value_or(0);
  local_credit_[0].limit = peer.initial_max_streams_bidi.value_or(0);
  local_credit_[1].limit = peer.initial_max_streams_uni.value_or(0);
  initial_send_limit_[0] = peer.initial_max_stream_data_bidi_remote.value_or(0);
  initial_send_limit_[1] = peer.initial_max_stream_data_bidi_local.value_or(0);
  initial_send_limit_[2] = peer.initial_max_stream_data_uni.value_or(0);
  bool fits = bytes_sent_ <= peer_limit_ && local_credit_[0].next <= local_credit_[0].limit &&
              local_credit_[1].next <= local_credit_[1].limit;
  for (size_t i = 0; i < streams_.size(); ++i) {
    QuicStream& stream = *streams_[i].stream;
    if (!stream.has_send) continue;
    size_t kind = is_unidirectional_stream(stream.id) ? 2 : (is_local(stream.id) ? 0 : 1);
    stream.send.peer_limit = initial_send_limit_[kind];
    fits = fits && stream.send.send_offset <= stream.send.peer_limit;
  }
  // Keep the arithmetic of the send path whole if it does not fit: the
  // connection closes instead of sending more.
  if (!fits) peer_limit_ = std::max(peer_limit_, bytes_sent_);
  return fits;
}

size_t QuicStreams::lower_bound(uint64_t id) const {
  size_t low = 0;
  size_t high = streams_.size();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (streams_[middle].id < id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

QuicStream* QuicStreams::find(uint64_t id) {
  size_t i = lower_bound(id);
  return i < streams_.size() && streams_[i].id == id ? streams_[i].stream : nullptr;
}

bool QuicStreams::is_retired(uint64_t id) const {
  const PodArray<ByteRange>& ranges = retired_[type_of(id)].ranges;
  uint64_t index = stream_index(id);
  size_t low = 0;
  size_t high = ranges.size();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (ranges[middle].end() <= index) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < ranges.size() && ranges[low].offset <= index;
}

void QuicStreams::init_send_side(QuicStream& stream) {
  stream.has_send = true;
  size_t kind = is_unidirectional_stream(stream.id) ? 2 : (is_local(stream.id) ? 0 : 1);
  stream.send.peer_limit = initial_send_limit_[kind];
}

void QuicStreams::init_receive_side(QuicStream& stream) {
  stream.has_receive = true;
  size_t kind = is_unidirectional_stream(stream.id) ? 2 : (is_local(stream.id) ? 0 : 1);
  stream.receive.limit = stream.receive.window = initial_receive_limit_[kind];
  stream.receive.credit_sent_at = now_;
}

Result<QuicStream*> QuicStreams::create(uint64_t id) {
  size_t position = lower_bound(id);
  if (!streams_.reserve(streams_.size() + 1)) return Error::OutOfMemory;
  auto* stream = new (std::nothrow) QuicStream();
  if (stream == nullptr) return Error::OutOfMemory;
  stream->id = id;
  bool local = is_local(id);
  bool unidirectional = is_unidirectional_stream(id);
  if (local || !unidirectional) init_send_side(*stream);
  if (!local || !unidirectional) init_receive_side(*stream);
  (void)streams_.insert(position, Entry{id, stream});  // room reserved above
  return stream;
}

Result<QuicStream*> QuicStreams::stream_for_frame(uint64_t id) {
  if (QuicStream* stream = find(id)) return stream;
  if (is_retired(id)) return static_cast<QuicStream*>(nullptr);
  size_t dir = direction(id);
  uint64_t index = stream_index(id);
  if (is_local(id)) {
    // Opened and not retired streams are in the table, so this one was
    // never opened (RFC 9000 §19.8: STREAM_STATE_ERROR).
    return Error::StreamStateError;
  }
  PeerCredit& credit = peer_credit_[dir];
  if (index >= credit.limit) return Error::StreamLimitError;
  Result<QuicStream*> created = create(id);
  if (!created.ok()) return created;
  credit.opened = std::max(credit.opened, index + 1);
  check_peer_credit(dir);
  return created;
}

void QuicStreams::check_peer_credit(size_t dir) {
  // Credit for new peer streams returns as streams are retired: once half
  // the window is in use and some retired streams are not yet credited,
  // MAX_STREAMS is due. Checked both when the peer opens a stream and when
  // one of its streams retires, so a peer that used its whole allowance and
  // waits for its streams to finish is not left blocked.
  PeerCredit& credit = peer_credit_[dir];
  if (credit.limit - credit.opened < (credit.window + 1) / 2 && credit.retired > credit.credited)
    credit.max_streams_due = true;
}

void QuicStreams::touch(QuicStream& stream) {
  if (stream.touched) return;
  if (!touched_.push_back(stream.id)) return;  // the HTTP/3 layer rescans on its next pass
  stream.touched = true;
}

void QuicStreams::clear_touched() {
  for (size_t i = 0; i < touched_.size(); ++i) {
    if (QuicStream* stream = find(touched_[i])) stream->touched = false;
  }
  touched_.clear();
}

Result<uint64_t> QuicStreams::open_stream(bool bidirectional) {
  size_t dir = bidirectional ? 0 : 1;
  LocalCredit& credit = local_credit_[dir];
  if (credit.next >= credit.limit) {
    // Tell the peer we are blocked at its limit, once per limit value.
    if (!credit.blocked_value || *credit.blocked_value < credit.limit) {
      credit.blocked_value = credit.limit;
      credit.blocked_sent = false;
    }
    return Error::StreamLimitError;
  }
  uint64_t id = (credit.next << 2) | (bidirectional ? 0 : 2) | (role_ == Role::Server ? 1 : 0);
  Result<QuicStream*> created = create(id);
  if (!created.ok()) return created.error();
  ++credit.next;
  return id;
}

Error QuicStreams::write(uint64_t id, std::span<const uint8_t> bytes, bool fin) {
  QuicStream* stream = find(id);
  if (stream == nullptr || !stream->has_send) return Error::StreamStateError;
  StreamSendSide& send = stream->send;
  if (send.reset_requested) return Error::FinalSizeError;
  if (send.fin_requested) return bytes.empty() && fin ? Error::None : Error::FinalSizeError;
  if (!send.data.append(bytes)) return Error::OutOfMemory;
  if (fin) send.fin_requested = true;
  return Error::None;
}

Error QuicStreams::reset(uint64_t id, uint64_t error_code) {
  QuicStream* stream = find(id);
  if (stream == nullptr || !stream->has_send) return Error::StreamStateError;
  StreamSendSide& send = stream->send;
  if (send.reset_requested || send.finished()) return Error::None;
  send.reset_requested = true;
  send.reset_error_code = error_code;
  send.reset_final_size = send.send_offset;
  // Nothing more of the stream's data will be sent or sent again.
  send.data.release();
  send.start = 0;
  send.retransmit.release();
  send.acked.release();
  return Error::None;
}

Error QuicStreams::stop_sending(uint64_t id, uint64_t error_code) {
  QuicStream* stream = find(id);
  if (stream == nullptr || !stream->has_receive) return Error::StreamStateError;
  if (!stream->stop_sending_requested) {
    stream->stop_sending_requested = true;
    stream->stop_sending_error_code = error_code;
  }
  return Error::None;
}

std::span<const uint8_t> QuicStreams::readable(uint64_t id) {
  QuicStream* stream = find(id);
  if (stream == nullptr || !stream->has_receive || stream->receive.reset_received) return {};
  return stream->receive.data.readable();
}

void QuicStreams::read(uint64_t id, size_t count) {
  QuicStream* stream = find(id);
  if (stream == nullptr || !stream->has_receive || count == 0) return;
  StreamReceiveSide& receive = stream->receive;
  receive.data.consume(std::min(count, receive.data.readable().size()));
}

void QuicStreams::release_credit(uint64_t id, uint64_t count) {
  QuicStream* stream = find(id);
  if (stream == nullptr || !stream->has_receive || count == 0) return;
  StreamReceiveSide& receive = stream->receive;
  // A reset already counted every byte up to the final size as consumed.
  const uint64_t held = receive.data.read_offset() > receive.consumed ? receive.data.read_offset() - receive.consumed : 0;
  count = std::min(count, held);
  if (count == 0) return;
  receive.consumed += count;
  bytes_consumed_ += count;
  if (local_limit_ - bytes_consumed_ < local_window_ / 2) max_data_due_ = true;
  // No more credit for a stream whose end is known: the peer cannot use it.
  if (!receive.final_size && receive.limit - receive.consumed < receive.window / 2)
    receive.needs_max_stream_data = true;
  maybe_retire(*stream);
}

void QuicStreams::reset_reported(uint64_t id) {
  QuicStream* stream = find(id);
  if (stream == nullptr || !stream->has_receive || !stream->receive.reset_received) return;
  stream->receive.reset_reported = true;
  maybe_retire(*stream);
}

void QuicStreams::retire_if_finished(uint64_t id) {
  QuicStream* stream = find(id);
  if (stream != nullptr) maybe_retire(*stream);
}

void QuicStreams::maybe_retire(QuicStream& stream) {
  if (stream.has_send && !stream.send.finished()) return;
  if (stream.has_receive && !stream.receive.finished()) return;
  // Record the index in the retired history of its type, so later frames
  // for it are recognised and ignored instead of reopening it.
  uint64_t index = stream_index(stream.id);
  PodArray<ByteRange>& ranges = retired_[type_of(stream.id)].ranges;
  size_t i = 0;
  while (i < ranges.size() && ranges[i].end() < index) ++i;
  bool joins = (i < ranges.size() && (ranges[i].end() == index || ranges[i].offset == index + 1)) ||
               (i + 1 < ranges.size() && ranges[i + 1].offset == index + 1);
  if (!joins && ranges.size() >= kMaxRetiredRanges) {
    close_reason_ = kRetiredHistoryLimitReason;
    return;
  }
  if (!add_byte_range(ranges, index, 1)) return;  // out of memory: the stream simply stays
  if (!is_local(stream.id)) {
    size_t dir = direction(stream.id);
    ++peer_credit_[dir].retired;
    check_peer_credit(dir);
  }
  release_stream_at(lower_bound(stream.id));
}

void QuicStreams::release_stream_at(size_t index) {
  QuicStream* stream = streams_[index].stream;
  if (stream->counted_reset_requested) --reset_requested_count_;
  if (stream->peer_blocked_offset) --peer_blocked_count_;
  streams_.erase(index);
  delete stream;
}

}  // namespace wirl::quic
