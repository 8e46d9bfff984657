// HTTP/1.1 message writer (RFC 9112 §§3-7). The head is measured first and
// written with one reservation, so a failing call leaves the buffer as it was.
#include "h1/serializer.h"

#include <cstring>

#include "common/ascii.h"
#include "common/field_rules.h"
#include "h1/field_line.h"
#include "h1/head_parser.h"
#include "h1/request_target.h"

namespace wirl::h1 {

// Turns message heads, body bytes and trailers into wire bytes in output_, with state_ tracking
// what may follow. Sending a request or response head needs Idle and moves to the body state its
// framing calls for; send_data then runs zero or more times, and end_message returns to Idle.
// check_fields extracts the framing from the caller's fields before a head is laid out. Requests
// leave a record in the shared Exchange, and send_response reads the front record to decide
// whether a body is possible and whether the connection must close.
RequestRecord make_request_record(Slice method, Slice version, bool asked_upgrade) {
  RequestRecord record;
  if (ascii::equals_lower(method.data, method.size, "head")) record.method = RequestRecord::Method::Head;
  else if (ascii::equals_lower(method.data, method.size, "connect")) record.method = RequestRecord::Method::Connect;
  record.http10 = version.view() == "1.0";
  record.asked_upgrade = asked_upgrade;
  return record;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: break;
  }
  // An unlisted code falls back to its class by integer division: 499 / 100 is 4, giving "Client
  // Error", while 600 gives "Unknown".
  switch (status / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    case 5: return "Server Error";
    default: return "Unknown";
  }
}

