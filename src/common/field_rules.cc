/*
 * Two independent, stateless checks on field names and values. The trailer test ignores case,
 * while the list check first insists on lower-case names, so its later name comparisons can be
 * exact. The list check stops at the first bad field and does not report which one failed.
 */
#include <algorithm>
#include <string_view>
// Field validation for HTTP/2 and HTTP/3 senders, and the trailer name list.
#include "common/field_rules.h"

#include "common/ascii.h"

namespace wirl {

bool is_forbidden_trailer(const uint8_t* name, size_t size) {
  // A new name must go under the case equal to its length, or equals_lower rejects it on size.
  switch (size) {
    case 2: return ascii::equals_lower(name, size, "te");
    case 4: return ascii::equals_lower(name, size, "host");
    case 7: return ascii::equals_lower(name, size, "trailer") || ascii::equals_lower(name, size, "upgrade");
    case 10: return ascii::equals_lower(name, size, "connection");
    case 12: return ascii::equals_lower(name, size, "content-type");
    case 13: return ascii::equals_lower(name, size, "content-range");
    case 14: return ascii::equals_lower(name, size, "content-length");
    case 16: return ascii::equals_lower(name, size, "content-encoding");
    case 17: return ascii::equals_lower(name, size, "transfer-encoding");
    default: return false;
  }
}

namespace {

bool equals(const uint8_t* p, size_t n, std::string_view literal) {
  return n == literal.size() && std::equal(literal.begin(), literal.end(), reinterpret_cast<const char*>(p));
}

// Expects a name already known to be lower-case. The value of te is compared exactly, so
// "Trailers" counts as connection-specific.
bool is_connection_specific(const FieldRef& f) {
  const uint8_t* n = f.name;
  size_t size = f.name_size;
  if (equals(n, size, "te")) return !equals(f.value, f.value_size, "trailers");
  return equals(n, size, "connection") || equals(n, size, "keep-alive") || equals(n, size, "proxy-connection") ||
         equals(n, size, "transfer-encoding") || equals(n, size, "upgrade");
}

}  // namespace

bool check_h2_h3_fields(const FieldRef* fields, size_t count) {
  bool length_seen = false;
  uint64_t length = 0;
  for (size_t i = 0; i < count; ++i) {
    const FieldRef& f = fields[i];
    // A colon is not a token character, so a pseudo-header such as :path fails here, as does an
    // empty name.
    if (!ascii::is_token(f.name, f.name_size)) return false;
    for (size_t j = 0; j < f.name_size; ++j)
      if (f.name[j] >= 'A' && f.name[j] <= 'Z') return false;
    // HTAB is allowed inside a value (RFC 9110 §5.5), not at its ends.
    for (size_t j = 0; j < f.value_size; ++j)
      if ((f.value[j] < 0x20 && f.value[j] != '\t') || f.value[j] == 0x7F) return false;
    // The size test guards both index reads; an empty value passes.
    if (f.value_size > 0 && (ascii::is_space_or_tab(f.value[0]) || ascii::is_space_or_tab(f.value[f.value_size - 1])))
      return false;
    if (is_connection_specific(f)) return false;
    if (equals(f.name, f.name_size, "content-length")) {
      uint64_t value = 0;
      if (!ascii::parse_decimal_u64(f.value, f.value_size, value)) return false;
      // Repeats are compared as numbers: "5" then "05" passes, "5" then "6" fails.
      if (length_seen && value != length) return false;
      length_seen = true;
      length = value;
    }
  }
  return true;
}

}  // namespace wirl
