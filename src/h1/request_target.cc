// Request-target forms (RFC 9112 §3.2). The check is about shape, not about
// resolving the URI: it refuses what no form can describe (a bare "3", a host
// and port outside CONNECT, "*" outside OPTIONS, raw bytes above 0x7E, which
// RFC 3986 requires to be percent-encoded) so that such a request is
// answered with 400 here rather than misrouted by whoever reads the target
// next.
#include "h1/request_target.h"

#include <cstring>

#include "common/ascii.h"
#include "h1/field_line.h"

namespace wirl::h1 {

namespace {

constexpr uint8_t kSlash[] = {'/'};

constexpr bool is_alpha(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// uri-host of RFC 3986 §3.2.2 by its characters: an IP-literal in brackets,
// or an IPv4 address or reg-name (unreserved, sub-delims, pct-encoded).
bool is_host(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  if (p[0] == '[') {
    if (n < 3 || p[n - 1] != ']') return false;
    for (size_t i = 1; i + 1 < n; ++i) {
      uint8_t c = p[i];
      bool ok = ascii::is_digit(c) || is_alpha(c) || c == ':' || c == '.' || c == '-' || c == '_' || c == '~' ||
                std::memchr("!$&'()*+,;=", c, 11) != nullptr;
      if (!ok) return false;
    }
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    bool ok = ascii::is_digit(c) || is_alpha(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%' ||
              std::memchr("!$&'()*+,;=", c, 11) != nullptr;
    if (!ok) return false;
  }
  return true;
}

// authority-form: uri-host ":" port (RFC 9112 §3.2.3), with a port of at
// least one digit, since it names a tunnel's far end.
bool is_authority_form(const uint8_t* p, size_t n) {
  size_t colon = n;
  while (colon > 0 && ascii::is_digit(p[colon - 1])) --colon;
  if (colon == n || colon == 0 || p[colon - 1] != ':') return false;
  return is_host(p, colon - 1);
}

// The length of "scheme:" at the start of `p` (RFC 3986 §3.1), or 0.
size_t scheme_prefix(const uint8_t* p, size_t n) {
  if (n == 0 || !is_alpha(p[0])) return 0;
  for (size_t i = 1; i < n; ++i) {
    uint8_t c = p[i];
    if (c == ':') return i + 1;
    if (!is_alpha(c) && !ascii::is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

void split_query(const uint8_t* start, const uint8_t* end, RequestTarget& out) {
  const auto* question = static_cast<const uint8_t*>(std::memchr(start, '?', static_cast<size_t>(end - start)));
  if (question == nullptr) {
    out.path = {start, static_cast<size_t>(end - start)};
    out.query = {end, 0};
  } else {
    out.path = {start, static_cast<size_t>(question - start)};
    out.query = {question + 1, static_cast<size_t>(end - question - 1)};
  }
}

}  // namespace

bool parse_request_target(Slice method, Slice target, RequestTarget& out) {
  const uint8_t* p = target.data;
  size_t n = target.size;
  if (n == 0 || !is_valid_target(p, n)) return false;
  const uint8_t* end = p + n;
  if (ascii::equals_lower(method.data, method.size, "connect")) {
    if (!is_authority_form(p, n)) return false;
    out = {TargetForm::Authority, target, {end, 0}};
    return true;
  }
  if (n == 1 && p[0] == '*') {
    if (!ascii::equals_lower(method.data, method.size, "options")) return false;
    out = {TargetForm::Asterisk, target, {end, 0}};
    return true;
  }
  if (p[0] == '/') {
    out.form = TargetForm::Origin;
    split_query(p, end, out);
    return true;
  }
  size_t scheme = scheme_prefix(p, n);
  if (scheme == 0) return false;
  out.form = TargetForm::Absolute;
  const uint8_t* rest = p + scheme;
  if (end - rest >= 2 && rest[0] == '/' && rest[1] == '/') {
    // "//" authority, then path-abempty: the path starts at the next "/" or "?".
    rest += 2;
    while (rest < end && *rest != '/' && *rest != '?') ++rest;
  }
  split_query(rest, end, out);
  // An absolute URI without a path asks for the root (RFC 9112 §3.2.1).
  if (out.path.size == 0) out.path = {kSlash, 1};
  return true;
}

}  // namespace wirl::h1
