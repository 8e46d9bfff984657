// The exception classes of the module and the translation of internal error
// codes into exceptions with their fixed messages.
#pragma once

#include "common/error.h"
#include "module/python.h"

namespace wirl::py {

extern PyObject* ProtocolErrorType;
extern PyObject* RemoteProtocolErrorType;
extern PyObject* LocalProtocolErrorType;

// Creates the three exception classes and adds them to the module in order.
bool init_exceptions(PyObject* module);

// Which protocol's wording to use where a code is shared.
enum class ErrorContext : uint8_t { Http1, Http2, Http3 };

// Sets the exception for `error` and returns nullptr (for `return raise(...)`).
PyObject* raise_error(Error error, ErrorContext context = ErrorContext::Http1);

// The message of a code, or nullptr when it has none.
const char* error_message(Error error, ErrorContext context);

}  // namespace wirl::py
