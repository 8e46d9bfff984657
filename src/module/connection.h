// The connection object shared by H1Connection, H2Connection and H3Connection:
// one layout, a protocol tag every shared method dispatches on, and the
// engine it owns. The HTTP/1.1 engine lives inside the object itself.
#pragma once

#include <new>

#include "h1/engine.h"
#include "module/python.h"

namespace wirl::h2 {
class H2Connection;
struct H2Options;
}

namespace wirl::py {

enum class Protocol : uint8_t { Http1 = 0, Http2 = 1, Http3 = 2 };

struct ConnectionObject {
  PyObject_HEAD
  Protocol protocol;
  bool has_engine;
  PyObject* held_input;  // HTTP/1.1: the bytes object the engine refers to without a copy
  PyObject* upgrade;     // HTTP/1.1: the value of upgrade()
  h2::H2Connection* h2;  // HTTP/2: the separately allocated engine
  alignas(h1::H1Engine) unsigned char h1_storage[sizeof(h1::H1Engine)];

  h1::H1Engine* h1() { return std::launder(reinterpret_cast<h1::H1Engine*>(h1_storage)); }
};

extern PyTypeObject* ConnectionType;
extern PyTypeObject* H1ConnectionType;
extern PyTypeObject* H2ConnectionType;  // null when built without HTTP/2

// Creates Connection and the protocol classes and adds them to the module.
bool init_connection_types(PyObject* module);

// HTTP/1.1 methods (h1_connection.cc).
extern PyMethodDef h1_connection_methods[];
PyObject* h1_next_event(ConnectionObject* self, bool eager);
PyObject* new_h1_connection(PyTypeObject* type, long role);
void destroy_h1_engine(ConnectionObject* self);
PyObject* h1_receive_data(ConnectionObject* self, PyObject* data);
PyObject* h1_data_to_send(ConnectionObject* self);

// HTTP/2 methods (h2_connection.cc, built with the HTTP/2 engine).
extern PyMethodDef h2_connection_methods[];
extern PyGetSetDef h2_connection_getset[];
// Takes the HTTP/2 keywords (manual_flow_control) out of `kwargs`: `*rest`
// is a new dict without them, or nullptr when there were none. False with an
// exception set.
bool take_h2_options(PyObject* kwargs, PyObject** rest, h2::H2Options& options);
PyObject* new_h2_connection(PyTypeObject* type, long role, const h2::H2Options& options);
void destroy_h2_engine(ConnectionObject* self);
PyObject* h2_next_event(ConnectionObject* self);
PyObject* h2_receive_data(ConnectionObject* self, PyObject* data);
PyObject* h2_data_to_send(ConnectionObject* self);

// Returns the pending output as one bytes object and empties the buffer.
PyObject* drain_output(ByteBuffer& output);

// Shared by every protocol class: dispatch on the protocol tag.
PyObject* connection_receive_data(PyObject* self, PyObject* data);
PyObject* connection_data_to_send(PyObject* self, PyObject*);

// Calls `fn(bytes, may_hold)` with the bytes of a received-data argument: an
// exact bytes object in place, any other simple buffer through a view that
// is released before returning. False with the buffer TypeError set.
template <typename Fn>
bool with_received_bytes(PyObject* data, Fn&& fn) {
  if (PyBytes_CheckExact(data)) {
    fn(Slice{reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data)), static_cast<size_t>(PyBytes_GET_SIZE(data))},
       true);
    return true;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return false;
  fn(Slice{static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)}, false);
  PyBuffer_Release(&view);
  return true;
}

}  // namespace wirl::py
