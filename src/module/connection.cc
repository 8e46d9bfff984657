// Connection: the factory base class and the construction and dispatch rules
// shared by the protocol classes.
#include "module/connection.h"

#include "module/errors.h"
#ifdef WIRL_WITH_H2
#include "h2/connection.h"
#endif
#include "module/shared_bytes.h"

namespace wirl::py {

PyTypeObject* ConnectionType;
PyTypeObject* H1ConnectionType;
PyTypeObject* H2ConnectionType;

namespace {

constexpr long kServer = 1;
constexpr long kClient = 2;

// Reads (role, protocol=default) the way every connection constructor does.
bool parse_role_protocol(PyObject* args, PyObject* kwargs, long default_protocol, long& role, long& protocol) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  protocol = default_protocol;
  if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && (nargs == 1 || nargs == 2)) {
    role = PyLong_AsLong(PyTuple_GET_ITEM(args, 0));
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
  if (protocol < 1 || protocol > 3) {
    PyErr_SetString(PyExc_ValueError, "protocol must be wirl.HTTP1, wirl.HTTP2, or wirl.HTTP3");
    return false;
  }
  return true;
}

bool check_own_protocol(long protocol, long own) {
  if (protocol == own) return true;
  PyErr_SetString(PyExc_ValueError,
                  "protocol does not match this Connection subclass; construct wirl.Connection to choose by protocol");
  return false;
}

// The protocol argument as the factory sees it before committing to a parse:
// conversion failures are ignored here and reported by the real parse.
long peek_protocol(PyObject* args, PyObject* kwargs) {
  PyObject* candidate = nullptr;
  if (PyTuple_GET_SIZE(args) >= 2) candidate = PyTuple_GET_ITEM(args, 1);
  else if (kwargs != nullptr) candidate = PyDict_GetItemString(kwargs, "protocol");
  if (candidate == nullptr) return 0;
  long protocol = PyLong_AsLong(candidate);
  if (protocol == -1 && PyErr_Occurred()) PyErr_Clear();
  return protocol;
}

PyObject* protocol_not_built(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build of wirl yet", name);
  return nullptr;
}

#ifdef WIRL_WITH_H2
PyObject* h2_connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
#endif

PyObject* connection_factory(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (type != ConnectionType) {
    PyErr_SetString(PyExc_TypeError,
                    "wirl.Connection is a factory and cannot be subclassed; call wirl.Connection(role, protocol=...) "
                    "to build an H1/H2/H3Connection");
    return nullptr;
  }
  if (peek_protocol(args, kwargs) == 3) return protocol_not_built("HTTP/3");
  long role = 0, protocol = 0;
#ifdef WIRL_WITH_H2
  if (peek_protocol(args, kwargs) == 2) return h2_connection_new(H2ConnectionType, args, kwargs);
#endif
  if (!parse_role_protocol(args, kwargs, 1, role, protocol)) return nullptr;
  if (protocol == 2) {
#ifdef WIRL_WITH_H2
    return new_h2_connection(H2ConnectionType, role, h2::H2Options{});
#else
    return protocol_not_built("HTTP/2");
#endif
  }
  return new_h1_connection(H1ConnectionType, role);
}

PyObject* h1_connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  long role = 0, protocol = 0;
  if (!parse_role_protocol(args, kwargs, 1, role, protocol) || !check_own_protocol(protocol, 1)) return nullptr;
  return new_h1_connection(type, role);
}

#ifdef WIRL_WITH_H2
// H2Connection(role, protocol=HTTP2, *, manual_flow_control=False).
PyObject* h2_connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  h2::H2Options options;
  PyObject* rest = nullptr;
  if (!take_h2_options(kwargs, &rest, options)) return nullptr;
  long role = 0, protocol = 0;
  const bool parsed = parse_role_protocol(args, rest != nullptr ? rest : kwargs, 2, role, protocol) &&
                      check_own_protocol(protocol, 2);
  Py_XDECREF(rest);
  if (!parsed) return nullptr;
  return new_h2_connection(type, role, options);
}
#endif

void connection_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<ConnectionObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  if (self->has_engine && self->protocol == Protocol::Http1) destroy_h1_engine(self);
#ifdef WIRL_WITH_H2
  if (self->has_engine && self->protocol == Protocol::Http2) destroy_h2_engine(self);
