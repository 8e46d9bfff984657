// Connection: the factory base class, the construction rules shared by the
// protocol classes, and the table through which the shared methods reach
// each protocol's engine.
#include "module/connection.h"

#include "module/errors.h"
#include "module/shared_bytes.h"

namespace wirl::py {

// One entry per protocol tag; a null entry would make the factory raise
// NotImplementedError for that protocol.
const ProtocolBinding* const kProtocolBindings[kProtocolCount] = {&kHttp1Binding, &kHttp2Binding, &kHttp3Binding};

namespace {

// The Python class of each protocol, created at import from its binding.
PyTypeObject* protocol_types[kProtocolCount];

// Set once by init_connection_types. connection_factory compares against it to tell a direct call
// from a subclass.
PyTypeObject* ConnectionType;

constexpr long kServer = 1;
constexpr long kClient = 2;

// Reads (role, protocol=default) the way every connection constructor does.
bool parse_role_protocol(PyObject* args, PyObject* kwargs, long default_protocol, long& role, long& protocol) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // Set before either way of parsing, since both leave protocol alone when the caller omits it.
  protocol = default_protocol;
  // A shortcut for one or two positional arguments. Anything else, including a wrong number of
  // them, goes to the general parser, which raises the matching TypeError.
  if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && (nargs == 1 || nargs == 2)) {
    role = PyLong_AsLong(PyTuple_GET_ITEM(args, 0));
    // PyLong_AsLong returns -1 both for an error and for a real -1, so the error flag decides. A
    // real -1 goes on to fail the role check with ValueError.
    if (role == -1 && PyErr_Occurred()) return false;
    if (nargs == 2) {
      protocol = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
      if (protocol == -1 && PyErr_Occurred()) return false;
    }
  } else {
    static const char* keywords[] = {"role", "protocol", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "l|l", const_cast<char**>(keywords), &role, &protocol))
      return false;
  }
  if (role != kServer && role != kClient) {
    PyErr_SetString(PyExc_ValueError, "role must be wirl.SERVER or wirl.CLIENT");
    return false;
  }
  if (protocol < 1 || protocol > static_cast<long>(kProtocolCount)) {
    PyErr_SetString(PyExc_ValueError, "protocol must be wirl.HTTP1, wirl.HTTP2, or wirl.HTTP3");
    return false;
  }
  return true;
}

// The protocol argument as the factory sees it before committing to a parse:
// conversion failures are ignored here and reported by the real parse.
long peek_protocol(PyObject* args, PyObject* kwargs) {
  // Both lookups give borrowed references, so nothing is released here.
  PyObject* candidate = nullptr;
  if (PyTuple_GET_SIZE(args) >= 2) candidate = PyTuple_GET_ITEM(args, 1);
  else if (kwargs != nullptr) candidate = PyDict_GetItemString(kwargs, "protocol");
  // Zero lies below the valid range, so a missing protocol falls through to the default in the
  // factory.
  if (candidate == nullptr) return 0;
  long protocol = PyLong_AsLong(candidate);
  // The pending exception must be cleared, or it would still be set while the chosen constructor
  // runs. The -1 is out of range, so HTTP/1.1's constructor parses the same value again and
  // reports it.
  if (protocol == -1 && PyErr_Occurred()) PyErr_Clear();
  return protocol;
}

// The Python value of a protocol tag (wirl.HTTP1 is 1).
constexpr long protocol_number(Protocol protocol) { return static_cast<long>(protocol) + 1; }

