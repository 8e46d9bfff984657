// HTTP/2 wording of the internal errors, shared by H2Connection and Stream.
#pragma once

#include "common/error.h"
#include "module/python.h"

namespace wirl::py {

// Sets the exception an HTTP/2 engine error maps to; returns nullptr.
PyObject* raise_h2_error(Error error);

}  // namespace wirl::py
