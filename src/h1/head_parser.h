// The HTTP/1.1 message head: finding its end across many input pieces, then
// validating its field lines and start line and deciding the body framing
// (RFC 9112 §§2-6). Works on a complete head held by the caller; every slice
// it produces points into that head and lives as long as the head's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "h1/exchange.h"
#include "h1/limits.h"
#include "h1/request_target.h"
#include "h1/types.h"

namespace wirl::h1 {

// Incremental search for the end of a head. Remembers where it stopped so a
// head arriving in many pieces is scanned once.
class HeadScanner {
 public:
  enum class Outcome { Found, NeedMore, Error };

  // Scans `input` (the unconsumed bytes; the same prefix on every call). On
  // Found, `head_size` is the length through the LF of the empty line, the
  // line ends of that head are available through line_ends(), and the scan
  // position is reset for the next head. On Error the code is MessageTooLong.
  Outcome scan(const uint8_t* input, size_t size, size_t& head_size);
  void reset() {
    scan_pos_ = line_start_ = line_count_ = 0;
  }
  // No byte of the current head has been scanned yet.
  bool at_start() const { return scan_pos_ == 0; }

  // After Found: the offset of the LF of every non-final line of the head
  // (start line first), so the head is split into lines without a second search.
  const uint32_t* line_ends() const { return line_ends_; }
  size_t line_end_count() const { return found_line_count_; }

 private:
  size_t scan_pos_ = 0;    // where the search for the next LF resumes
  size_t line_start_ = 0;  // start of the current line
  size_t line_count_ = 0;  // complete lines seen in this head
  size_t found_line_count_ = 0;
  uint32_t line_ends_[kMaxHeaderLines + 1];
};

// What the parser learned from the fields it interprets.
struct HeadSummary {
  uint32_t host_count = 0;
  Slice host;  // the first Host value
  bool content_length_seen = false;
  uint64_t content_length = 0;
  Slice content_length_raw;
  bool transfer_encoding_seen = false;
  uint32_t chunked_count = 0;        // "chunked" codings across every Transfer-Encoding field
  bool last_coding_chunked = false;  // the final coding is "chunked"
  bool connection_close = false;
  bool connection_keep_alive = false;
  bool connection_upgrade = false;
  Slice upgrade;
  bool expect_continue = false;

  // The Transfer-Encoding list ends with exactly one "chunked".
  bool chunked_is_final() const { return chunked_count == 1 && last_coding_chunked; }
};

// Fields of one head or trailer section, in wire order. Sized for the larger
// of the two limits, so neither section can overrun it.
struct FieldList {
  static constexpr size_t kCapacity = kMaxHeaderLines > kMaxTrailerLines ? kMaxHeaderLines : kMaxTrailerLines;
  Field items[kCapacity];
  size_t count = 0;
};

// Validates one field line, interprets it into `summary` and appends it to
// `fields`. `line_bytes_total` accumulates content lengths for the head limit.
Error add_head_field(const uint8_t* line, size_t size, FieldList& fields, HeadSummary& summary,
                     size_t& line_bytes_total);

// Splits a complete head into its start line and fields, given the offsets
// of the LF ending each line but the final empty one. CRLF line endings are
// required; a bare LF or an empty start line becomes InvalidLine on the start
// line and InvalidHeader on a field line or on the final empty line. A field
// line that starts with SP or HTAB continues the previous one (obsolete line
// folding, RFC 9112 §5.2): with `unfold` it is joined to it in place, the CRLF
// between them turned into spaces; without, or after the start line, it is
// InvalidHeader.
Error parse_head(uint8_t* head, size_t size, const uint32_t* line_ends, size_t line_count, bool unfold,
                 Slice& start_line, FieldList& fields, HeadSummary& summary);

struct RequestLine {
  Slice method, target, path, query, version;  // version: the 3 bytes after "HTTP/"
  TargetForm form = TargetForm::Origin;
};
// The request line, with a target its method allows (request_target.h);
// InvalidLine otherwise.
Error parse_request_line(Slice line, RequestLine& out);

struct StatusLine {
  int status = 0;
  Slice reason;
  Slice version;
};
Error parse_status_line(Slice line, StatusLine& out);

// How the body of a parsed message is delimited.
enum class BodyFraming : uint8_t {
  None,        // no body
  Length,      // Content-Length bytes
  Chunked,     // chunked transfer coding
  UntilClose,  // response body ends with the connection
};

// Request framing (RFC 9112 §6.3) with this engine's refusals: no Host on
// HTTP/1.1, more than one Host, or a Host value with whitespace
// (InvalidHeader); Transfer-Encoding with Content-Length, or a list not ending
// in one "chunked" (InvalidFraming).
Error decide_request_framing(const RequestLine& line, const HeadSummary& summary, BodyFraming& framing);

// Response framing for a status in 100..999, given the request it answers.
// Interim responses (1xx other than 101) are refused if they carry framing
// fields and otherwise get framing None; a 101 answering a request that did
// not ask to upgrade is UnrequestedUpgrade.
Error decide_response_framing(int status, RequestRecord request, const HeadSummary& summary,
                              BodyFraming& framing);

// Whether the head asks for the connection to close after this exchange
// (RFC 9112 §9.3): Connection: close, or HTTP/1.0 without keep-alive.
bool head_requests_close(Slice version, const HeadSummary& summary);

bool method_is(Slice method, const char* upper_literal);

}  // namespace wirl::h1
