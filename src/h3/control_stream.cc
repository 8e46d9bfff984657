// The control streams (RFC 9114 §6.2.1, §7.2): ours, which opens with
// SETTINGS and later carries GOAWAY, and the peer's, whose SETTINGS,
// GOAWAY, MAX_PUSH_ID and CANCEL_PUSH frames are checked and applied here.
#include <algorithm>

#include "common/byte_reader.h"
#include "common/varint.h"
#include "h3/layer.h"

namespace wirl::h3 {

// Safe to call repeatedly: once SETTINGS is written, later calls return at once. An error from
// opening the streams is passed on unchanged, because process_streams treats StreamLimitError as a
// reason to try again later, not as a failure.
Error H3Layer::ensure_settings_sent() {
  if (failure_.failed()) return Error::H3Error;
  if (settings_sent_) return Error::None;
  // Set before the streams are opened, so that when the peer's stream limit refuses them,
  // process_streams still knows to retry.
  settings_wanted_ = true;
  if (Error error = open_local_streams(); error != Error::None) return error;
  static constexpr Setting kLocalSettings[] = {
      {kSettingQpackMaxTableCapacity, kQpackMaxTableCapacity},
      {kSettingQpackBlockedStreams, kQpackMaxBlockedStreams},
      {kSettingMaxFieldSectionSize, kLocalMaxFieldSectionSize},
  };
  // frame_ is scratch space shared with shutdown, so each user clears it before building a frame.
  frame_.clear();
  // The stream type and SETTINGS leave together, in one write.
  if (!frame_.append_byte(static_cast<uint8_t>(kStreamControl)) || !write_settings_frame(frame_, kLocalSettings))
    return Error::OutOfMemory;
  Error error = quic_.streams().write(control_stream_id_, frame_.view(), false);
  if (error == Error::OutOfMemory) return error;
  if (error != Error::None) return Error::H3Error;
  // Set only after the write succeeded; after OutOfMemory the next call builds the frame again on
  // the streams already open.
  settings_sent_ = true;
  return Error::None;
}

// Queues a GOAWAY carrying id, sending SETTINGS first if that has not happened yet. An id refused
// here returns an error without closing the connection, unlike the checks on the peer's frames,
// which go through fail.
Error H3Layer::shutdown(uint64_t id) {
  if (failure_.failed()) return Error::H3Error;
  // RFC 9114 §5.2: a server's GOAWAY names a client request stream, a
  // client's a push id; the id may only decrease from one GOAWAY to the next.
  if (id > kVarintMax) return Error::H3Error;
  // Client-initiated bidirectional streams have ids 0, 4, 8 and so on, so a server may pass 8 but
  // not 6.
  if (role_ == quic::Role::Server && id % 4 != 0) return Error::H3Error;
  // Repeating the same id is allowed: after 8, both 8 and 4 pass and 12 is refused.
  if (goaway_sent_ && id > *goaway_sent_) return Error::H3Error;
  // Has to run before frame_ is filled below, since it may use the same buffer for SETTINGS.
  Error error = ensure_settings_sent();
  if (error == Error::OutOfMemory) return error;
  if (error != Error::None) return Error::H3Error;
  frame_.clear();
  if (!write_varint_frame(frame_, kFrameGoaway, id)) return Error::OutOfMemory;
  error = quic_.streams().write(control_stream_id_, frame_.view(), false);
  if (error == Error::OutOfMemory) return error;
  if (error != Error::None) return Error::H3Error;
  // Recorded only once written, so a failed attempt does not restrict the id of the next one.
  goaway_sent_ = id;
  return Error::None;
}

// Handles as many frames as have arrived. An incomplete header or known frame stays unconsumed and
// is parsed again from its first byte on the next call; only the skipping of an unknown frame is
// carried over, in skip_remaining.
Error H3Layer::process_control_stream(UniStream& stream, bool ended) {
  const uint64_t id = stream.id;
  for (;;) {
    // Fetched anew on each pass, because consume changes what is readable.
    std::span<const uint8_t> bytes = readable(id);
    if (stream.skip_remaining > 0) {
      // An unknown frame may be larger than what has arrived: with 1000 bytes to skip and 300
      // readable, 300 are consumed and 700 remain for later calls.
      const size_t skipped = static_cast<size_t>(std::min<uint64_t>(stream.skip_remaining, bytes.size()));
      if (skipped == 0) break;
      quic_.streams().consume(id, skipped);
      stream.skip_remaining -= skipped;
      continue;
    }
    std::optional<FrameHeader> header = parse_frame_header(bytes);
    if (!header) break;
    const uint64_t type = header->type;
    // RFC 9114 §6.2.1: SETTINGS is the first frame, whatever follows.
    if (!settings_received_ && type != kFrameSettings)
      return fail(kH3MissingSettings, "control stream did not begin with SETTINGS");
    if (type == kFrameData || type == kFrameHeaders || type == kFramePushPromise)
      return fail(kH3FrameUnexpected, "frame not allowed on the control stream");
    if (is_http2_only_frame(type)) return fail(kH3FrameUnexpected, "HTTP/2-only frame type");
    const bool known = type == kFrameSettings || type == kFrameGoaway || type == kFrameMaxPushId ||
                       type == kFrameCancelPush;
    if (!known) {
      // Unknown and reserved types are skipped whole (RFC 9114 §9).
      quic_.streams().consume(id, header->header_size);
      stream.skip_remaining = header->length;
      continue;
    }
    // Checked before waiting for the payload, since a known frame must be buffered whole before it
    // is handled. Unknown frames need no such limit because they are dropped as they arrive.
    if (header->length > kMaxControlFramePayload) return fail(kH3ExcessiveLoad, "HTTP/3 control frame too large");
    const size_t total = header->header_size + static_cast<size_t>(header->length);
    // With a 2-byte header and a length of 10, nothing happens until 12 bytes are readable.
    if (bytes.size() < total) break;
    // The payload is a view into the received bytes, so they are consumed only after the handler
    // returns. After OutOfMemory the frame is still there and is handled again, which the handlers
    // must tolerate.
    if (Error error = on_control_frame(type, bytes.subspan(header->header_size, header->length));
        error != Error::None)
      return error;
    quic_.streams().consume(id, total);
  }
  if (!ended) return Error::None;
  // RFC 9114 §6.2.1: the control stream lives as long as the connection.
  if (!readable(id).empty() || stream.skip_remaining > 0)
    return fail(kH3FrameError, "control stream ended with a truncated HTTP/3 frame");
  return fail(kH3ClosedCriticalStream, "critical unidirectional stream was closed");
}

// Receives one complete payload. The default case is not reached from process_control_stream,
// which passes on only the four known types.
Error H3Layer::on_control_frame(uint64_t type, std::span<const uint8_t> payload) {
  uint64_t value = 0;
  switch (type) {
    case kFrameSettings: return on_settings(payload);
    case kFrameCancelPush:
      switch (read_varint_payload(payload, value)) {
        case VarintPayload::Malformed: return fail(kH3FrameError, "malformed CANCEL_PUSH");
        case VarintPayload::TrailingBytes: return fail(kH3FrameError, "CANCEL_PUSH has trailing bytes");
        case VarintPayload::Valid: break;
      }
      // No push is ever promised: push stays disabled (no MAX_PUSH_ID is sent).
      return fail(kH3IdError, "CANCEL_PUSH for an unpromised push");
    case kFrameGoaway:
      switch (read_varint_payload(payload, value)) {
        case VarintPayload::Malformed: return fail(kH3FrameError, "malformed GOAWAY");
        case VarintPayload::TrailingBytes: return fail(kH3FrameError, "GOAWAY has trailing bytes");
        case VarintPayload::Valid: break;
      }
      // RFC 9114 §5.2: a server's GOAWAY names a client-initiated
      // bidirectional stream, and successive GOAWAYs never raise the id.
      if (role_ == quic::Role::Client && value % 4 != 0)
        return fail(kH3IdError, "server GOAWAY id is not a client request stream");
      if (goaway_received_ && value > *goaway_received_) return fail(kH3IdError, "GOAWAY id increased");
      // Stored before the event is queued. If queuing runs out of memory, the repeated frame
      // carries an equal id and still passes the check above.
      goaway_received_ = value;
      return events_.push_goaway(value) ? Error::None : Error::OutOfMemory;
    case kFrameMaxPushId:
      switch (read_varint_payload(payload, value)) {
        case VarintPayload::Malformed: return fail(kH3FrameError, "malformed MAX_PUSH_ID");
        case VarintPayload::TrailingBytes: return fail(kH3FrameError, "MAX_PUSH_ID has trailing bytes");
        case VarintPayload::Valid: break;
      }
      if (role_ == quic::Role::Client) return fail(kH3FrameUnexpected, "server sent MAX_PUSH_ID");
      // An equal value is accepted; only a smaller one is an error.
      if (max_push_id_received_ && value < *max_push_id_received_) return fail(kH3IdError, "MAX_PUSH_ID decreased");
      max_push_id_received_ = value;
      return Error::None;
    default: return Error::None;
  }
}

Error H3Layer::on_settings(std::span<const uint8_t> payload) {
  if (settings_received_) return fail(kH3FrameUnexpected, "second SETTINGS");
  Setting pairs[kMaxSettingsPairs];
  size_t count = 0;
  // Collected locally and applied after the whole payload has passed, so a bad pair leaves
  // peer_settings_ untouched. Settings the peer omits keep their PeerSettings defaults, and an
  // empty payload is valid.
  PeerSettings settings;
  ByteReader reader(payload);
  while (!reader.empty()) {
    Setting pair{};
    // The count is tested first, which keeps the write to pairs in bounds. An identifier without a
    // complete value also fails here.
    if (count == kMaxSettingsPairs || !reader.read_varint(pair.id) || !reader.read_varint(pair.value))
      return fail(kH3SettingsError, "malformed SETTINGS");
    // RFC 9114 §7.2.4: an identifier appears once; the HTTP/2 settings have
    // no HTTP/3 meaning and are an error.
    if (is_http2_only_setting(pair.id)) return fail(kH3SettingsError, "malformed SETTINGS");
    // Compares with every earlier pair, unknown identifiers included; kMaxSettingsPairs bounds the
    // cost.
    for (size_t i = 0; i < count; ++i)
      if (pairs[i].id == pair.id) return fail(kH3SettingsError, "malformed SETTINGS");
    pairs[count++] = pair;
    if (pair.id == kSettingQpackMaxTableCapacity) settings.qpack_max_table_capacity = pair.value;
    if (pair.id == kSettingMaxFieldSectionSize) settings.max_field_section_size = pair.value;
    if (pair.id == kSettingQpackBlockedStreams) settings.qpack_blocked_streams = pair.value;
  }
  // Comes before any state changes: if it runs out of memory, settings_received_ is still false
  // and the same frame can be processed again without counting as a second SETTINGS. The queue
  // copies the pairs, so the local array may go away.
  if (!events_.push_settings({pairs, count})) return Error::OutOfMemory;
  peer_settings_ = settings;
  settings_received_ = true;
  encoder_.set_peer_settings(settings.qpack_max_table_capacity, settings.qpack_blocked_streams,
                             settings.max_field_section_size);
  return Error::None;
}

}  // namespace wirl::h3
