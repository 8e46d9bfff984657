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

H2ConnectionState::H2ConnectionState(bool is_client, H2Options options)
    : is_client(is_client),
      manual_flow_control(options.manual_flow_control),
      parser(!is_client, H2Limits::kMaxFrameSize),
      hpack(H2Limits::kMaxHeaderListSize),
      next_stream_id(is_client ? 1 : 2) {}

Error H2ConnectionState::write_preface_and_settings_once() {
  if (preface_written) return Error::None;
  ByteBuffer& out = output.owned();
  const size_t mark = out.size();
  Error error = is_client ? write_client_preface(out) : Error::None;
  if (error == Error::None) {
    error = is_client ? write_settings(out, kLocalClientSettings) : write_settings(out, kLocalSettings);
  }
  if (error != Error::None) {
    out.truncate(mark);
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
    (void)write_goaway(output.owned(), goaway_last_stream_id(), goaway_code_for(kind));
  return kind;
}

Error H2ConnectionState::queue_event(const H2Event& event) {
  // Parsing stops as soon as one event is queued and no frame yields more
  // than two (DATA then EndOfMessage or RST_STREAM; a head then
  // EndOfMessage), so at most two wait at once. The only event queued
  // outside parsing, an upgrade's Request, comes before any stream exists,
  // when every parsed frame yielded one event that next_event already took.
  // So the ring (kEventQueueCapacity) is never full here: EventQueueFull
  // only guards that reasoning, which is why the HTTP/2 error table has no
  // message for it.
  return events.push(event) ? Error::None : Error::EventQueueFull;
}

Error H2ConnectionState::owe_control_frame() {
  // RFC 9113 §10.5: a peer can make us answer cheaply sent frames with
  // frames of our own; while the caller does not drain them they pile up.
  if (undrained_control_frames >= H2Limits::kMaxUndrainedControlFrames) return Error::EnhanceYourCalm;
  ++undrained_control_frames;
  return Error::None;
}

void H2ConnectionState::drain_output(uint8_t* dest) {
  output.gather(dest);
  undrained_control_frames = 0;
  // Frames that pointed into retired bodies have just been copied out, so
  // their owners may go now; later retirements wait for the next drain.
  released_count = retired_owners.size();
}

Error H2ConnectionState::receive(std::span<const uint8_t> data, bool may_hold) {
  if (failure != Error::None) return failure;
  if (data.empty()) {
    eof = true;
    return Error::None;
  }
  const std::span<const uint8_t> unparsed = unparsed_input();
  if (data.size() > H2Limits::kMaxBufferedInput - unparsed.size()) return fail(Error::MessageTooLong);
  // Everything parsed and nothing queued refers into the input any more (an
  // event that does is always handed out by the call that parsed it), so the
  // input can start over without moving anything.
  if (holding) {
    // The caller's bytes are about to go: keep what is left of them (at most
    // the start of a frame, usually).
    holding = false;
    input.clear();
    consumed = 0;
    if (!input.append(unparsed)) return Error::OutOfMemory;
  } else if (unparsed.empty()) {
    input.clear();
    consumed = 0;
  }
  if (input.empty() && may_hold) {
    held = data.data();
    held_size = data.size();
    holding = true;
    return Error::None;
  }
  return input.append(data) ? Error::None : Error::OutOfMemory;
}

Error H2ConnectionState::write_owed_frames(const H2Event& event) {
  switch (event.kind) {
    case H2EventKind::Settings:
      on_peer_settings_acknowledged();
      return write_settings_ack(output.owned());
    case H2EventKind::Ping:
      return event.ack ? Error::None
                       : write_ping_ack(output.owned(), std::span<const uint8_t, 8>(event.data.data, 8));
    case H2EventKind::RstStream:
      // RFC 9113 §5.4.2: a stream error is answered with RST_STREAM.
      return event.reset_sent ? write_rst_stream(output.owned(), event.stream_id, event.error_code) : Error::None;
    default:
      return Error::None;
  }
}

Error H2ConnectionState::next_event(H2Event& event) {
  event = H2Event{};
  if (failure != Error::None) return failure;

  H2Event queued;
  if (events.empty()) {
    if (!holding && consumed >= kCompactionThreshold && input.size() <= 2 * consumed) {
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
  if (error == Error::None) error = write_owed_frames(queued);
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
      (void)write_goaway(output.owned(), goaway_last_stream_id(), error_codes::kEnhanceYourCalm);
    return error;
  }
  event = queued;
  return Error::None;
}

// --- H2Connection: the public face ---

H2Connection::H2Connection(bool is_client, H2Options options)
    : state_(new (std::nothrow) H2ConnectionState(is_client, options)) {
  // The retired list always has room for every owner held (see
  // retired_owners); start with some.
  if (state_ != nullptr && !state_->retired_owners.reserve(8)) state_.reset();
}
H2Connection::~H2Connection() = default;

Error H2Connection::receive(std::span<const uint8_t> data, bool may_hold) { return state_->receive(data, may_hold); }
void H2Connection::receive_eof() { state_->eof = true; }
// A failed connection never parses again (every later call repeats the
// failure), so it needs none of the bytes it was holding.
bool H2Connection::holds_input() const {
  return state_->failure == Error::None && state_->holding && state_->consumed < state_->held_size;
}
Error H2Connection::next_event(H2Event& event) { return state_->next_event(event); }
bool H2Connection::failed() const { return state_->failure != Error::None; }
Error H2Connection::initiate_connection() { return state_->write_preface_and_settings_once(); }

Error H2Connection::close(uint32_t error_code, std::optional<uint32_t> last_stream_id) {
  if (Error error = state_->write_preface_and_settings_once(); error != Error::None) return error;
  return write_goaway(state_->output.owned(), last_stream_id.value_or(state_->goaway_last_stream_id()), error_code);
}

size_t H2Connection::output_size() const { return state_->output.size(); }
void H2Connection::drain_output(uint8_t* dest) { state_->drain_output(dest); }
std::span<const BodyOwner> H2Connection::released_owners() const {
  return {state_->retired_owners.data(), state_->released_count};
}
void H2Connection::forget_released_owners() {
  // Owners retired since the drain stay for the next one.
  PodArray<BodyOwner>& retired = state_->retired_owners;
  const size_t released = state_->released_count;
  for (size_t i = released; i < retired.size(); ++i) retired[i - released] = retired[i];
  retired.truncate(retired.size() - released);
  state_->released_count = 0;
}
void H2Connection::release_all_owners() {
  state_->streams.for_each([&](H2StreamState& stream) { stream.parked.drop(state_->retired_owners); });
  state_->owners_in_streams = 0;
  state_->released_count = state_->retired_owners.size();
}

Result<uint32_t> H2Connection::open_request(Slice method, Slice target, const Field* headers, size_t count) {
  return state_->open_request(method, target, headers, count);
}
Error H2Connection::send_head(uint32_t stream_id, int status, const Field* headers, size_t count, bool end_stream) {
  return state_->send_head(stream_id, status, headers, count, end_stream);
}
Error H2Connection::queue_data(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream, BodyOwner owner,
                               bool* owner_taken) {
  bool taken = false;
  const Error error = state_->queue_data(stream_id, data, end_stream, owner, taken);
  if (owner_taken != nullptr) *owner_taken = taken;
  return error;
}
Error H2Connection::end_message(uint32_t stream_id, const Field* trailers, size_t count) {
  return state_->end_message(stream_id, trailers, count);
}
Error H2Connection::consume_data(uint32_t stream_id, uint64_t length) {
  return state_->consume_data(stream_id, length);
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
