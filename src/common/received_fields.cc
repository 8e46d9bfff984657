// The checks a received field section must pass before it becomes an event.
// Field values may carry HTAB and obs-text inside but no other control byte
// and no whitespace at either end (RFC 9113 §8.2.1); names must already be
// lower case, since HTTP/2 and HTTP/3 carry them that way (RFC 9113 §8.2,
// RFC 9114 §4.2).
#include "common/received_fields.h"

#include <string_view>

#include "common/ascii.h"
#include "common/field_rules.h"

namespace wirl {

namespace {

constexpr uint8_t kHostName[] = {'h', 'o', 's', 't'};

bool equals(Slice slice, std::string_view literal) { return slice.view() == literal; }
bool same_bytes(Slice a, Slice b) { return a.view() == b.view(); }

bool is_valid_value(Slice value) {
  for (size_t i = 0; i < value.size; ++i) {
    const uint8_t byte = value.data[i];
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return value.empty() ||
         (!ascii::is_space_or_tab(value.data[0]) && !ascii::is_space_or_tab(value.data[value.size - 1]));
}

bool is_valid_authority(Slice authority) {
  if (authority.empty()) return false;
  for (size_t i = 0; i < authority.size; ++i)
    if (ascii::is_space_or_tab(authority.data[i])) return false;
  return true;
}

bool is_pseudo(Slice name) { return name.size > 0 && name.data[0] == ':'; }

// Names are compared as received: an upper-case letter has already made the
// list malformed by the time these run.
bool is_connection_specific(Slice name) {
  return equals(name, "connection") || equals(name, "keep-alive") || equals(name, "proxy-connection") ||
         equals(name, "transfer-encoding") || equals(name, "upgrade");
}

// The rules every regular field obeys, whatever the message (RFC 9113 §8.2.2).
bool is_valid_regular_field(const Field& field) {
  if (!ascii::is_token(field.name.data, field.name.size)) return false;
  for (size_t i = 0; i < field.name.size; ++i)
    if (field.name.data[i] >= 'A' && field.name.data[i] <= 'Z') return false;
  return is_valid_value(field.value) && !is_connection_specific(field.name);
}

// Repeated content-length fields must name the same length (RFC 9110 §8.6).
struct ContentLength {
  bool seen = false;
  uint64_t value = 0;

  bool accept(Slice text) {
    uint64_t parsed = 0;
    if (!ascii::parse_decimal_u64(text.data, text.size, parsed)) return false;
    if (seen && parsed != value) return false;
    seen = true;
    value = parsed;
    return true;
  }
};

// The request pseudo-header fields of RFC 9113 §8.3.1, each allowed once.
struct RequestPseudoFields {
  Slice method, scheme, path, authority;
  bool has_method = false, has_scheme = false, has_path = false, has_authority = false;

  bool accept(const Field& field) {
    Slice* slot = nullptr;
    bool* present = nullptr;
    if (equals(field.name, ":method")) {
      slot = &method;
      present = &has_method;
    } else if (equals(field.name, ":scheme")) {
      slot = &scheme;
      present = &has_scheme;
    } else if (equals(field.name, ":path")) {
      slot = &path;
      present = &has_path;
    } else if (equals(field.name, ":authority")) {
      slot = &authority;
      present = &has_authority;
    } else {
      return false;  // unknown pseudo-headers make the request malformed
    }
    if (*present) return false;
    *present = true;
    *slot = field.value;
    return true;
  }
};

}  // namespace

FieldCheck validate_request_head(const FieldListView& list, PodArray<Field>& fields, RequestHead& head,
                                 FieldDialect dialect) {
  fields.clear();
  RequestPseudoFields pseudo;
  ContentLength content_length;
  Slice host;
  bool has_host = false;
  bool regular_seen = false;
  if (!fields.reserve(list.size() + 1)) return FieldCheck::OutOfMemory;

  for (size_t i = 0; i < list.size(); ++i) {
    const Field field = list[i];
    if (field.name.empty() || !is_valid_value(field.value)) return FieldCheck::Malformed;
    if (is_pseudo(field.name)) {
      // Pseudo-headers precede every regular field (RFC 9113 §8.3).
      if (regular_seen || !pseudo.accept(field)) return FieldCheck::Malformed;
      continue;
    }
    regular_seen = true;
    if (!is_valid_regular_field(field)) return FieldCheck::Malformed;
    if (equals(field.name, "te") && !equals(field.value, "trailers")) return FieldCheck::Malformed;
    if (equals(field.name, "content-length") && !content_length.accept(field.value)) return FieldCheck::Malformed;
    if (equals(field.name, "host")) {
      if (has_host && !same_bytes(host, field.value)) return FieldCheck::Malformed;
      host = field.value;
      has_host = true;
      continue;
    }
    (void)fields.push_back(field);  // reserved above
  }

  if (!pseudo.has_method || !ascii::is_token(pseudo.method.data, pseudo.method.size)) return FieldCheck::Malformed;
  bool connect = false;
  if (dialect == FieldDialect::Http3) {
    // RFC 9114 §4.3.1: a present :authority names a host, so it is never
    // empty and holds no whitespace; CONNECT names its target there alone
    // (§4.4).
    if (pseudo.has_authority && !is_valid_authority(pseudo.authority)) return FieldCheck::Malformed;
    connect = equals(pseudo.method, "CONNECT");
    if (connect && (!pseudo.has_authority || pseudo.has_path || pseudo.has_scheme)) return FieldCheck::Malformed;
  }
  if (!connect && (!pseudo.has_scheme || !pseudo.has_path || pseudo.path.empty())) return FieldCheck::Malformed;
  // RFC 9113 §8.3.1: a host field that differs from :authority makes the
  // request malformed. The surviving value is reported as one "host" field.
  if (pseudo.has_authority && has_host && !same_bytes(pseudo.authority, host)) return FieldCheck::Malformed;
  if (pseudo.has_authority || has_host) {
    const Slice authority = pseudo.has_authority ? pseudo.authority : host;
    (void)fields.push_back(Field{Slice{kHostName, sizeof kHostName}, authority});
  }

  head.method = pseudo.method;
  head.scheme = pseudo.scheme;
  head.target = connect ? pseudo.authority : pseudo.path;
  head.path = head.target;
  head.query = Slice{};
  for (size_t i = 0; !connect && i < pseudo.path.size; ++i) {
    if (pseudo.path.data[i] == '?') {
      head.path.size = i;
      head.query = Slice{pseudo.path.data + i + 1, pseudo.path.size - i - 1};
      break;
    }
  }
  head.has_content_length = content_length.seen;
  head.content_length = content_length.value;
  return FieldCheck::Valid;
}

FieldCheck validate_response_head(const FieldListView& list, PodArray<Field>& fields, ResponseHead& head,
                                  FieldDialect dialect) {
  fields.clear();
  if (list.empty()) return FieldCheck::Malformed;
  if (!fields.reserve(list.size())) return FieldCheck::OutOfMemory;

  // RFC 9113 §8.3.2: :status is the only response pseudo-header; 101 has no
  // meaning in HTTP/2 (RFC 9113 §8.6).
  const Field status = list[0];
  if (!equals(status.name, ":status") || status.value.size != 3) return FieldCheck::Malformed;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (!ascii::is_digit(status.value.data[i])) return FieldCheck::Malformed;
    code = code * 10 + (status.value.data[i] - '0');
  }
  if (code < 100 || code > 599 || code == 101) return FieldCheck::Malformed;

