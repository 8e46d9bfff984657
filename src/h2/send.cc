// The send operations that write heads and resets: a client's request head,
// response and informational heads, and RST_STREAM. Every head is checked
// before anything is encoded, so a refused head leaves no trace on the wire.
#include <algorithm>

#include "common/ascii.h"
#include "h2/connection_state.h"
#include "h2/frame_writer.h"
#include "h2/send_fields.h"

namespace wirl::h2 {

namespace {

Slice slice_of(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

bool is_valid_stream_id(uint32_t stream_id) { return stream_id != 0 && stream_id <= kStreamIdMask; }

}  // namespace

H2StreamState* H2ConnectionState::stream_for_send(uint32_t stream_id, Error& error) {
  error = Error::None;
  if (H2StreamState* stream = streams.find(stream_id)) return stream;
  // An id at or below one already used belongs to a stream that has ended;
  // ids above are new streams (RFC 9113 §5.1.1).
  if (!is_idle(stream_id)) return nullptr;
  H2StreamState* stream = create_stream(stream_id, false);
  if (stream == nullptr) {
    error = Error::OutOfMemory;
    return nullptr;
  }
  highest_local_stream_id = stream_id;
  return stream;
}

Result<uint32_t> H2ConnectionState::open_request(Slice method, Slice target, const Field* headers, size_t count) {
  if (Error error = write_preface_and_settings_once(); error != Error::None) return error;
  // The authority travels as :authority; a host field naming a different one
  // would leave the request ambiguous (RFC 9113 §8.3.1).
  Slice authority;
  if (Error error = split_authority(headers, count, send_fields, authority); error != Error::None) return error;
  if (!is_client || next_stream_id > kStreamIdMask) return Error::LocalProtocol;
  if (!is_sendable_pseudo_value(method) || !is_sendable_pseudo_value(target) || !is_sendable_pseudo_value(authority))
    return Error::InvalidField;
  if (Error error = check_send_fields(send_fields.data(), send_fields.size(), send_field_refs); error != Error::None)
    return error;

  Field pseudo[4];
  size_t pseudo_count = 0;
  pseudo[pseudo_count++] = {slice_of(":method"), method};
  pseudo[pseudo_count++] = {slice_of(":scheme"), slice_of("https")};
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
  const uint32_t stream_id = next_stream_id;
  if (Error error = write_header_block(output, stream_id, encoded_block.view(), false); error != Error::None)
    return error;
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
  if (Error error = write_preface_and_settings_once(); error != Error::None) return error;
  if (status < 100 || status > 599 || !is_valid_stream_id(stream_id)) return Error::LocalProtocol;
  if (Error error = check_send_fields(headers, count, send_field_refs); error != Error::None) return error;
  // One final head per message, and nothing after our END_STREAM: a second
  // HEADERS would be trailers, which this engine does not send, or a frame on
  // a half-closed stream (RFC 9113 §5.1, §8.1).
  const H2StreamState* live = streams.find(stream_id);
  if (live != nullptr && (live->final_head_sent || live->locally_ended())) return Error::HeadAlreadySent;
  // A stream that is neither live nor idle has ended (or was reset): HEADERS
  // on it would be a frame on a closed stream (RFC 9113 §5.1).
  if (live == nullptr && !is_idle(stream_id)) return Error::LocalProtocol;

  const uint8_t digits[3] = {static_cast<uint8_t>('0' + status / 100), static_cast<uint8_t>('0' + status / 10 % 10),
                             static_cast<uint8_t>('0' + status % 10)};
  const Field pseudo[1] = {{slice_of(":status"), Slice{digits, 3}}};
  if (Error error = encode_head(encoded_block, pseudo, 1, headers, count); error != Error::None) return error;
  if (streams.find(stream_id) == nullptr && is_idle(stream_id) && !streams.reserve_one()) return Error::OutOfMemory;
  if (Error error = write_header_block(output, stream_id, encoded_block.view(), end_stream); error != Error::None)
    return error;

  Error error = Error::None;
  H2StreamState* stream = stream_for_send(stream_id, error);  // cannot fail: room was reserved
  if (stream != nullptr && status >= 200) stream->final_head_sent = true;
  if (stream == nullptr || !end_stream) return error;
  streams.apply(*stream, StreamEvent::EndStreamSent);
  if (stream->state == StreamState::Closed && stream->parked.empty() && !stream->fin_parked)
    streams.remove(stream_id);
  return Error::None;
}

Error H2ConnectionState::reset_stream(uint32_t stream_id, uint32_t error_code) {
  if (!is_valid_stream_id(stream_id)) return Error::LocalProtocol;
  if (Error error = write_preface_and_settings_once(); error != Error::None) return error;
  if (Error error = write_rst_stream(output, stream_id, error_code); error != Error::None) return error;
  streams.remove(stream_id);
  return Error::None;
}

}  // namespace wirl::h2