#endif
  Py_CLEAR(self->held_input);
  Py_CLEAR(self->upgrade);
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* connection_next_event(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<ConnectionObject*>(object);
  if (!self->has_engine) {
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return nullptr;
  }
  switch (self->protocol) {
    case Protocol::Http1:
      return h1_next_event(self, false);
#ifdef WIRL_WITH_H2
    case Protocol::Http2:
      return h2_next_event(self);
#endif
    default:
      PyErr_SetString(PyExc_RuntimeError, "connection is closed");
      return nullptr;
  }
}

bool require_engine(ConnectionObject* self) {
  if (self->has_engine) return true;
  PyErr_SetString(PyExc_RuntimeError, "connection is closed");
  return false;
}

PyMethodDef connection_methods[] = {
    {"next_event", connection_next_event, METH_NOARGS,
     "next_event(): the next event, or NEED_DATA when more input is needed."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject* make_type(PyObject* module, const char* qualified_name, const char* name, PyType_Slot* slots,
                        unsigned long flags, PyObject* bases) {
  PyType_Spec spec{qualified_name, sizeof(ConnectionObject), 0, flags, slots};
  PyObject* type = PyType_FromSpecWithBases(&spec, bases);
  if (type == nullptr) return nullptr;
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, type) < 0) {
    Py_DECREF(type);
    Py_DECREF(type);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyObject* drain_output(ByteBuffer& output) {
  if (output.empty()) return empty_bytes();
  PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(output.data()),
                                               static_cast<Py_ssize_t>(output.size()));
  if (result != nullptr) output.clear();
  return result;
}

PyObject* connection_receive_data(PyObject* object, PyObject* data) {
  auto* self = reinterpret_cast<ConnectionObject*>(object);
  if (!require_engine(self)) return nullptr;
  switch (self->protocol) {
    case Protocol::Http1:
      return h1_receive_data(self, data);
#ifdef WIRL_WITH_H2
    case Protocol::Http2:
      return h2_receive_data(self, data);
#endif
    default:
      PyErr_SetString(PyExc_RuntimeError, "receive_data is not valid for an HTTP/3 connection; use receive_datagram");
      return nullptr;
  }
}

PyObject* connection_data_to_send(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<ConnectionObject*>(object);
  if (!require_engine(self)) return nullptr;
  switch (self->protocol) {
    case Protocol::Http1:
      return h1_data_to_send(self);
#ifdef WIRL_WITH_H2
    case Protocol::Http2:
      return h2_data_to_send(self);
#endif
    default:
      PyErr_SetString(PyExc_RuntimeError, "connection is closed");
      return nullptr;
  }
}

bool init_connection_types(PyObject* module) {
  PyType_Slot connection_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(connection_factory)},
      {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
      {Py_tp_methods, connection_methods},
      {Py_tp_doc, const_cast<char*>("Connection(role, protocol=HTTP1): build an H1/H2/H3Connection.")},
      {0, nullptr},
  };
  ConnectionType = make_type(module, "wirl.Connection", "Connection", connection_slots,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, nullptr);
  if (ConnectionType == nullptr) return false;
  PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(ConnectionType));
  if (bases == nullptr) return false;
  PyType_Slot h1_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(h1_connection_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
      {Py_tp_methods, h1_connection_methods},
      {Py_tp_doc, const_cast<char*>("H1Connection(role, protocol=HTTP1): an HTTP/1.1 connection.")},
      {0, nullptr},
  };
  H1ConnectionType = make_type(module, "wirl.H1Connection", "H1Connection", h1_slots, Py_TPFLAGS_DEFAULT, bases);
#ifdef WIRL_WITH_H2
  PyType_Slot h2_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(h2_connection_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
      {Py_tp_methods, h2_connection_methods},
      {Py_tp_getset, h2_connection_getset},
      {Py_tp_doc, const_cast<char*>("H2Connection(role, protocol=HTTP2): an HTTP/2 connection.")},
      {0, nullptr},
  };
  if (H1ConnectionType != nullptr)
    H2ConnectionType = make_type(module, "wirl.H2Connection", "H2Connection", h2_slots, Py_TPFLAGS_DEFAULT, bases);
  Py_DECREF(bases);
  return H1ConnectionType != nullptr && H2ConnectionType != nullptr;
#else
  Py_DECREF(bases);
  return H1ConnectionType != nullptr;
#endif
}

}  // namespace wirl::py