PyObject* connection_factory(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The type has to allow subclassing for the protocol classes to derive from it, so a subclass
  // made in Python is refused here, when it is called. The protocol classes have their own
  // constructor and do not come this way.
  if (type != ConnectionType) {
    PyErr_SetString(PyExc_TypeError,
                    "wirl.Connection is a factory and cannot be subclassed; call wirl.Connection(role, protocol=...) "
                    "to build an H1/H2/H3Connection");
    return nullptr;
  }
  // A valid protocol argument picks the class, whose constructor then parses
  // the very same arguments (HTTP/3 takes configuration keywords besides).
  // Without one, HTTP/1.1's constructor parses them and reports what is wrong,
  // the role first.
  long peeked = peek_protocol(args, kwargs);
  Protocol protocol = Protocol::Http1;
  // Python values start at 1 and tags at 0: 3 becomes tag 2, HTTP/3. Values such as 0 or 7 keep
  // the Http1 default.
  if (peeked >= 1 && peeked <= static_cast<long>(kProtocolCount)) protocol = static_cast<Protocol>(peeked - 1);
  const ProtocolBinding* binding = binding_of(protocol);
  if (binding == nullptr) {
    PyErr_Format(PyExc_NotImplementedError, "HTTP/%ld is not available in this build of wirl yet", peeked);
    return nullptr;
  }
  // Passing the protocol's own class makes the result an instance of that class rather than of the
  // base.
  return binding->construct(protocol_types[static_cast<size_t>(protocol)], args, kwargs);
}

// Shared by the base and all protocol classes. Construction can stop before an engine exists, so
// has_engine decides whether there is one to destroy. The type is read first because tp_free
// releases the object's memory, and its reference is dropped last, since instances of heap types
// hold one.
void connection_dealloc(PyObject* object) {
  auto* self = as_connection(object);
  PyTypeObject* type = Py_TYPE(object);
  if (self->has_engine) binding_of(self->protocol)->destroy_engine(self);
  Py_CLEAR(self->held_input);
  Py_CLEAR(self->upgrade);
  type->tp_free(object);
  Py_DECREF(type);
}

// Nothing reaches the engine until both the guard and the engine check have passed. The guard is a
// local, so it covers the whole engine call and is released on every return.
PyObject* connection_next_event(PyObject* object, PyObject*) {
  auto* self = as_connection(object);
  BusyGuard guard(self);
  if (!guard || !require_engine(self)) return nullptr;
  return binding_of(self->protocol)->next_event(self);
}

PyMethodDef connection_methods[] = {
    {"next_event", connection_next_event, METH_NOARGS,
     "next_event($self, /)\n--\n\n"
     "Return the next event parsed from the received input, or NEED_DATA when\n"
     "more input is needed (CONNECTION_CLOSED once an HTTP/1.1 or HTTP/3\n"
     "connection has ended). Call it until NEED_DATA after every receive:\n"
     "HTTP/2 and HTTP/3 answer SETTINGS, PING and flow control only as their\n"
     "events are taken.\n\n"
     "Raises RemoteProtocolError when the peer broke the protocol; HTTP/1.1\n"
     "and HTTP/2 repeat that error on every later call."},
    {nullptr, nullptr, 0, nullptr}};

