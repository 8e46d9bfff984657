// The send side of request streams (RFC 9114 §4.1): a client's request
// head, a server's interim and final heads, DATA frames bounded by a
// declared content-length, the end of a message with or without trailers,
// and resets. Every head goes through QPACK; the encoder's instructions
// reach the peer on our encoder stream before the HEADERS that need them.
#include <string_view>

#include "common/ascii.h"
#include "common/send_fields.h"
#include "common/varint.h"
#include "h3/layer.h"

namespace wirl::h3 {

namespace {

constexpr uint8_t kMethodName[] = {':', 'm', 'e', 't', 'h', 'o', 'd'};
constexpr uint8_t kSchemeName[] = {':', 's', 'c', 'h', 'e', 'm', 'e'};
constexpr uint8_t kAuthorityName[] = {':', 'a', 'u', 't', 'h', 'o', 'r', 'i', 't', 'y'};
constexpr uint8_t kPathName[] = {':', 'p', 'a', 't', 'h'};
constexpr uint8_t kStatusName[] = {':', 's', 't', 'a', 't', 'u', 's'};
constexpr uint8_t kHttps[] = {'h', 't', 't', 'p', 's'};

// N is taken from the array type, so the length cannot drift from the bytes. The name arrays are
// brace lists with no terminating zero: kMethodName gives exactly 7.
template <size_t N>
constexpr Slice slice_of(const uint8_t (&bytes)[N]) {
  return Slice{bytes, N};
}

bool equals(Slice slice, std::string_view text) { return slice.view() == text; }

bool has_space_or_tab(Slice value) {
  for (size_t i = 0; i < value.size; ++i)
    if (ascii::is_space_or_tab(value.data[i])) return true;
  return false;
}

// The content-length a caller declared, if any. Repeated values agree: the
// field check has made sure of it.
bool declared_length(const Field* fields, size_t count, uint64_t& length) {
  for (size_t i = 0; i < count; ++i)
    if (equals(fields[i].name, "content-length") &&
        ascii::parse_decimal_u64(fields[i].value.data, fields[i].value.size, length))
      return true;
  return false;
}

// The low two bits of a QUIC stream id give its initiator and direction. Zero means
// client-initiated and bidirectional, so requests use 0, 4, 8 and so on.
bool is_request_stream(uint64_t id) { return id % 4 == 0; }

}  // namespace

// Separates running out of memory from a refusal: every other error becomes a plain false, and
// each caller turns that into its own error, LocalProtocol in send_request and H3Error on the
// other paths.
Result<bool> H3Layer::fields_sendable(const Field* fields, size_t count) {
  Error error = check_send_fields(fields, count, field_refs_);
  if (error == Error::OutOfMemory) return error;
  return error == Error::None;
}

// Pseudo-header fields must come before regular ones in a section (RFC 9114 §4.3), so they are
// copied first. The fields hold slices, not bytes: whatever they point at must stay alive until
// encode_and_write has run. The list is shared by all heads and is overwritten by the next one.
Error H3Layer::gather(std::span<const Field> pseudo, const Field* fields, size_t count) {
  send_fields_.clear();
  // Reserving the full size up front is what lets the results of the push_back calls below be
  // ignored.
  if (!send_fields_.reserve(pseudo.size() + count)) return Error::OutOfMemory;
  for (const Field& field : pseudo) (void)send_fields_.push_back(field);
  for (size_t i = 0; i < count; ++i) (void)send_fields_.push_back(fields[i]);
  return Error::None;
}

// Sends one field section as a HEADERS frame, working in buffers that are reused from call to
// call. An H3Error from here may concern this stream alone or the whole connection; failure_ tells
// which, and send_request relies on that.
Error H3Layer::encode_and_write(uint64_t stream_id, std::span<const Field> fields, bool fin) {
  section_.clear();
  encoder_stream_.clear();
  Error error = encoder_.encode_section(stream_id, fields, section_, encoder_stream_);
  if (error != Error::None) return error;
  // The section may refer to table entries that these instructions create, so they are written
  // first. If they cannot be written, the peer's table would no longer follow ours, which ends the
  // connection rather than just this message.
  if (!encoder_stream_.empty()) {
    error = write_local(encoder_stream_id_, encoder_stream_opened_, static_cast<uint8_t>(kStreamQpackEncoder),
                        encoder_stream_.view());
    if (error == Error::OutOfMemory) return error;
    if (error != Error::None) return fail(kH3ClosedCriticalStream, "cannot write the QPACK encoder stream");
  }
  // The frame header carries the payload length, so it can be built only now that the section is
  // encoded.
  frame_.clear();
  if (!write_frame_header(frame_, kFrameHeaders, section_.size()) || !frame_.append(section_.data(), section_.size()))
    return Error::OutOfMemory;
  // The fin goes in the same write as the frame, so a message that ends with its head needs no
  // later call to close the stream.
  error = quic_.streams().write(stream_id, frame_.view(), fin);
  if (error == Error::OutOfMemory) return error;
  return error == Error::None ? Error::None : Error::H3Error;
}

// Checks everything it can before a stream is opened, since an opened id is spent. Bad arguments
// come back as LocalProtocol and leave the connection usable. On success the stream is in HeadSent
// and the caller goes on with send_data and end_message.
Result<uint64_t> H3Layer::send_request(Slice method, Slice target, const Field* headers, size_t count) {
  if (failure_.failed()) return Error::H3Error;
  Slice authority;
  // From here on caller_fields_ stands in for the caller's headers: it is what gets checked,
  // encoded and searched for content-length.
  if (Error error = split_authority(headers, count, caller_fields_, authority); error != Error::None) return error;
  if (role_ != quic::Role::Client) return Error::LocalProtocol;
  const uint64_t id = next_request_id_;
  // Stream ids travel as QUIC varints, which end at 2^62 - 1. Past that no further request can be
  // opened on this connection.
  if (id > kVarintMax) return Error::LocalProtocol;
  // RFC 9114 §5.2: streams at or above the server's GOAWAY id will not be
  // processed.
  if (goaway_received_ && id >= *goaway_received_) return Error::LocalProtocol;
  if (method.empty() || !ascii::is_token(method.data, method.size)) return Error::LocalProtocol;
  const bool connect = equals(method, "CONNECT");
  // The target of CONNECT is a host and port and there is no :path to carry it, so it serves as
  // the authority when the headers gave none. It then passes through the same checks as any other
  // authority.
  if (connect && authority.empty()) authority = target;
  if (authority.empty() || has_space_or_tab(authority) || !is_sendable_pseudo_value(authority))
    return Error::LocalProtocol;
  if (!connect && (target.empty() || !is_sendable_pseudo_value(target))) return Error::LocalProtocol;
  Result<bool> sendable = fields_sendable(caller_fields_.data(), caller_fields_.size());
  if (!sendable.ok()) return sendable.error();
  if (!sendable.value()) return Error::LocalProtocol;

  // A CONNECT request must leave out :scheme and :path (RFC 9114 §4.4), hence two lists, of two
  // and four fields.
  const Field pseudo_connect[] = {{slice_of(kMethodName), method}, {slice_of(kAuthorityName), authority}};
  const Field pseudo[] = {{slice_of(kMethodName), method},
                          {slice_of(kSchemeName), slice_of(kHttps)},
                          {slice_of(kAuthorityName), authority},
                          {slice_of(kPathName), target}};
  if (Error error = connect ? gather(pseudo_connect, caller_fields_.data(), caller_fields_.size())
                            : gather(pseudo, caller_fields_.data(), caller_fields_.size());
      error != Error::None)
    return error;

  if (Error error = ensure_settings_sent(); error != Error::None) return error;
  // Makes room before anything is sent: once HEADERS are on the stream, failing to record the
  // request would leave a live stream this layer knows nothing about.
  if (!requests_.reserve(requests_.size() + 1)) return Error::OutOfMemory;
  Result<uint64_t> opened = quic_.streams().open_stream(true);
  if (!opened.ok()) return opened.error();
  // Stream ids are handed out by QUIC in order; ours follow them.
  next_request_id_ = opened.value() + 4;
  // The fin is never set here; a request without a body is ended by end_message.
  Error error = encode_and_write(opened.value(), {send_fields_.data(), send_fields_.size()}, false);
  // With failure_ clear, H3Error means only this request was refused, so it is reported like any
  // other bad argument. A failed connection keeps H3Error, and OutOfMemory passes through
  // unchanged.
  if (error != Error::None) {
    // The section did not fit the peer's limit: the stream stays unused.
    return error == Error::H3Error && !failure_.failed() ? Error::LocalProtocol : error;
  }
  Result<RequestStream*> added = add_request(opened.value());  // reserved above
  RequestStream& stream = *added.value();
  stream.send_state = SendState::HeadSent;
  // RFC 9110 §9.3.2: the response to HEAD has no body.
  stream.bodyless_receive = equals(method, "HEAD");
  // The declared length is kept so that send_data can refuse excess bytes and end_message can
  // refuse a short body.
  stream.has_send_length = declared_length(caller_fields_.data(), caller_fields_.size(), stream.send_length);
  return opened.value();
}

// Sends the one final head of a response. The stream must still be in SendState::None, so a second
// final head is refused. The stream's record changes only after the write has succeeded.
Error H3Layer::send_response(uint64_t stream_id, int status, const Field* headers, size_t count, bool end_stream) {
  if (failure_.failed() || role_ != quic::Role::Server || !is_request_stream(stream_id)) return Error::H3Error;
  // Interim statuses go through send_informational. The range also guarantees the three digits
  // built below.
  if (status < 200 || status > 599) return Error::H3Error;
  RequestStream* stream = find_request(stream_id);
  if (stream == nullptr || stream->send_state != SendState::None || stream->state == ReceiveState::Reset)
    return Error::H3Error;
  Result<bool> sendable = fields_sendable(headers, count);
  if (!sendable.ok()) return sendable.error();
  if (!sendable.value()) return Error::H3Error;
  uint64_t length = 0;
  const bool has_length = declared_length(headers, count, length);
  // RFC 9110 §8.6: a 204 carries no content-length.
  if (status == 204 && has_length) return Error::H3Error;
  // A bodyless response may still declare the length that a body would have had, for instance a
  // 304 with content-length 500. That is why the flag lifts the length checks here and in
  // end_message.
  const bool bodyless = stream->bodyless_send || status == 204 || status == 304;
  // Ending with the head leaves no room for a declared body.
  if (end_stream && has_length && length != 0 && !bodyless) return Error::H3Error;

  // For 404 this gives 404 / 100 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4. The array lives on the
  // stack and send_fields_ points into it, so encoding must finish before this method returns.
  uint8_t digits[3] = {static_cast<uint8_t>('0' + status / 100), static_cast<uint8_t>('0' + status / 10 % 10),
                       static_cast<uint8_t>('0' + status % 10)};
  const Field pseudo[] = {{slice_of(kStatusName), Slice{digits, 3}}};
  if (Error error = gather(pseudo, headers, count); error != Error::None) return error;
  Error error = ensure_settings_sent();
  if (error != Error::None) return error == Error::OutOfMemory ? error : Error::H3Error;
  if (error = encode_and_write(stream_id, {send_fields_.data(), send_fields_.size()}, end_stream);
      error != Error::None)
    return error;
  stream = find_request(stream_id);
  stream->bodyless_send = bodyless;
  stream->has_send_length = has_length;
  stream->send_length = length;
  stream->send_state = end_stream ? SendState::Ended : SendState::HeadSent;
  // The record may be dropped by this call, so stream is not used after it.
  if (end_stream) forget_request_if_done(stream_id);
  return Error::None;
}

// Sends an interim head. It leaves send_state at None, so several may precede the final response,
// and none can follow it.
Error H3Layer::send_informational(uint64_t stream_id, int status, const Field* headers, size_t count) {
  if (failure_.failed() || role_ != quic::Role::Server || !is_request_stream(stream_id)) return Error::H3Error;
  // HTTP/3 has no 101 Switching Protocols (RFC 9114 §4.5).
  if (status < 100 || status > 199 || status == 101) return Error::H3Error;
  RequestStream* stream = find_request(stream_id);
  if (stream == nullptr || stream->send_state != SendState::None || stream->state == ReceiveState::Reset)
    return Error::H3Error;
  Result<bool> sendable = fields_sendable(headers, count);
  if (!sendable.ok()) return sendable.error();
  if (!sendable.value()) return Error::H3Error;
  uint8_t digits[3] = {static_cast<uint8_t>('0' + status / 100), static_cast<uint8_t>('0' + status / 10 % 10),
                       static_cast<uint8_t>('0' + status % 10)};
  const Field pseudo[] = {{slice_of(kStatusName), Slice{digits, 3}}};
  if (Error error = gather(pseudo, headers, count); error != Error::None) return error;
  Error error = ensure_settings_sent();
  if (error != Error::None) return error == Error::OutOfMemory ? error : Error::H3Error;
  return encode_and_write(stream_id, {send_fields_.data(), send_fields_.size()}, false);
}

// The gate for body and trailers in both roles. Null covers a failed connection, an unknown
// stream, a head not yet sent, and a message already ended or reset.
H3Layer::RequestStream* H3Layer::sendable(uint64_t stream_id) {
  if (failure_.failed()) return nullptr;
  RequestStream* stream = find_request(stream_id);
  return stream != nullptr && stream->send_state == SendState::HeadSent ? stream : nullptr;
}

Error H3Layer::send_data(uint64_t stream_id, std::span<const uint8_t> data) {
  RequestStream* stream = sendable(stream_id);
  if (stream == nullptr) return Error::H3Error;
  // Empty data succeeds without writing a frame, even on a bodyless message.
  if (data.empty()) return Error::None;
  if (stream->bodyless_send) return Error::H3Error;
  // Comparing with what is left avoids a sum that could overflow, and bytes_sent never passes
  // send_length, so the subtraction cannot wrap. With 10 declared and 7 sent, 3 more bytes pass
  // and 4 are refused.
  if (stream->has_send_length && data.size() > stream->send_length - stream->bytes_sent) return Error::H3Error;
  frame_.clear();
  if (!write_frame_header(frame_, kFrameData, data.size())) return Error::OutOfMemory;
  // The frame header and the payload go in as two writes: the payload is
  // copied once, into the stream's send buffer.
  Error error = quic_.streams().write(stream_id, frame_.view(), false);
  if (error == Error::None) error = quic_.streams().write(stream_id, data, false);
  if (error == Error::OutOfMemory) return error;
  if (error != Error::None) return Error::H3Error;
  // Only payload counts towards content-length, not the frame header.
  stream->bytes_sent += data.size();
  return Error::None;
}

Error H3Layer::end_message(uint64_t stream_id, const Field* trailers, size_t count) {
  RequestStream* stream = sendable(stream_id);
  if (stream == nullptr) return Error::H3Error;
  // Excess was already refused by send_data, so a mismatch here means the body is short. The
  // stream stays open and the missing bytes can still be sent.
  if (stream->has_send_length && !stream->bodyless_send && stream->bytes_sent != stream->send_length)
    return Error::H3Error;
  Error error = Error::None;
  if (count == 0) {
    // An empty write with fin closes our side without adding a frame.
    error = quic_.streams().write(stream_id, {}, true);
    if (error == Error::OutOfMemory) return error;
    if (error != Error::None) return Error::H3Error;
  } else {
    // Trailers belong to a message with a body, carry no pseudo-header and
    // none of the fields that frame, route or describe the content
    // (RFC 9110 §6.5.1).
    if (stream->bodyless_send) return Error::H3Error;
    Result<bool> sendable_fields = fields_sendable(trailers, count);
    if (!sendable_fields.ok()) return sendable_fields.error();
    if (!sendable_fields.value()) return Error::H3Error;
    for (size_t i = 0; i < count; ++i) {
      const Slice name = trailers[i].name;
      if ((name.size > 0 && name.data[0] == ':') || is_forbidden_trailer(name.data, name.size)) return Error::H3Error;
    }
    // Trailers have no pseudo-header to put in front, so they skip gather and are encoded straight
    // from the caller's array.
    if (error = encode_and_write(stream_id, {trailers, count}, true); error != Error::None) return error;
    stream = find_request(stream_id);
  }
  stream->send_state = SendState::Ended;
  forget_request_if_done(stream_id);
  return Error::None;
}

// Ends both directions, each only if still open. Each half is marked after its QUIC call succeeds,
// so a call repeated after OutOfMemory does not reset the sending half twice. The code travels as
// a varint, hence the upper bound.
Error H3Layer::reset(uint64_t stream_id, uint64_t code) {
  if (failure_.failed() || !is_request_stream(stream_id) || code > kVarintMax) return Error::H3Error;
  RequestStream* stream = find_request(stream_id);
  if (stream == nullptr) {
    // Nothing is known of it here: let QUIC end whatever exists of it.
    if (quic_.streams().find(stream_id) == nullptr) return Error::None;
    if (quic_.streams().reset(stream_id, code) == Error::OutOfMemory) return Error::OutOfMemory;
    if (quic_.streams().stop_sending(stream_id, code) == Error::OutOfMemory) return Error::OutOfMemory;
    discard_unread(stream_id);
    return Error::None;
  }
  // Our message, unless it has ended already.
  if (stream->send_state != SendState::Ended && stream->send_state != SendState::Reset) {
    if (quic_.streams().reset(stream_id, code) == Error::OutOfMemory) return Error::OutOfMemory;
    stream->send_state = SendState::Reset;
  }
  // The peer's message, unless it has arrived whole: a client cancelling a
  // download has usually ended its request long before.
  if (stream->state != ReceiveState::Done && stream->state != ReceiveState::Reset) {
    if (quic_.streams().stop_sending(stream_id, code) == Error::OutOfMemory) return Error::OutOfMemory;
    // Queues the QPACK stream cancellation, which lets the peer's encoder release the table
    // entries this stream's sections refer to; flushing the decoder stream sends it.
    if (Error error = decoder_.cancel_stream(stream_id, true); error != Error::None) return error;
    if (Error error = flush_decoder_stream(); error != Error::None) return error;
    stream->state = ReceiveState::Reset;
    // resume_unblocked_sections skips a stream that is not blocked, so a section that becomes
    // decodable later is not delivered for a cancelled request.
    stream->blocked = false;
    stream->data_remaining = 0;
    stream->skip_remaining = 0;
    discard_unread(stream_id);
  }
  forget_request_if_done(stream_id);
  return Error::None;
}

// Flow-control room on this stream alone; the connection's own limit is not included. The count
// covers frame headers as well as payload. With a limit of 65536 and 65000 written, 536 is left.
// Zero means full, nullopt means there is no sending side.
std::optional<uint64_t> H3Layer::send_credit(uint64_t stream_id) {
  quic::QuicStream* stream = quic_.streams().find(stream_id);
  if (stream == nullptr || !stream->has_send) return std::nullopt;
  const quic::StreamSendSide& send = stream->send;
  const uint64_t written = send.write_end();
  return send.peer_limit > written ? send.peer_limit - written : 0;
}

// Bytes written to the stream but still beyond its send offset: with 1000 written and an offset of
// 400, 600 are pending. The peer's limit plays no part here.
std::optional<uint64_t> H3Layer::pending_bytes(uint64_t stream_id) {
  quic::QuicStream* stream = quic_.streams().find(stream_id);
  if (stream == nullptr || !stream->has_send) return std::nullopt;
  return stream->send.write_end() - stream->send.send_offset;
}

}  // namespace wirl::h3
