// The request-target of an HTTP/1.1 request line (RFC 9112 §3.2): which of
// the four forms it takes, whether its method allows that form, and the path
// and query the application routes on.
#pragma once

#include <cstdint>

#include "h1/types.h"

namespace wirl::h1 {

enum class TargetForm : uint8_t {
  Origin,     // "/path?query"
  Absolute,   // "http://host/path?query", as sent to proxies
  Authority,  // "host:port", CONNECT only
  Asterisk,   // "*", OPTIONS only
};

struct RequestTarget {
  TargetForm form = TargetForm::Origin;
  Slice path;   // origin-form: up to the first "?"; absolute-form: the URI's path
                // ("/" when it has none, from static storage); otherwise the target
  Slice query;  // what follows the first "?" (empty, pointing at the end, when none)
};

// Classifies `target` for a request with `method`. False when a byte is not
// visible ASCII (0x21..0x7E) or is the double quote, or when the target fits
// none of the forms the method allows: CONNECT takes only authority-form,
// asterisk-form belongs to OPTIONS, and every other method takes origin-form
// or absolute-form. On success the slices point into `target` (or, for an
// empty absolute-form path, at a static "/").
bool parse_request_target(Slice method, Slice target, RequestTarget& out);

}  // namespace wirl::h1