// Creates a type and adds it to the module. The returned pointer carries its own reference, apart
// from the module's, so it remains valid even if the attribute is deleted from the module.
PyTypeObject* make_type(PyObject* module, const char* qualified_name, PyType_Slot* slots, unsigned long flags,
                        PyObject* bases) {
  // All classes use the same instance size, that of ConnectionObject, which is what lets the
  // shared methods treat any of them alike.
  PyType_Spec spec{qualified_name, sizeof(ConnectionObject), 0, static_cast<unsigned int>(flags), slots};
  PyObject* type = PyType_FromSpecWithBases(&spec, bases);
  if (type == nullptr) return nullptr;
  // PyModule_AddObject takes over one reference, but only on success. The second is for the
  // caller; on failure both are still ours and both are dropped.
  Py_INCREF(type);
  // sizeof counts the terminating zero, so 6 - 1 skips the five characters of the prefix:
  // "wirl.Connection" becomes "Connection".
  const char* name = qualified_name + sizeof("wirl.") - 1;
  if (PyModule_AddObject(module, name, type) < 0) {
    Py_DECREF(type);
    Py_DECREF(type);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* make_protocol_type(PyObject* module, const ProtocolBinding& binding, PyObject* bases) {
  // A slot number of 0 ends the list. A binding without getset turns its entry into that end mark,
  // so getset must stay last: a slot added after it would be ignored for such a binding. The slots
  // array itself is needed only during creation, but the method and getset tables must outlive the
  // type.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(binding.construct)},
      {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
      {Py_tp_methods, binding.methods},
      {Py_tp_doc, const_cast<char*>(binding.doc)},
      {binding.getset != nullptr ? Py_tp_getset : 0, binding.getset},
      {0, nullptr},
  };
  // Without the base-type flag, Python code cannot subclass the protocol classes.
  return make_type(module, binding.qualified_name, slots, Py_TPFLAGS_DEFAULT, bases);
}

}  // namespace

// For the constructor of a single protocol. An omitted protocol defaults to the class's own and
// passes; a valid but different one, such as 3 given to the HTTP/2 class, raises ValueError.
bool parse_role(PyObject* args, PyObject* kwargs, Protocol own, long& role) {
  long protocol = 0;
  if (!parse_role_protocol(args, kwargs, protocol_number(own), role, protocol)) return false;
  if (protocol == protocol_number(own)) return true;
  PyErr_SetString(PyExc_ValueError,
                  "protocol does not match this Connection subclass; construct wirl.Connection to choose by protocol");
  return false;
}

// Returns false in every case, so a check can raise and fail in one return statement.
bool raise_connection_closed() {
  PyErr_SetString(PyExc_RuntimeError, "connection is closed");
  return false;
}

// Hands over all pending output as one bytes object. The buffer is cleared only once that object
// exists, so a failed allocation loses no output and the call can be repeated.
PyObject* drain_output(ByteBuffer& output) {
  if (output.empty()) return empty_bytes();
  PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(output.data()),
                                               static_cast<Py_ssize_t>(output.size()));
  if (result != nullptr) output.clear();
  return result;
}

PyObject* connection_receive_data(PyObject* object, PyObject* data) {
  auto* self = as_connection(object);
  BusyGuard guard(self);
  if (!guard || !require_engine(self)) return nullptr;
  const ProtocolBinding* binding = binding_of(self->protocol);
  // A null entry marks a protocol whose input arrives as datagrams; the caller gets a RuntimeError
  // that names the method to use.
  if (binding->receive_data == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "receive_data is not valid for an %s connection; use receive_datagram",
                 binding->display_name);
    return nullptr;
  }
  return binding->receive_data(self, data);
}

PyObject* connection_data_to_send(PyObject* object, PyObject*) {
  auto* self = as_connection(object);
  BusyGuard guard(self);
  if (!guard || !require_engine(self)) return nullptr;
  return binding_of(self->protocol)->data_to_send(self);
}

// Creates the base class first, because the protocol classes need it as their base. The factory
// reads protocol_types, so this must have succeeded before any connection is built.
bool init_connection_types(PyObject* module) {
  PyType_Slot connection_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(connection_factory)},
      {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
      {Py_tp_methods, connection_methods},
      {Py_tp_doc, const_cast<char*>(
                      "Connection(role, protocol=1, **options)\n--\n\n"
                      "Build the connection class of `protocol`: H1Connection for HTTP1 (the\n"
                      "default), H2Connection for HTTP2, H3Connection for HTTP3, with the\n"
                      "options that class takes. `role` is SERVER or CLIENT. The base class of\n"
                      "the three; it cannot be subclassed.\n\n"
                      "Raises ValueError for an unknown role or protocol.")},
      {0, nullptr},
  };
  ConnectionType =
      make_type(module, "wirl.Connection", connection_slots, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, nullptr);
  if (ConnectionType == nullptr) return false;
  PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(ConnectionType));
  if (bases == nullptr) return false;
  bool ok = true;
  // Stops at the first class that cannot be created, leaving its Python exception set for the
  // caller.
  for (size_t i = 0; i < kProtocolCount && ok; ++i) {
    if (kProtocolBindings[i] == nullptr) continue;
    protocol_types[i] = make_protocol_type(module, *kProtocolBindings[i], bases);
    ok = protocol_types[i] != nullptr;
  }
  // The tuple was needed only while the classes were created, and it is released on success and
  // failure alike.
  Py_DECREF(bases);
  return ok;
}

}  // namespace wirl::py
