// The send operations that write heads and resets: a client's request head,
// response and informational heads, trailers, RST_STREAM, and the HPACK
// table size updates every head block may have to start with. Every head is
// checked before anything is encoded, so a refused head leaves no trace on
// the wire.
#include <algorithm>

#include "common/ascii.h"
#include "common/field_rules.h"
#include "h2/connection_state.h"
#include "h2/frame_writer.h"
#include "h2/hpack/encoder.h"
#include "h2/send_fields.h"

namespace wirl::h2 {

namespace {

Slice slice_of(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

bool is_valid_stream_id(uint32_t stream_id) { return stream_id != 0 && stream_id <= kStreamIdMask; }

}  // namespace

namespace {

// RFC 3986 §3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(Slice scheme) {
  if (scheme.empty()) return false;
  for (size_t i = 0; i < scheme.size; ++i) {
    const uint8_t c = scheme.data[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !(ascii::is_digit(c) || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

// Takes a ":scheme" field (exact, lower-case name) out of `fields`. Repeats
// must agree. False on a malformed or conflicting scheme.
bool take_scheme(PodArray<Field>& fields, Slice& scheme, bool& found) {
  size_t kept = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field field = fields[i];
    if (field.name.view() != ":scheme") {
      fields[kept++] = field;
      continue;
    }
    if (!is_scheme(field.value) || (found && scheme.view() != field.value.view())) return false;
    scheme = field.value;
    found = true;
  }
  fields.truncate(kept);
  return true;
}

}  // namespace

Result<uint32_t> H2ConnectionState::open_request(Slice method, Slice target, const Field* headers, size_t count) {
  // The authority travels as :authority; a host field naming a different one
  // would leave the request ambiguous (RFC 9113 §8.3.1).
  Slice authority;
  if (Error error = split_authority(headers, count, send_fields, authority); error != Error::None) return error;
  if (!is_client || next_stream_id > kStreamIdMask) return Error::LocalProtocol;
  // :method is a token and :path is never empty for these requests (RFC
  // 9113 §8.3.1), as a request line needs both over HTTP/1.1.
  if (!ascii::is_token(method.data, method.size) || target.empty()) return Error::InvalidRequestTarget;
  // The transport is the caller's business: "https" unless the caller says
  // otherwise, for example "http" over cleartext (RFC 9113 §8.3.1).
  Slice scheme = slice_of("https");
  bool scheme_given = false;
  if (!take_scheme(send_fields, scheme, scheme_given)) return Error::InvalidField;
  if (!is_sendable_pseudo_value(target) || !is_sendable_pseudo_value(authority)) return Error::InvalidField;
  if (Error error = check_send_fields(send_fields.data(), send_fields.size(), send_field_refs); error != Error::None)
    return error;
  // RFC 9113 §5.1.2: never more streams open than the peer allows; the
  // caller waits for one to end.
  if (peer_settings.max_concurrent_streams && streams.active_count() >= *peer_settings.max_concurrent_streams)
    return Error::PeerStreamLimit;

  Field pseudo[4];
  size_t pseudo_count = 0;
  pseudo[pseudo_count++] = {slice_of(":method"), method};
  pseudo[pseudo_count++] = {slice_of(":scheme"), scheme};
  // An empty authority is not an authority (RFC 9110 §4.2.1 forbids an
  // empty host), so the field is left out rather than sent empty.
  if (!authority.empty()) pseudo[pseudo_count++] = {slice_of(":authority"), authority};
  pseudo[pseudo_count++] = {slice_of(":path"), target};
  if (Error error = encode_head(encoded_block, pseudo, pseudo_count, send_fields.data(), send_fields.size());
      error != Error::None)
    return error;
  // Make room for the record first, so that once the head is on the wire
  // nothing can fail.
  if (!streams.reserve_one()) return Error::OutOfMemory;
  if (Error error = write_preface_and_settings_once(); error != Error::None) return error;
  const uint32_t stream_id = next_stream_id;
  if (Error error = write_head_block(stream_id, encoded_block.view(), false); error != Error::None) return error;
  next_stream_id += 2;

  H2StreamState* stream = streams.find(stream_id);
  if (stream == nullptr) stream = create_stream(stream_id, false);
  highest_local_stream_id = std::max(highest_local_stream_id, stream_id);
  // A response to HEAD has no content, whatever its content-length says
  // (RFC 9110 §9.3.2).
  if (ascii::equals_lower(method.data, method.size, "head")) stream->no_body = true;
  stream->final_head_sent = true;
  return stream_id;
}

Error H2ConnectionState::send_head(uint32_t stream_id, int status, const Field* headers, size_t count,
                                   bool end_stream) {
  if (status < 100 || status > 599 || !is_valid_stream_id(stream_id)) return Error::LocalProtocol;
  if (Error error = check_send_fields(headers, count, send_field_refs); error != Error::None) return error;
  H2StreamState* live = streams.find(stream_id);
  // A response answers a request the peer opened; a send never opens a
  // stream (RFC 9113 §5.1.1: a client's streams are odd and opened by its
  // requests, and a server could open one only by push, which is not
  // offered). So the stream must be live: on an idle one HEADERS would open
  // a stream the peer never asked for, on a closed one it is a frame after
  // the end (RFC 9113 §5.1).
  if (is_client || live == nullptr) return Error::LocalProtocol;
  // One final head per message, and nothing after our END_STREAM: a second
  // HEADERS would be trailers, which go through end_message (RFC 9113 §8.1).
  if (live->final_head_sent || live->locally_ended()) return Error::HeadAlreadySent;

  const uint8_t digits[3] = {static_cast<uint8_t>('0' + status / 100), static_cast<uint8_t>('0' + status / 10 % 10),
                             static_cast<uint8_t>('0' + status % 10)};
  const Field pseudo[1] = {{slice_of(":status"), Slice{digits, 3}}};
  if (Error error = encode_head(encoded_block, pseudo, 1, headers, count); error != Error::None) return error;
  if (Error error = write_preface_and_settings_once(); error != Error::None) return error;
  if (Error error = write_head_block(stream_id, encoded_block.view(), end_stream); error != Error::None)
    return error;

  H2StreamState* stream = streams.find(stream_id);
  if (status >= 200) stream->final_head_sent = true;
  if (!end_stream) return Error::None;
  streams.apply(*stream, StreamEvent::EndStreamSent);
  if (stream->state == StreamState::Closed && stream->parked.empty() && !stream->fin_parked)
    streams.remove(stream_id);
  return Error::None;
}

Error H2ConnectionState::end_message(uint32_t stream_id, const Field* trailers, size_t count) {
  if (count == 0) {
    bool taken = false;
    return queue_data(stream_id, {}, true, 0, taken);
  }
  H2StreamState* stream = streams.find(stream_id);
  if (stream == nullptr) return is_idle(stream_id) ? Error::NoBodyAllowed : Error::LocalProtocol;
  if (stream->locally_ended()) return Error::MessageAlreadyEnded;
  if (!stream->final_head_sent) return Error::NoBodyAllowed;
  // The rules a received trailer section is held to (RFC 9113 §8.1, RFC
  // 9110 §6.5.1), checked before anything is written.
  for (size_t i = 0; i < count; ++i) {
    const Slice name = trailers[i].name;
    if ((name.size > 0 && name.data[0] == ':') || is_forbidden_trailer(name.data, name.size))
      return Error::InvalidTrailer;
  }
  if (Error error = check_send_fields(trailers, count, send_field_refs); error != Error::None) return error;
  if (Error error = encode_head(stream->trailer_block, nullptr, 0, trailers, count); error != Error::None)
    return error;
  stream->has_trailers = true;
  stream->fin_parked = true;
  if (Error error = write_preface_and_settings_once(); error != Error::None) return error;
  if (Error error = flush_stream(*stream); error != Error::None) return error;
  return remove_if_drained(stream_id, *stream);
}

Error H2ConnectionState::reset_stream(uint32_t stream_id, uint32_t error_code) {
  if (!is_valid_stream_id(stream_id)) return Error::LocalProtocol;
  if (Error error = write_preface_and_settings_once(); error != Error::None) return error;
  if (Error error = write_rst_stream(output.owned(), stream_id, error_code); error != Error::None) return error;
  forget_stream(stream_id);
  return Error::None;
}

void H2ConnectionState::on_peer_settings_acknowledged() {
  // Our encoder never indexes, so any table size will do; it follows the
  // peer's limit downwards (and back up to our default), and the next
  // header block tells the peer's decoder (RFC 7541 §4.2).
  const uint32_t size = std::min(peer_settings.header_table_size, H2Limits::kHeaderTableSize);
  if (size == encoder_table_size && !table_size_update_due) return;
  if (!table_size_update_due) smallest_table_size = encoder_table_size;
  smallest_table_size = std::min(smallest_table_size, size);
  encoder_table_size = size;
  table_size_update_due = true;
}

Error H2ConnectionState::write_head_block(uint32_t stream_id, std::span<const uint8_t> block, bool end_stream) {
  if (!table_size_update_due)
    return write_header_block(output.owned(), stream_id, block, end_stream);
  // RFC 7541 §4.2: the smallest size since the last block, then the final
  // one when it differs, at the very start of the block.
  framed_block.clear();
  Error error = Error::None;
  if (smallest_table_size < encoder_table_size) error = hpack_encode_size_update(framed_block, smallest_table_size);
  if (error == Error::None) error = hpack_encode_size_update(framed_block, encoder_table_size);
  if (error == Error::None && !framed_block.append(block)) error = Error::OutOfMemory;
  if (error == Error::None) error = write_header_block(output.owned(), stream_id, framed_block.view(), end_stream);
  if (error == Error::None) table_size_update_due = false;
  return error;
}

}  // namespace wirl::h2
