// One HTTP/1.1 field line ("name: value") of a head or a trailer section, and
// the fast byte-class scans used on field values and request targets.
#pragma once

#include "common/error.h"
#include "h1/types.h"

namespace wirl::h1 {

// Parses the content of one field line (without its CRLF). On success `out`
// holds slices into `line`: the name, and the value with leading and trailing
// SP/HTAB removed (possibly empty). Any violation is Error::InvalidHeader:
// empty line, leading whitespace (obsolete folding, RFC 9112 §5.2), a name that
// is not a token, whitespace before the colon (RFC 9112 §5.1), or a value byte
// outside HTAB / SP..'~' / 0x80..0xFF.
Error parse_field_line(const uint8_t* line, size_t size, Field& out);

// True when every byte is HTAB, SP..'~' or 0x80..0xFF (an HTTP field value).
bool is_valid_field_value(const uint8_t* p, size_t n);

// True when every byte may appear in a request-target: visible ASCII
// (0x21..0x7E) but the double quote. Anything else must be percent-encoded
// (RFC 3986 §2.1).
bool is_valid_target(const uint8_t* p, size_t n);

// Calls `on_element(pointer, size)` for each comma-separated element of a list
// value, with SP/HTAB stripped from both ends; empty elements are skipped.
template <typename OnElement>
void for_each_list_element(Slice value, OnElement&& on_element) {
  const uint8_t* p = value.data;
  const uint8_t* end = value.data + value.size;
  while (p < end) {
    const uint8_t* start = p;
    while (p < end && *p != ',') ++p;
    const uint8_t* element = start;
    size_t size = static_cast<size_t>(p - start);
    while (size > 0 && (element[0] == ' ' || element[0] == '\t')) ++element, --size;
    while (size > 0 && (element[size - 1] == ' ' || element[size - 1] == '\t')) --size;
    if (size > 0) on_element(element, size);
    if (p < end) ++p;  // skip the comma
  }
}

}  // namespace wirl::h1
