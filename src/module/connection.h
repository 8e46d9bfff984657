// The connection object shared by H1Connection, H2Connection and H3Connection:
// one layout, a protocol tag every shared method dispatches on, and the
// engine it owns. The HTTP/1.1 engine lives inside the object itself.
#pragma once

#include <new>

#include "h1/engine.h"
#include "module/python.h"

namespace wirl::py {

enum class Protocol : uint8_t { Http1 = 0, Http2 = 1, Http3 = 2 };

struct ConnectionObject {
  PyObject_HEAD
  Protocol protocol;
  bool has_engine;
  PyObject* held_input;  // HTTP/1.1: the bytes object the engine refers to without a copy
  PyObject* upgrade;     // HTTP/1.1: the value of upgrade()
  alignas(h1::H1Engine) unsigned char h1_storage[sizeof(h1::H1Engine)];

  h1::H1Engine* h1() { return std::launder(reinterpret_cast<h1::H1Engine*>(h1_storage)); }
};

extern PyTypeObject* ConnectionType;
extern PyTypeObject* H1ConnectionType;

// Creates Connection and the protocol classes and adds them to the module.
bool init_connection_types(PyObject* module);

// HTTP/1.1 methods (h1_connection.cc).
extern PyMethodDef h1_connection_methods[];
PyObject* h1_next_event(ConnectionObject* self, bool eager);
PyObject* new_h1_connection(PyTypeObject* type, long role);
void destroy_h1_engine(ConnectionObject* self);

}  // namespace wirl::py