namespace {

constexpr std::string_view kConnectionClose = "Connection: close\r\n";
constexpr std::string_view kContentLengthZero = "Content-Length: 0\r\n";

// An unchecked cursor over memory that output_.extend has already reserved. It knows nothing of
// the end, so the size computed by the caller must equal the sum of the puts that follow.
class Writer {
 public:
  explicit Writer(uint8_t* out) : p_(out) {}
  void put(const void* bytes, size_t n) {
    std::memcpy(p_, bytes, n);
    p_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void put(Slice s) { put(s.data, s.size); }
  // Writes exactly three digits, which the size formula in write_status_head counts on: 404 gives
  // 404 / 100 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4. A status above 999 would make the first
  // character something other than a digit.
  void put_status(int status) {
    *p_++ = static_cast<uint8_t>('0' + status / 100);
    *p_++ = static_cast<uint8_t>('0' + status / 10 % 10);
    *p_++ = static_cast<uint8_t>('0' + status % 10);
  }

 private:
  uint8_t* p_;
};

size_t fields_size(const Field* fields, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += fields[i].name.size + fields[i].value.size + 4;
  return total;
}

bool is_transfer_encoding(const Field& field) {
  return ascii::equals_lower(field.name.data, field.name.size, "transfer-encoding");
}

// Names and values are copied as given, so check_fields must have accepted them first. When the
// omit flag is set, the caller must have left the skipped fields out of the reserved size too.
void put_fields(Writer& w, const Field* fields, size_t count, bool omit_transfer_encoding = false) {
  for (size_t i = 0; i < count; ++i) {
    if (omit_transfer_encoding && is_transfer_encoding(fields[i])) continue;
    w.put(fields[i].name);
    w.put(": ");
    w.put(fields[i].value);
    w.put("\r\n");
  }
}

bool is_informational_or_no_content(int status) { return (status >= 100 && status <= 199) || status == 204; }

}  // namespace

// Validates the fields and gathers what they say about body length and connection reuse. The
// caller passes a fresh Framing, because flags are set here but not cleared at the start; after an
// error its contents are partial and must not be used.
Error Serializer::check_fields(const Field* fields, size_t count, Framing& framing) {
  bool transfer_encoding_seen = false;
  for (size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    if (!ascii::is_token(f.name.data, f.name.size) || !is_valid_field_value(f.value.data, f.value.size))
      return Error::InvalidField;
    const uint8_t* v = f.value.data;
    size_t n = f.value.size;
    if (ascii::equals_lower(f.name.data, f.name.size, "transfer-encoding")) {
      ascii::trim_space(v, n);
      // Chunked is the one coding accepted, and just once: a second Transfer-Encoding field is
      // refused even if it also says chunked, as is a list such as "gzip, chunked".
      if (transfer_encoding_seen || !ascii::equals_lower(v, n, "chunked")) return Error::InvalidField;
      transfer_encoding_seen = true;
    } else if (ascii::equals_lower(f.name.data, f.name.size, "content-length")) {
      ascii::trim_space(v, n);
      // A repeated Content-Length is refused even when both values agree, so has_length means that
      // exactly one length was parsed.
      if (framing.has_length || !ascii::parse_decimal_u64(v, n, framing.length)) return Error::InvalidField;
      framing.has_length = true;
    } else if (ascii::equals_lower(f.name.data, f.name.size, "connection")) {
      // Connection holds a list and may appear more than once, so the flags accumulate:
      // "keep-alive, Upgrade" sets two of them in one pass.
      for_each_list_element(f.value, [&](const uint8_t* p, size_t len) {
        if (ascii::equals_lower(p, len, "close")) framing.lists_close = true;
        else if (ascii::equals_lower(p, len, "keep-alive")) framing.lists_keep_alive = true;
        else if (ascii::equals_lower(p, len, "upgrade")) framing.lists_upgrade = true;
      });
    } else if (ascii::equals_lower(f.name.data, f.name.size, "upgrade")) {
      framing.has_upgrade = true;
    }
  }
  // Two framings would give the receiver two different ends for the body. Testing after the loop
  // catches the pair in either order.
  if (transfer_encoding_seen && framing.has_length) return Error::InvalidField;
  framing.chunked = transfer_encoding_seen;
  return Error::None;
}

bool Serializer::write_status_head(int status, const Field* fields, size_t count, HeadChanges changes) {
  std::string_view reason = reason_phrase(status);
  size_t field_bytes = fields_size(fields, count);
  // Takes off what put_fields will skip, or the reservation would end in unwritten bytes.
  // "Transfer-Encoding: chunked" with its CRLF accounts for 17 + 7 + 4 = 28 bytes.
  if (changes.omit_transfer_encoding) {
    for (size_t i = 0; i < count; ++i)
      if (is_transfer_encoding(fields[i])) field_bytes -= fields[i].name.size + fields[i].value.size + 4;
  }
  // The terms follow the order of the puts below: "HTTP/1.1 " is 9, the status 3, a space 1, the
  // reason and its CRLF, the fields, the optional lines, then the empty line's 2.
  size_t size = 9 + 3 + 1 + reason.size() + 2 + field_bytes +
                (changes.add_content_length_zero ? kContentLengthZero.size() : 0) +
                (changes.add_connection_close ? kConnectionClose.size() : 0) + 2;
  uint8_t* out = output_.extend(size);
  if (out == nullptr) return false;
  Writer w(out);
  w.put("HTTP/1.1 ");
  w.put_status(status);
  w.put(" ");
  w.put(reason);
  w.put("\r\n");
  put_fields(w, fields, count, changes.omit_transfer_encoding);
  if (changes.add_content_length_zero) w.put(kContentLengthZero);
  if (changes.add_connection_close) w.put(kConnectionClose);
  w.put("\r\n");
  return true;
}

// Content-Length: 0 lands in NoBody just like a head without framing, so send_data is then refused
// and end_message can follow at once. remaining_ has meaning in LengthBody alone.
void Serializer::enter_body_state(const Framing& framing) {
  if (framing.chunked) {
    state_ = State::ChunkedBody;
  } else if (framing.has_length && framing.length > 0) {
    state_ = State::LengthBody;
    remaining_ = framing.length;
  } else {
    state_ = State::NoBody;
  }
}

Error Serializer::send_request(Slice method, Slice target, Slice version, const Field* fields, size_t count,
                               Exchange& exchange) {
  if (state_ != State::Idle) return Error::MessageNotEnded;
  if (!ascii::is_token(method.data, method.size)) return Error::InvalidField;
  // The target rules of the receive side: what our own server would refuse
  // is not sent.
  RequestTarget parts;
  if (!parse_request_target(method, target, parts)) return Error::InvalidField;
  // Both "HTTP/1.1" and "1.1" are accepted. More than 4 bytes guarantees the 5 that memcmp reads,
  // and stripping the prefix matters later, since the record and the close rule compare against
  // the bare "1.0".
  if (version.size > 4) {
    if (std::memcmp(version.data, "HTTP/", 5) != 0) return Error::InvalidField;
    version = {version.data + 5, version.size - 5};
  }
  if (version.size != 3 || version.data[0] != '1' || version.data[1] != '.' || !ascii::is_digit(version.data[2]))
    return Error::InvalidField;
  Framing framing;
  if (Error e = check_fields(fields, count, framing); e != Error::None) return e;
  // Checked before the head is written, because a request on the wire without a record would leave
  // its response to be framed by the wrong one.
  if (exchange.requests.full()) return Error::TooManyInFlight;

  size_t size = method.size + 1 + target.size + 6 + 3 + 2 + fields_size(fields, count) + 2;
  uint8_t* out = output_.extend(size);
  if (out == nullptr) return Error::OutOfMemory;
  Writer w(out);
  w.put(method);
  w.put(" ");
  w.put(target);
  w.put(" HTTP/");
  w.put(version);
  w.put("\r\n");
  put_fields(w, fields, count);
  w.put("\r\n");

  enter_body_state(framing);
  exchange.requests.push(make_request_record(method, version, framing.lists_upgrade && framing.has_upgrade));
  // HTTP/1.0 closes by default and stays open on "keep-alive"; 1.1 stays open unless "close" is
  // listed. The flag lives in the exchange, so send_response also sees it.
  if (framing.lists_close || (version.view() == "1.0" && !framing.lists_keep_alive)) exchange.close = true;
  return Error::None;
}

Error Serializer::send_response(int status, const Field* fields, size_t count, Exchange& exchange) {
  if (state_ != State::Idle) return Error::MessageNotEnded;
  Framing framing;
  Error field_error = check_fields(fields, count, framing);
  // Takes a copy, so the method and version stay usable whether or not the record is retired at
  // the end.
  RequestRecord request = exchange.requests.front();
  // A 2xx answer to CONNECT turns the connection into a tunnel, so what follows the head is not a
  // message body.
  bool connect_success = request.method == RequestRecord::Method::Connect && status >= 200 && status <= 299;
  if ((is_informational_or_no_content(status) || connect_success) && framing.chunked) return Error::InvalidField;
  if (status < 100 || status > 599 || field_error != Error::None) return Error::InvalidField;

  // HEAD and 304 responses may carry a Content-Length describing a body that is not sent, so these
  // cases must override the fields' framing.
  bool no_body = (status >= 100 && status <= 199) || status == 204 || status == 304 ||
                 request.method == RequestRecord::Method::Head || connect_success;
  HeadChanges changes;
  // Without Content-Length or Transfer-Encoding, a response that may carry a
  // body is read until the connection closes (RFC 9112 §6.3 rule 8); on a
  // connection that stays open the client would take the next response for
  // this one's body. The body is empty, so say so.
  changes.add_content_length_zero = !no_body && !framing.chunked && !framing.has_length;
  // An HTTP/1.0 client cannot read chunked (RFC 9112 §6.1): send the body as
  // is and end it by closing the connection.
  bool close_delimited = !no_body && framing.chunked && request.http10;
  changes.omit_transfer_encoding = close_delimited;
  bool closing = exchange.close || close_delimited || framing.lists_close;
  // A connection that will close says so in the response (RFC 9112 §9.6).
  changes.add_connection_close = closing && !framing.lists_close;
  // State, close flag and request queue change only after the head is in the buffer, so running
  // out of memory leaves the request still waiting for its response.
  if (!write_status_head(status, fields, count, changes)) return Error::OutOfMemory;

  // no_body is tested first: a HEAD response with Content-Length: 500 goes to NoBody, not to
  // LengthBody where end_message would demand 500 bytes.
  if (no_body) state_ = State::NoBody;
  else if (close_delimited) state_ = State::CloseDelimited;
  else enter_body_state(framing);
  if (closing) exchange.close = true;
  // A 100 or 103 leaves the record in place because the final response is still to come; 101 is
  // the last HTTP response to its request, so it retires the record.
  if (status >= 200 || status == 101) exchange.requests.pop();
  return Error::None;
}

// An interim head is complete in itself: state_ stays Idle, no end_message follows, and with no
// Exchange passed in, the pending request is untouched.
Error Serializer::send_informational(int status, const Field* fields, size_t count) {
  if (state_ != State::Idle) return Error::MessageNotEnded;
  Framing framing;
  Error field_error = check_fields(fields, count, framing);
  if (framing.chunked || field_error != Error::None) return Error::InvalidField;
  if (!write_status_head(status, fields, count, HeadChanges{})) return Error::OutOfMemory;
  return Error::None;
}

Error Serializer::send_data(Slice data) {
  switch (state_) {
    case State::ChunkedBody: {
      if (data.size == 0) return Error::None;  // a zero-size chunk would end the body
      char size_line[20];
      int digits = 0;
      // Counts the hex digits first so they can be filled in from the right. For 300 bytes (0x12c)
      // digits is 3, and shifts 0, 4 and 8 yield c, 2 and 1, read as "12c". A 64-bit size needs at
      // most 16 of the 20 characters.
      for (size_t n = data.size; n != 0; n >>= 4) ++digits;
      for (int i = digits - 1, shift = 0; i >= 0; --i, shift += 4)
        size_line[i] = "0123456789abcdef"[(data.size >> shift) & 0xF];
      uint8_t* out = output_.extend(static_cast<size_t>(digits) + 2 + data.size + 2);
      if (out == nullptr) return Error::OutOfMemory;
      Writer w(out);
      w.put(size_line, static_cast<size_t>(digits));
      w.put("\r\n");
      w.put(data);
      w.put("\r\n");
      return Error::None;
    }
    case State::LengthBody:
      // The whole piece is refused, not cut to fit: after 4 bytes of a Content-Length of 10, a
      // piece of 7 exceeds the remaining 6 and nothing is appended.
      if (data.size > remaining_) return Error::BodyTooLong;
      if (!output_.append(data.data, data.size)) return Error::OutOfMemory;
      // Reduced only after the append succeeds, so the count matches the bytes actually in the
      // buffer.
      remaining_ -= data.size;
      return Error::None;
    case State::CloseDelimited:
      return output_.append(data.data, data.size) ? Error::None : Error::OutOfMemory;
    case State::Idle:
    case State::NoBody:
      return Error::NoBodyAllowed;
  }
  return Error::NoBodyAllowed;
}

Error Serializer::end_message(const Field* trailers, size_t count) {
  switch (state_) {
    case State::Idle:
      return Error::NoMessageInProgress;
    case State::LengthBody:
      // Ending early would make the peer take the next message's bytes as the rest of this body.
      // The state stays LengthBody, so the missing bytes can still be sent.
      if (remaining_ > 0) return Error::BodyTooShort;
      [[fallthrough]];
    case State::NoBody:
      if (count > 0) return Error::TrailersNotAllowed;
      state_ = State::Idle;
      return Error::None;
    case State::ChunkedBody:
    case State::CloseDelimited: {
      // Trailers share the syntax checks of head fields, but the framing gathered here is
      // discarded: the body's framing was settled by the head.
      Framing framing;
      if (check_fields(trailers, count, framing) != Error::None) return Error::InvalidField;
      for (size_t i = 0; i < count; ++i)
        if (is_forbidden_trailer(trailers[i].name.data, trailers[i].name.size)) return Error::InvalidField;
      if (state_ == State::CloseDelimited) {
        // The body ends with the connection; a body without chunked framing
        // has nowhere to carry trailers, and they are optional metadata
        // (RFC 9110 §6.5), so they are dropped.
        state_ = State::Idle;
        return Error::None;
      }
      uint8_t* out = output_.extend(3 + fields_size(trailers, count) + 2);
      if (out == nullptr) return Error::OutOfMemory;
      Writer w(out);
      w.put("0\r\n");
      put_fields(w, trailers, count);
      w.put("\r\n");
      state_ = State::Idle;
      return Error::None;
    }
  }
  return Error::NoMessageInProgress;
}

}  // namespace wirl::h1
