// The exception classes of the module and the translation of internal errors
// into exceptions with their fixed messages, by one table per protocol.
#pragma once

#include <cstddef>

#include "common/error.h"
#include "module/python.h"

namespace wirl::py {

extern PyObject* ProtocolErrorType;
extern PyObject* RemoteProtocolErrorType;
extern PyObject* LocalProtocolErrorType;

// Creates the three exception classes and adds them to the module in order.
bool init_exceptions(PyObject* module);

// Whose table translates an error: the same internal error may read
// differently per protocol (ProtocolError is "unexpected end of data" for
// HTTP/1.1 and "HTTP/2 protocol error" for HTTP/2). A new engine adds its
// value here and its table in errors.cc.
enum class ErrorContext : uint8_t { Http1, Http2, Http3 };
inline constexpr size_t kErrorContextCount = 3;

// Sets the exception the context's table gives `error` and returns nullptr
// (for `return raise_error(...)`). OutOfMemory is MemoryError everywhere. An
// error missing from the table is a binding fault and raises RuntimeError
// "internal error <n>".
PyObject* raise_error(Error error, ErrorContext context = ErrorContext::Http1);

// The message the context's table gives `error`, or nullptr when it has none.
const char* error_message(Error error, ErrorContext context);

}  // namespace wirl::py
