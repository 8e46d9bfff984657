// Message-head parsing for HTTP/1.1 (RFC 9112). Strict by design: CRLF only,
// no obsolete folding in requests, no whitespace before a colon, and every
// framing ambiguity that enables request smuggling (RFC 9112 §6.3, §11.2) is
// refused rather than resolved. Responses get the leniency RFC 9112 asks of a
// user agent: folded lines are unfolded (§5.2), status codes above 599 pass
// (RFC 9110 §15), and a Transfer-Encoding that does not end in chunked means
// reading until the connection closes (§6.3 rule 4).
#include "h1/head_parser.h"

#include <cstring>

#include "common/ascii.h"
#include "h1/field_line.h"

namespace wirl::h1 {

HeadScanner::Outcome HeadScanner::scan(const uint8_t* input, size_t size, size_t& head_size) {
  for (;;) {
    const void* found = scan_pos_ < size ? std::memchr(input + scan_pos_, '\n', size - scan_pos_) : nullptr;
    if (found == nullptr) {
      scan_pos_ = size;
      if (size > kMaxHeadBytes || size - line_start_ > kMaxLineBytes) return Outcome::Error;
      return Outcome::NeedMore;
    }
    size_t lf = static_cast<size_t>(static_cast<const uint8_t*>(found) - input);
    size_t raw = lf - line_start_;  // bytes before the LF, a CR included
    if (raw > kMaxLineBytes || lf + 1 > kMaxHeadBytes) return Outcome::Error;
    size_t content = (raw > 0 && input[lf - 1] == '\r') ? raw - 1 : raw;
    if (content == 0 && line_count_ >= 1) {
      if (line_count_ - 1 > kMaxHeaderLines) return Outcome::Error;
      head_size = lf + 1;
      found_line_count_ = line_count_;
      reset();
      return Outcome::Found;
    }
    // An empty first line is counted like any other: leading empty lines are
    // not skipped, so they fail later as a malformed head.
    if (line_count_ > kMaxHeaderLines) return Outcome::Error;
    line_ends_[line_count_++] = static_cast<uint32_t>(lf);
    scan_pos_ = line_start_ = lf + 1;
  }
}

namespace {

void interpret_field(const Field& field, HeadSummary& summary, Error& error) {
  const uint8_t* name = field.name.data;
  switch (field.name.size) {
    case 4:
      if (ascii::equals_lower(name, 4, "host") && summary.host_count++ == 0) summary.host = field.value;
      return;
    case 6:
      if (ascii::equals_lower(name, 6, "expect")) {
        for_each_list_element(field.value, [&](const uint8_t* p, size_t n) {
          if (ascii::equals_lower(p, n, "100-continue")) summary.expect_continue = true;
        });
      }
      return;
    case 7:
      if (ascii::equals_lower(name, 7, "upgrade")) summary.upgrade = field.value;
      return;
    case 10:
      if (ascii::equals_lower(name, 10, "connection")) {
        for_each_list_element(field.value, [&](const uint8_t* p, size_t n) {
          if (ascii::equals_lower(p, n, "close")) summary.connection_close = true;
          else if (ascii::equals_lower(p, n, "keep-alive")) summary.connection_keep_alive = true;
          else if (ascii::equals_lower(p, n, "upgrade")) summary.connection_upgrade = true;
        });
      }
      return;
    case 14:
      if (ascii::equals_lower(name, 14, "content-length")) {
        const uint8_t* p = field.value.data;
        size_t n = field.value.size;
        ascii::trim_space(p, n);
        uint64_t length = 0;
        if (!ascii::parse_decimal_u64(p, n, length)) {
          error = Error::InvalidFraming;
          return;
        }
        if (summary.content_length_seen) {
          // Repeated Content-Length must be byte-identical: "5" and "05" could
          // be read differently by another hop (RFC 9112 §6.3 item 5).
          const Slice& first = summary.content_length_raw;
          if (first.size != n || std::memcmp(first.data, p, n) != 0) error = Error::InvalidFraming;
          return;
        }
        summary.content_length_seen = true;
        summary.content_length = length;
        summary.content_length_raw = {p, n};
      }
      return;
    case 17:
      if (ascii::equals_lower(name, 17, "transfer-encoding")) {
        summary.transfer_encoding_seen = true;
        for_each_list_element(field.value, [&](const uint8_t* p, size_t n) {
          summary.last_coding_chunked = ascii::equals_lower(p, n, "chunked");
          if (summary.last_coding_chunked) ++summary.chunked_count;
        });
      }
      return;
    default:
      return;
  }
}

}  // namespace

Error add_head_field(const uint8_t* line, size_t size, FieldList& fields, HeadSummary& summary,
                     size_t& line_bytes_total) {
  Field field;
  if (Error e = parse_field_line(line, size, field); e != Error::None) return e;
  line_bytes_total += size;
  if (fields.count >= kMaxHeaderLines || line_bytes_total > kMaxHeadBytes) return Error::MessageTooLong;
  Error error = Error::None;
  interpret_field(field, summary, error);
  if (error != Error::None) return error;
  fields.items[fields.count++] = field;
  return Error::None;
}

Error parse_head(uint8_t* head, size_t size, const uint32_t* line_ends, size_t line_count, bool unfold,
                 Slice& start_line, FieldList& fields, HeadSummary& summary) {
  size_t lf = line_ends[0];
  // An empty start line is named as such, not taken for a field line later.
  if (lf <= 1 || head[lf - 1] != '\r') return Error::InvalidLine;
  start_line = {head, lf - 1};
  size_t line_bytes_total = 0;
  fields.count = 0;
  for (size_t i = 1; i < line_count; ++i) {
    size_t start = lf + 1;
    lf = line_ends[i];
    if (lf == start || head[lf - 1] != '\r') return Error::InvalidHeader;
    size_t end = lf - 1;  // the CR
    // obs-fold: a line starting with whitespace continues this one, and a
    // user agent replaces the fold with spaces (RFC 9112 §5.2). Without
    // `unfold` the folded line fails as a field line of its own; so does one
    // right after the start line (§2.2).
    while (unfold && i + 1 < line_count && ascii::is_space_or_tab(head[lf + 1])) {
      lf = line_ends[++i];
      if (head[lf - 1] != '\r') return Error::InvalidHeader;
      head[end] = ' ';
      head[end + 1] = ' ';
      end = lf - 1;
    }
    if (Error e = add_head_field(head + start, end - start, fields, summary, line_bytes_total); e != Error::None)
      return e;
  }
  // The final empty line must be a CRLF too.
  if (size - (lf + 1) != 2 || head[lf + 1] != '\r') return Error::InvalidHeader;
  return Error::None;
}

namespace {

bool is_http1_version(const uint8_t* p) {
  return std::memcmp(p, "HTTP/1.", 7) == 0 && ascii::is_digit(p[7]);
}

}  // namespace

Error parse_request_line(Slice line, RequestLine& out) {
  const uint8_t* p = line.data;
  size_t n = line.size;
  size_t i = 0;
  while (i < n && ascii::kTchar[p[i]]) ++i;
  if (i == 0 || i == n || p[i] != ' ') return Error::InvalidLine;
  out.method = {p, i};
  size_t target_start = ++i;
  const auto* space = static_cast<const uint8_t*>(std::memchr(p + i, ' ', n - i));
  if (space == nullptr) return Error::InvalidLine;
  size_t target_size = static_cast<size_t>(space - (p + target_start));
  out.target = {p + target_start, target_size};
  RequestTarget target;
  if (!parse_request_target(out.method, out.target, target)) return Error::InvalidLine;
  i = target_start + target_size + 1;
  if (n - i != 8 || !is_http1_version(p + i)) return Error::InvalidLine;
  out.version = {p + i + 5, 3};
  out.form = target.form;
  out.path = target.path;
  out.query = target.query;
  return Error::None;
}

Error parse_status_line(Slice line, StatusLine& out) {
  const uint8_t* p = line.data;
  size_t n = line.size;
  if (n < 12 || p[8] != ' ' || !is_http1_version(p)) return Error::InvalidLine;
  if (!ascii::is_digit(p[9]) || !ascii::is_digit(p[10]) || !ascii::is_digit(p[11])) return Error::InvalidLine;
  // Any three digits from 100 up: a client treats an unknown class like its
  // x00 status, and 6xx..9xx like 5xx if it must (RFC 9110 §15).
  int status = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
  if (status < 100) return Error::InvalidLine;
  out.reason = {p + n, 0};
  if (n > 12) {
    if (p[12] != ' ') return Error::InvalidLine;
    for (size_t i = 13; i < n; ++i)
      if ((p[i] < 0x20 && p[i] != '\t') || p[i] == 0x7F) return Error::InvalidLine;
    out.reason = {p + 13, n - 13};
  }
  out.status = status;
  out.version = {p + 5, 3};
  return Error::None;
}

bool method_is(Slice method, const char* upper_literal) {
  size_t n = std::strlen(upper_literal);
  if (method.size != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (ascii::lower(method.data[i]) != ascii::lower(static_cast<uint8_t>(upper_literal[i]))) return false;
  return true;
}

Error decide_request_framing(const RequestLine& line, const HeadSummary& summary, BodyFraming& framing) {
  // Exactly one Host for HTTP/1.1, and never two, whatever the version
  // (RFC 9112 §3.2). Its value is uri-host [":" port]: no whitespace.
  if (summary.host_count > 1 || (line.version.view() == "1.1" && summary.host_count == 0)) return Error::InvalidHeader;
  const Slice& host = summary.host;
  if (host.size > 0 && (std::memchr(host.data, ' ', host.size) || std::memchr(host.data, '\t', host.size)))
    return Error::InvalidHeader;
  if (summary.transfer_encoding_seen && summary.content_length_seen) return Error::InvalidFraming;
  if (summary.transfer_encoding_seen && !summary.chunked_is_final()) return Error::InvalidFraming;
  if (summary.transfer_encoding_seen) framing = BodyFraming::Chunked;
  else if (summary.content_length_seen && summary.content_length > 0) framing = BodyFraming::Length;
  else framing = BodyFraming::None;
  return Error::None;
}

Error decide_response_framing(int status, RequestRecord request, const HeadSummary& summary,
                              BodyFraming& framing) {
  bool informational = status >= 100 && status <= 199;
  if (informational && status != 101) {
    if (summary.transfer_encoding_seen || summary.content_length_seen) return Error::InvalidFraming;
    framing = BodyFraming::None;
    return Error::None;
  }
  // A server may switch only to a protocol the client asked for (RFC 9110
  // §15.2.2); read as an ordinary response, the new protocol's bytes would
  // be taken for HTTP/1.1.
  if (status == 101 && !request.asked_upgrade) return Error::UnrequestedUpgrade;
  // A 2xx to CONNECT turns the connection into a tunnel at the end of the
  // head, whatever framing fields it carries (RFC 9112 §6.3 rule 2).
  if (request.method == RequestRecord::Method::Connect && status >= 200 && status <= 299) {
    framing = BodyFraming::None;
    return Error::None;
  }
  if (summary.transfer_encoding_seen && summary.content_length_seen) return Error::InvalidFraming;
  if (summary.transfer_encoding_seen && (informational || status == 204)) return Error::InvalidFraming;
  if (informational || status == 204 || status == 304 || request.method == RequestRecord::Method::Head) {
    framing = BodyFraming::None;
    return Error::None;
  }
  if (summary.transfer_encoding_seen) {
    // Codings after chunked leave the length to the end of the connection
    // (RFC 9112 §6.3 rule 4); chunked applied twice is a broken message.
    if (!summary.last_coding_chunked) framing = BodyFraming::UntilClose;
    else if (summary.chunked_count == 1) framing = BodyFraming::Chunked;
    else return Error::InvalidFraming;
  } else if (!summary.content_length_seen) {
    framing = BodyFraming::UntilClose;
  } else {
    framing = summary.content_length == 0 ? BodyFraming::None : BodyFraming::Length;
  }
  return Error::None;
}

bool head_requests_close(Slice version, const HeadSummary& summary) {
  if (summary.connection_close) return true;
  return version.view() == "1.0" && !summary.connection_keep_alive;
}

}  // namespace wirl::h1
