// Stream: the send handle of one stream of an HTTP/2 (and later HTTP/3)
// connection. It holds the connection and an id; all state lives in the
// connection's engine.
#pragma once

#include <cstdint>

#include "module/python.h"

namespace wirl::py {

// Creates the Stream type and adds it to the module.
bool init_stream_type(PyObject* module);

// A new handle for `stream_id` on `connection` (a new reference).
PyObject* new_stream(PyObject* connection, uint64_t stream_id);

}  // namespace wirl::py
