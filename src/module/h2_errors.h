// HTTP/2 wording of the internal errors, shared by H2Connection and Stream:
// the HTTP/2 table of errors.cc.
#pragma once

#include "module/errors.h"

namespace wirl::py {

// Sets the exception an HTTP/2 engine error maps to; returns nullptr.
inline PyObject* raise_h2_error(Error error) { return raise_error(error, ErrorContext::Http2); }

}  // namespace wirl::py
