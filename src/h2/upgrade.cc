// The server side of the cleartext upgrade (RFC 7540 §3.2, kept as an option
// by RFC 9113 §3.1): the HTTP/1.1 request that asked for h2c becomes stream 1,
// half-closed (remote) since the request was complete, and the client's
// HTTP2-Settings payload becomes the peer's settings. The connection preface
// is still expected on the wire afterwards; nothing is written here.
#include <cstring>

#include "h2/connection_state.h"
#include "h2/send_fields.h"

namespace wirl::h2 {

namespace {

Slice slice_of(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Copies one field into the list's own storage, so the caller's bytes need
// not outlive the call.
bool copy_field(HeaderList& list, Slice name, Slice value) {
  const size_t offset = list.byte_size();
  uint8_t* bytes = list.extend_bytes(name.size + value.size);
  if (bytes == nullptr) return false;
  if (name.size > 0) std::memcpy(bytes, name.data, name.size);
  if (value.size > 0) std::memcpy(bytes + name.size, value.data, value.size);
  return list.add_field(offset, name.size, value.size);
}

}  // namespace

Error H2ConnectionState::initiate_upgrade(Slice method, Slice target, const Field* headers, size_t count,
                                          std::span<const uint8_t> settings_payload) {
  // Only a server answers an upgrade; on a client stream 1 is its own.
  if (is_client) return Error::LocalProtocol;
  Slice authority;
  if (Error error = split_authority(headers, count, send_fields, authority); error != Error::None) return error;
  if (peer_streams_opened != 0 || highest_peer_stream_id != 0) return Error::AlreadyStarted;

  // The payload is a SETTINGS frame's payload (RFC 7540 §3.2.1) and gets the
  // same checks. No stream exists yet, so a new initial window only sets the
  // send window stream 1 starts with.
  if (!settings_payload.empty() && !apply_settings_payload(settings_payload, peer_settings).ok())
    return Error::InvalidSettingsPayload;
  // The 101 response acknowledges these settings (RFC 7540 §3.2.1), so a
  // smaller header table already binds our first header block.
  on_peer_settings_acknowledged();

  // Rebuild the request as an HTTP/2 head and hold it to the rules a
  // received one must pass. The scheme is "http": this is cleartext.
  header_list.clear();
  bool copied = copy_field(header_list, slice_of(":method"), method) &&
                copy_field(header_list, slice_of(":path"), target) &&
                copy_field(header_list, slice_of(":scheme"), slice_of("http"));
  if (copied && !authority.empty()) copied = copy_field(header_list, slice_of(":authority"), authority);
  for (size_t i = 0; copied && i < send_fields.size(); ++i)
    copied = copy_field(header_list, send_fields[i].name, send_fields[i].value);
  if (!copied) return Error::OutOfMemory;

  RequestHead head;
  switch (validate_request_head(header_list.view(), event_fields, head)) {
    case FieldCheck::Valid: break;
    case FieldCheck::Malformed: return Error::InvalidUpgradeRequest;
    case FieldCheck::OutOfMemory: return Error::OutOfMemory;
  }
  // The request was complete when the upgrade happened, so stream 1 starts
  // half-closed (remote) and no body can follow on it.
  if (head.has_content_length && head.content_length != 0) return Error::InvalidUpgradeRequest;

  H2StreamState* stream = create_stream(1, true);
  if (stream == nullptr) return Error::OutOfMemory;
  highest_peer_stream_id = 1;
  stream->head_received = true;
  stream->has_content_length = head.has_content_length;
  stream->content_length = head.content_length;
  stream->end_received = true;
  streams.apply(*stream, StreamEvent::EndStreamReceived);
  return queue_request(1, head, true);
}

}  // namespace wirl::h2