  ContentLength content_length;
  for (size_t i = 1; i < list.size(); ++i) {
    const Field field = list[i];
    if (field.name.empty() || is_pseudo(field.name) || !is_valid_regular_field(field)) return FieldCheck::Malformed;
    if (equals(field.name, "content-length") && !content_length.accept(field.value)) return FieldCheck::Malformed;
    (void)fields.push_back(field);
  }
  // RFC 9110 §8.6: no content-length on a 1xx or 204 response; HTTP/3 takes
  // one there as malformed.
  if (dialect == FieldDialect::Http3 && content_length.seen && (code < 200 || code == 204))
    return FieldCheck::Malformed;
  head.status = code;
  head.has_content_length = content_length.seen;
  head.content_length = content_length.value;
  return FieldCheck::Valid;
}

FieldCheck validate_trailers(const FieldListView& list, PodArray<Field>& fields) {
  fields.clear();
  if (!fields.reserve(list.size())) return FieldCheck::OutOfMemory;
  for (size_t i = 0; i < list.size(); ++i) {
    const Field field = list[i];
    // RFC 9113 §8.1: a trailer section carries no pseudo-header.
    if (field.name.empty() || is_pseudo(field.name) || !is_valid_regular_field(field)) return FieldCheck::Malformed;
    if (is_forbidden_trailer(field.name.data, field.name.size)) return FieldCheck::Malformed;
    (void)fields.push_back(field);
  }
  return FieldCheck::Valid;
}

}  // namespace wirl
