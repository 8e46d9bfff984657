// Stream handles: each method resolves the connection, checks its arguments,
// converts headers and dispatches to the connection's engine.
#include "module/stream.h"

#include "module/connection.h"
#include "module/errors.h"
#include "module/header_list.h"
#ifdef WIRL_WITH_H2
#include "h2/connection.h"
#include "module/h2_errors.h"
#endif

namespace wirl::py {

namespace {

struct StreamObject {
  PyObject_HEAD
  PyObject* connection;
  unsigned long long stream_id;
};

PyTypeObject* StreamType;

#ifdef WIRL_WITH_H2
// Bodies at least this long are lent to the HTTP/2 engine by reference
// rather than copied into it.
constexpr size_t kMinLentBody = 4096;
#endif

inline StreamObject* as_stream(PyObject* o) { return reinterpret_cast<StreamObject*>(o); }

// The connection behind a handle, or nullptr with the RuntimeError set.
ConnectionObject* resolve(PyObject* object) {
  auto* connection = reinterpret_cast<ConnectionObject*>(as_stream(object)->connection);
  if (!connection->has_engine) {
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return nullptr;
  }
  if (connection->protocol == Protocol::Http1) {
    PyErr_SetString(PyExc_RuntimeError, "streams exist only on a multiplexed (HTTP/2 or HTTP/3) connection");
    return nullptr;
  }
  return connection;
}

#ifdef WIRL_WITH_H2
PyObject* done(Error error) {
  if (error != Error::None) return raise_h2_error(error);
  Py_RETURN_NONE;
}
#endif

PyObject* not_built() {
  PyErr_SetString(PyExc_RuntimeError, "connection is closed");
  return nullptr;
}

PyObject* send_response(PyObject* object, PyObject* args, PyObject* kwargs) {
  ConnectionObject* connection = resolve(object);
  if (connection == nullptr) return nullptr;
  static const char* keywords[] = {"status", "headers", "end_stream", nullptr};
  long status = 0;
  PyObject* header_sequence = Py_None;
  int end_stream = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "l|Op:send_response", const_cast<char**>(keywords), &status,
                                   &header_sequence, &end_stream))
    return nullptr;
  if (status < 0 || status > 999) {
    PyErr_SetString(PyExc_ValueError, "status code out of range");
    return nullptr;
  }
  HeaderList headers;
  if (!headers.convert(header_sequence)) return nullptr;
#ifdef WIRL_WITH_H2
  if (connection->protocol == Protocol::Http2)
    return done(connection->h2->send_head(static_cast<uint32_t>(as_stream(object)->stream_id),
                                          static_cast<int>(status), headers.data(), headers.size(), end_stream != 0));
#endif
  return not_built();
}

PyObject* send_informational(PyObject* object, PyObject* args, PyObject* kwargs) {
  ConnectionObject* connection = resolve(object);
  if (connection == nullptr) return nullptr;
  long status = 0;
  HeaderList headers;
  if (!parse_informational_arguments(args, kwargs, "HTTP/2 and HTTP/3 have no 101 Switching Protocols", status, headers)) return nullptr;
#ifdef WIRL_WITH_H2
  if (connection->protocol == Protocol::Http2)
    return done(connection->h2->send_head(static_cast<uint32_t>(as_stream(object)->stream_id),
                                          static_cast<int>(status), headers.data(), headers.size(), false));
#endif
  return not_built();
}

PyObject* send_data(PyObject* object, PyObject* data) {
  ConnectionObject* connection = resolve(object);
  if (connection == nullptr) return nullptr;
  Slice bytes;
  if (!bytes_argument(data, bytes)) return nullptr;
#ifdef WIRL_WITH_H2
  if (connection->protocol == Protocol::Http2) {
    // A bytes object cannot change, so the engine may keep a reference to it
    // instead of copying what it cannot send yet; it hands the reference
    // back through released_owners once done (at a later data_to_send).
    const bool lend = PyBytes_CheckExact(data) && bytes.size >= kMinLentBody;
    if (lend) Py_INCREF(data);
    bool taken = false;
    const Error error = connection->h2->queue_data(static_cast<uint32_t>(as_stream(object)->stream_id),
                                                   {bytes.data, bytes.size}, false,
                                                   lend ? reinterpret_cast<h2::BodyOwner>(data) : 0, &taken);
    if (lend && !taken) Py_DECREF(data);
    return done(error);
  }
#endif
  return not_built();
}

