// Field rules shared by the engines: the names that may not appear in a
// trailer section (RFC 9110 §6.5.1), and the stricter HTTP/2 and HTTP/3 field
// rule (RFC 9113 §8.2, RFC 9114 §4.2): lower-case names, no connection-specific
// fields, no whitespace at the ends of values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wirl {

// True when a field of this name may not be sent or accepted as a trailer
// (framing, routing and content metadata). Compared ASCII case-insensitively.
bool is_forbidden_trailer(const uint8_t* name, size_t size);

// One (name, value) pair as byte ranges.
struct FieldRef {
  const uint8_t* name;
  size_t name_size;
  const uint8_t* value;
  size_t value_size;
};

// Checks a whole field list against the HTTP/2 and HTTP/3 rule. Returns false
// at the first violation. Repeated content-length fields must agree as numbers.
bool check_h2_h3_fields(const FieldRef* fields, size_t count);

}  // namespace wirl
