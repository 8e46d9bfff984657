// The event types every engine reports (Request, Response, Data, EndOfMessage,
// RstStream, GoAway, Settings, Ping, WindowUpdate) and the NEED_DATA and
// CONNECTION_CLOSED sentinels. Builders take ownership of the object
// arguments they are given (references are stolen, also on failure).
#pragma once

#include <cstdint>

#include "common/slice.h"
#include "module/python.h"

namespace wirl::py {

extern PyObject* NeedDataSingleton;
extern PyObject* ConnectionClosedSingleton;

// Creates the event types and the sentinels and registers them on the module.
bool init_events(PyObject* module);

// `scheme` may be nullptr (HTTP/1.1: the event's scheme reads None).
PyObject* new_request(PyObject* method, PyObject* target, PyObject* path, PyObject* query, PyObject* http_version,
                      PyObject* headers, uint64_t stream_id, bool expect_continue, bool end_stream,
                      PyObject* scheme = nullptr);
// new_request from the slices of a parsed request head: the path is the
// target's own object when it is the whole target (no query), and an empty
// query is the shared empty bytes. Steals `http_version`, `headers` and
// `scheme` as new_request does.
PyObject* new_request_from_head(Slice method, Slice target, Slice path, Slice query, PyObject* http_version,
                                PyObject* headers, uint64_t stream_id, bool expect_continue, bool end_stream,
                                PyObject* scheme = nullptr);
PyObject* new_response(PyObject* status_code, PyObject* reason, PyObject* http_version, PyObject* headers,
                       uint64_t stream_id);
// `data` is a bytes object: Data events are not tracked by the garbage collector.
PyObject* new_data(PyObject* data, uint64_t stream_id);
PyObject* new_end_of_message(PyObject* trailers, uint64_t stream_id);
PyObject* new_rst_stream(PyObject* stream_id, PyObject* error_code);
PyObject* new_go_away(PyObject* last_stream_id, PyObject* error_code, PyObject* debug);
PyObject* new_settings(PyObject* params);
PyObject* new_ping(PyObject* ack, PyObject* data);
PyObject* new_window_update(PyObject* stream_id, PyObject* increment);

inline PyObject* need_data() {
  Py_INCREF(NeedDataSingleton);
  return NeedDataSingleton;
}
inline PyObject* connection_closed() {
  Py_INCREF(ConnectionClosedSingleton);
  return ConnectionClosedSingleton;
}

}  // namespace wirl::py