PyObject* end_message(PyObject* object, PyObject* args, PyObject* kwargs) {
  ConnectionObject* connection = resolve(object);
  if (connection == nullptr) return nullptr;
  HeaderList trailers;
  if (!parse_trailers_argument(args, kwargs, trailers)) return nullptr;
#ifdef WIRL_WITH_H2
  if (connection->protocol == Protocol::Http2)
    return done(connection->h2->end_message(static_cast<uint32_t>(as_stream(object)->stream_id), trailers.data(),
                                            trailers.size()));
#endif
  return not_built();
}

PyObject* reset(PyObject* object, PyObject* args, PyObject* kwargs) {
  ConnectionObject* connection = resolve(object);
  if (connection == nullptr) return nullptr;
  static const char* keywords[] = {"error_code", nullptr};
  PyObject* code_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:reset", const_cast<char**>(keywords), &code_object))
    return nullptr;
#ifdef WIRL_WITH_H2
  if (connection->protocol == Protocol::Http2) {
    uint32_t code = 8;  // CANCEL
    if (code_object != nullptr) {
      unsigned long value = PyLong_AsUnsignedLongMask(code_object);
      if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
      code = static_cast<uint32_t>(value);
    }
    return done(connection->h2->reset_stream(static_cast<uint32_t>(as_stream(object)->stream_id), code));
  }
#endif
  return not_built();
}

PyObject* get_stream_id(PyObject* object, void*) { return PyLong_FromUnsignedLongLong(as_stream(object)->stream_id); }

PyObject* get_send_window(PyObject* object, void*) {
  ConnectionObject* connection = resolve(object);
  if (connection == nullptr) return nullptr;
#ifdef WIRL_WITH_H2
  if (connection->protocol == Protocol::Http2) {
    auto window = connection->h2->stream_send_window(static_cast<uint32_t>(as_stream(object)->stream_id));
    if (!window) Py_RETURN_NONE;
    return PyLong_FromLongLong(*window);
  }
#endif
  return not_built();
}

PyObject* get_pending_bytes(PyObject* object, void*) {
  ConnectionObject* connection = resolve(object);
  if (connection == nullptr) return nullptr;
#ifdef WIRL_WITH_H2
  if (connection->protocol == Protocol::Http2) {
    auto pending = connection->h2->stream_pending_bytes(static_cast<uint32_t>(as_stream(object)->stream_id));
    if (!pending) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*pending);
  }
#endif
  return not_built();
}

PyObject* stream_repr(PyObject* object) {
  return PyUnicode_FromFormat("Stream(stream_id=%llu)", as_stream(object)->stream_id);
}

void stream_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  Py_CLEAR(as_stream(object)->connection);
  type->tp_free(object);
  Py_DECREF(type);
}

template <typename F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

PyMethodDef stream_methods[] = {
    {"send_response", as_cfunction(send_response), METH_VARARGS | METH_KEYWORDS,
     "send_response(status, headers=None, end_stream=False)"},
    {"send_informational", as_cfunction(send_informational), METH_VARARGS | METH_KEYWORDS,
     "send_informational(status, headers=None)"},
    {"send_data", send_data, METH_O, "send_data(data)"},
    {"end_message", as_cfunction(end_message), METH_VARARGS | METH_KEYWORDS, "end_message(trailers=None)"},
    {"reset", as_cfunction(reset), METH_VARARGS | METH_KEYWORDS, "reset(error_code=CANCEL)"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef stream_getset[] = {
    {"stream_id", get_stream_id, nullptr, "The stream id.", nullptr},
    {"send_window", get_send_window, nullptr, "The stream's send window, or None if it is not live.", nullptr},
    {"pending_bytes", get_pending_bytes, nullptr, "Body bytes waiting for send window, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

bool init_stream_type(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
      {Py_tp_methods, stream_methods},
      {Py_tp_getset, stream_getset},
      {Py_tp_doc, const_cast<char*>("A send handle for one stream of an HTTP/2 or HTTP/3 connection.")},
      {0, nullptr},
  };
  PyType_Spec spec{"wirl.Stream", sizeof(StreamObject), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  StreamType = reinterpret_cast<PyTypeObject*>(type);
  Py_INCREF(type);
  if (PyModule_AddObject(module, "Stream", type) < 0) {
    Py_DECREF(type);
    Py_DECREF(type);
    return false;
  }
  return true;
}

PyObject* new_stream(PyObject* connection, uint64_t stream_id) {
  auto* self = reinterpret_cast<StreamObject*>(StreamType->tp_alloc(StreamType, 0));
  if (self == nullptr) return nullptr;
  Py_INCREF(connection);
  self->connection = connection;
  self->stream_id = stream_id;
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace wirl::py
