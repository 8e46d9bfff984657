// The HTTP/2 event pump: input buffering, the parse-on-demand loop, delivery
// of one event at a time with the frames that delivery owes the peer
// (SETTINGS and PING acknowledgements, WINDOW_UPDATE credit, released body
// bytes), and the sticky failure with its single GOAWAY. H2Connection itself
// only forwards to H2ConnectionState.
#include "h2/connection.h"

#include <new>

#include "h2/connection_state.h"
#include "h2/frame_writer.h"

namespace wirl::h2 {

namespace {

// The GOAWAY code each connection-failing error kind is reported with
// (RFC 9113 §7). A failure caused by our own limits is ENHANCE_YOUR_CALM.
uint32_t goaway_code_for(Error kind) {
  switch (kind) {
    case Error::FrameSizeError: return error_codes::kFrameSizeError;
    case Error::CompressionError: return error_codes::kCompressionError;
    case Error::FlowControlError: return error_codes::kFlowControlError;
    case Error::EnhanceYourCalm:
    case Error::MessageTooLong: return error_codes::kEnhanceYourCalm;
    default: return error_codes::kProtocolError;
  }
}

// The kinds a failed connection reports. The frame codec speaks of protocol
// violations; an allocation failure while taking in the peer's data counts
// as the peer having sent more than we are prepared to hold.
Error failure_kind(Error error) {
  switch (error) {
    case Error::FrameSizeError:
    case Error::CompressionError:
    case Error::FlowControlError:
    case Error::EnhanceYourCalm:
    case Error::MessageTooLong:
      return error;
    case Error::OutOfMemory:
      return Error::MessageTooLong;
    default:
      return Error::ProtocolError;
  }
}

// The local SETTINGS (RFC 9113 §6.5.2). INITIAL_WINDOW_SIZE is left at its
// default, so it is not sent.
constexpr SettingsEntry kLocalSettings[] = {
    {setting_ids::kMaxConcurrentStreams, H2Limits::kMaxConcurrentStreams},
    {setting_ids::kMaxHeaderListSize, H2Limits::kMaxHeaderListSize},
    {setting_ids::kHeaderTableSize, H2Limits::kHeaderTableSize},
    {setting_ids::kMaxFrameSize, H2Limits::kMaxFrameSize},
};
// A client also turns server push off: this engine treats PUSH_PROMISE as a
// connection error, which is only legitimate once ENABLE_PUSH = 0 has been
// advertised (RFC 9113 §6.5.2, §8.4).
constexpr SettingsEntry kLocalClientSettings[] = {
    kLocalSettings[0], kLocalSettings[1], kLocalSettings[2], kLocalSettings[3],
    {setting_ids::kEnablePush, 0},
};

// Input is compacted once this much has been parsed and the parsed part is
// at least half the buffer, so each byte is moved a bounded number of times.
constexpr size_t kCompactionThreshold = 65536;

}  // namespace

H2ConnectionState::H2ConnectionState(bool is_client)
    : is_client(is_client),
      parser(!is_client, H2Limits::kMaxFrameSize),
      hpack(H2Limits::kMaxHeaderListSize),
      next_stream_id(is_client ? 1 : 2) {}

Error H2ConnectionState::write_preface_and_settings_once() {
  if (preface_written) return Error::None;
  const size_t mark = output.size();
  Error error = is_client ? write_client_preface(output) : Error::None;
  if (error == Error::None) {
    error = is_client ? write_settings(output, kLocalClientSettings) : write_settings(output, kLocalSettings);
  }
  if (error != Error::None) {
    output.truncate(mark);
    return error;
  }
  preface_written = true;
  return Error::None;
}

Error H2ConnectionState::fail(Error error) {
  const Error kind = failure_kind(error);
  failure = kind;
  // Best effort: if even the GOAWAY cannot be written, the caller still
  // learns of the failure from the returned error.
  if (write_preface_and_settings_once() == Error::None)
    (void)write_goaway(output, highest_peer_stream_id, goaway_code_for(kind));
  return kind;
}

Error H2ConnectionState::queue_event(const H2Event& event) {
  // Parsing stops as soon as one event is queued and no frame yields more
  // than two, so the ring cannot be full here.
  return events.push(event) ? Error::None : Error::EventQueueFull;
}

Error H2ConnectionState::receive(std::span<const uint8_t> data) {
  if (failure != Error::None) return failure;
  if (data.empty()) {
    eof = true;
    return Error::None;
  }
  const size_t unparsed = input.size() - consumed;
  if (data.size() > H2Limits::kMaxBufferedInput - unparsed) return fail(Error::MessageTooLong);
  // Everything parsed and nothing queued refers into the input any more (an
  // event that does is always handed out by the call that parsed it), so the
  // buffer can start over without moving anything.
  if (unparsed == 0) {
    input.clear();
    consumed = 0;
  }
  return input.append(data) ? Error::None : Error::OutOfMemory;
}

Error H2ConnectionState::next_event(H2Event& event) {
  event = H2Event{};
  if (failure != Error::None) return failure;

  H2Event queued;
  if (events.empty()) {
    if (consumed >= kCompactionThreshold && input.size() <= 2 * consumed) {
      input.erase_front(consumed);
      consumed = 0;
    }
    // Closed streams normally leave at the next flush pass; a peer that never
    // sends SETTINGS or WINDOW_UPDATE would otherwise let them pile up.
    if (streams.closed_count() > H2Limits::kMaxConcurrentStreams) remove_drained_closed_streams();
    if (Error error = parse_until_event(); error != Error::None) return fail(error);
  }
  (void)events.pop(queued);  // stays NeedData when nothing was queued

  // Delivery: the frames this event owes the peer are written now, when the
  // caller takes it, never earlier.
  const bool preface_was_written = preface_written;
  Error error = write_preface_and_settings_once();
  if (error == Error::None && queued.kind == H2EventKind::Settings) error = write_settings_ack(output);
  if (error == Error::None && queued.kind == H2EventKind::Ping && !queued.ack)
    error = write_ping_ack(output, std::span<const uint8_t, 8>(queued.data.data, 8));
  if (error == Error::None) error = write_window_updates();
  // New credit, or a new initial window, may release parked body bytes.
  if (error == Error::None &&
      (queued.kind == H2EventKind::Settings || queued.kind == H2EventKind::WindowUpdate))
    error = flush_all();

  if (error != Error::None) {
    // Nothing sensible can follow a half-written delivery: drop what is
    // pending, tell the peer we gave up, and stay failed.
    output.clear();
    failure = Error::MessageTooLong;
    preface_written = preface_was_written;  // rewritten below only if it was new
    if (write_preface_and_settings_once() == Error::None)
      (void)write_goaway(output, highest_peer_stream_id, error_codes::kEnhanceYourCalm);
    return error;
  }
  event = queued;
  return Error::None;
}

// --- H2Connection: the public face ---

H2Connection::H2Connection(bool is_client) : state_(new (std::nothrow) H2ConnectionState(is_client)) {}
H2Connection::~H2Connection() = default;

Error H2Connection::receive(std::span<const uint8_t> data) { return state_->receive(data); }
void H2Connection::receive_eof() { state_->eof = true; }
Error H2Connection::next_event(H2Event& event) { return state_->next_event(event); }
bool H2Connection::failed() const { return state_->failure != Error::None; }
Error H2Connection::initiate_connection() { return state_->write_preface_and_settings_once(); }

Error H2Connection::close(uint32_t error_code, std::optional<uint32_t> last_stream_id) {
  if (Error error = state_->write_preface_and_settings_once(); error != Error::None) return error;
  return write_goaway(state_->output, last_stream_id.value_or(state_->highest_peer_stream_id), error_code);
}

ByteBuffer& H2Connection::output() { return state_->output; }

Result<uint32_t> H2Connection::open_request(Slice method, Slice target, const Field* headers, size_t count) {
  return state_->open_request(method, target, headers, count);
}
Error H2Connection::send_head(uint32_t stream_id, int status, const Field* headers, size_t count, bool end_stream) {
  return state_->send_head(stream_id, status, headers, count, end_stream);
}
Error H2Connection::queue_data(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream) {
  return state_->queue_data(stream_id, data, end_stream);
}
Error H2Connection::reset_stream(uint32_t stream_id, uint32_t error_code) {
  return state_->reset_stream(stream_id, error_code);
}

std::optional<int64_t> H2Connection::stream_send_window(uint32_t stream_id) const {
  const H2StreamState* stream = state_->streams.find(stream_id);
  if (stream == nullptr) return std::nullopt;
  return stream->send_window;
}
std::optional<uint64_t> H2Connection::stream_pending_bytes(uint32_t stream_id) const {
  const H2StreamState* stream = state_->streams.find(stream_id);
  if (stream == nullptr) return std::nullopt;
  return stream->parked.size();
}
int64_t H2Connection::send_window() const { return state_->conn_send_window; }
bool H2Connection::has_pending_send() const {
  bool pending = false;
  static_cast<const StreamTable&>(state_->streams).for_each([&](const H2StreamState& stream) {
    pending = pending || !stream.parked.empty() || stream.fin_parked;
  });
  return pending;
}

Error H2Connection::initiate_upgrade(Slice method, Slice target, const Field* headers, size_t count,
                                     std::span<const uint8_t> settings_payload) {
  return state_->initiate_upgrade(method, target, headers, count, settings_payload);
}

}  // namespace wirl::h2
