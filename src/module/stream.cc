// Stream handles: each method guards and resolves the connection, checks its
// arguments, converts headers and calls the protocol's stream operations.
#include "module/stream.h"

#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/header_list.h"

namespace wirl::py {

namespace {

// Exposes one stream of a multiplexed connection to Python as a small handle made of a connection
// reference and a stream id. A method that touches stream state first builds a StreamCall, which
// locks the connection against re-entry and finds the operation table of its protocol. Only then
// does it convert its Python arguments and forward them, with the connection and the id, to that
// table. The handle caches no stream state, so several handles for the same id act on the same
// stream. init_stream_type must run before new_stream, which allocates from the type it stores.
struct StreamObject {
  PyObject_HEAD
  PyObject* connection;
  unsigned long long stream_id;
};

PyTypeObject* StreamType;

inline StreamObject* as_stream(PyObject* o) { return reinterpret_cast<StreamObject*>(o); }

// One call on a handle: holds the connection's BusyGuard for the whole call
// and finds the protocol's stream operations. False with the exception set
// (re-entrant call, no engine, or a protocol without streams).
class StreamCall {
 public:
  explicit StreamCall(PyObject* object)
      : connection_(as_connection(as_stream(object)->connection)),
        stream_id_(as_stream(object)->stream_id),
        guard_(connection_) {
    // Each failure leaves operations_ null, which is what operator bool reports. A caller must
    // test that before it uses operations(), which dereferences the pointer.
    if (!guard_ || !require_engine(connection_)) return;
    // The protocol's binding carries a null table when it has no streams, so this one check covers
    // every such protocol.
    operations_ = binding_of(connection_->protocol)->streams;
    if (operations_ == nullptr)
      PyErr_SetString(PyExc_RuntimeError, "streams exist only on a multiplexed (HTTP/2 or HTTP/3) connection");
  }
  explicit operator bool() const { return operations_ != nullptr; }
  const StreamOperations& operations() const { return *operations_; }
  ConnectionObject* connection() const { return connection_; }
  uint64_t stream_id() const { return stream_id_; }

 private:
  // Declared before guard_ because members are initialised in declaration order and guard_ is
  // built from this pointer.
  ConnectionObject* connection_;
  uint64_t stream_id_;
  BusyGuard guard_;
  const StreamOperations* operations_ = nullptr;
};

PyObject* send_response(PyObject* object, PyObject* args, PyObject* kwargs) {
  // Taken before the arguments are parsed, because converting them can run Python code, such as
  // the truth test of end_stream. A call back into the connection from there then meets the guard.
  // It is released when the function returns, on error paths too.
  StreamCall call(object);
  if (!call) return nullptr;
  static const char* keywords[] = {"status", "headers", "end_stream", nullptr};
  long status = 0;
  // Leaving headers out is the same as passing None.
  PyObject* header_sequence = Py_None;
  int end_stream = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "l|Op:send_response", const_cast<char**>(keywords), &status,
                                   &header_sequence, &end_stream))
    return nullptr;
  // Checked while status is still a long, so the cast to int below cannot cut off a large value.
  // This is only a range check: 0 and 999 pass here and are left to the operation to judge.
  if (status < 0 || status > 999) {
    PyErr_SetString(PyExc_ValueError, "status code out of range");
    return nullptr;
  }
  HeaderList headers;
  if (!headers.convert(header_sequence)) return nullptr;
  // The operation gets a pointer into headers, which stays alive in this frame until the call
  // returns.
  return call.operations().send_response(call.connection(), call.stream_id(), static_cast<int>(status),
                                         headers.data(), headers.size(), end_stream != 0);
}

PyObject* send_informational(PyObject* object, PyObject* args, PyObject* kwargs) {
  StreamCall call(object);
  if (!call) return nullptr;
  long status = 0;
  HeaderList headers;
  // The text is the protocol's reason for refusing status 101, handed to the parser shared with
  // other callers.
  if (!parse_informational_arguments(args, kwargs, "HTTP/2 and HTTP/3 have no 101 Switching Protocols", status,
                                     headers))
    return nullptr;
  return call.operations().send_informational(call.connection(), call.stream_id(), static_cast<int>(status),
                                              headers.data(), headers.size());
}

PyObject* send_data(PyObject* object, PyObject* data) {
  StreamCall call(object);
  if (!call) return nullptr;
  Slice bytes;
  if (!bytes_argument(data, bytes)) return nullptr;
  // Passes on the Python object as well as the slice of its bytes, so the operation has both at
  // hand.
  return call.operations().send_data(call.connection(), call.stream_id(), data, bytes);
}

PyObject* end_message(PyObject* object, PyObject* args, PyObject* kwargs) {
  StreamCall call(object);
  if (!call) return nullptr;
  HeaderList trailers;
  if (!parse_trailers_argument(args, kwargs, trailers)) return nullptr;
  return call.operations().end_message(call.connection(), call.stream_id(), trailers.data(), trailers.size());
}

PyObject* reset(PyObject* object, PyObject* args, PyObject* kwargs) {
  StreamCall call(object);
  if (!call) return nullptr;
  static const char* keywords[] = {"error_code", nullptr};
  // Stays null when the argument is omitted, which lets each protocol pick its own default code.
  // An explicit None arrives as an object, not as null. Conversion and range checks are left to
  // the operation too, since the rules differ by protocol.
  PyObject* code_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:reset", const_cast<char**>(keywords), &code_object))
    return nullptr;
  return call.operations().reset(call.connection(), call.stream_id(), code_object);
}

// Reads only the handle, so unlike the other two getters it needs no StreamCall and works while
// the connection is busy or has no engine.
PyObject* get_stream_id(PyObject* object, void*) { return PyLong_FromUnsignedLongLong(as_stream(object)->stream_id); }

PyObject* get_send_window(PyObject* object, void*) {
  // Reading the property takes the guard as well, so during another call on the connection it
  // raises instead of showing state halfway through a change.
  StreamCall call(object);
  if (!call) return nullptr;
  return call.operations().send_window(call.connection(), call.stream_id());
}

PyObject* get_pending_bytes(PyObject* object, void*) {
  StreamCall call(object);
  if (!call) return nullptr;
  return call.operations().pending_bytes(call.connection(), call.stream_id());
}

PyObject* stream_repr(PyObject* object) {
  return PyUnicode_FromFormat("Stream(stream_id=%llu)", as_stream(object)->stream_id);
}

void stream_dealloc(PyObject* object) {
  // Read before the memory is freed. An instance of a heap type holds a reference to its type,
  // taken by tp_alloc, and it is given back last.
  PyTypeObject* type = Py_TYPE(object);
  Py_CLEAR(as_stream(object)->connection);
  type->tp_free(object);
  Py_DECREF(type);
}

// The type keeps pointers into this table, so it must have static storage and end with the null
// entry. A docstring that opens with a signature and a "--" line gives Python the text signature;
// the one for reset has no such line and is shown as written.
PyMethodDef stream_methods[] = {
    {"send_response", as_cfunction(send_response), METH_VARARGS | METH_KEYWORDS,
     "send_response($self, /, status, headers=None, end_stream=False)\n--\n\n"
     "Server: send the final response head on this stream (names in lower\n"
     "case, no connection-specific fields); end_stream=True ends the stream\n"
     "with it (no body).\n\n"
     "Raises ValueError for a status outside 0..999, LocalProtocolError for an\n"
     "invalid status or field, a second final head, or a stream that is gone."},
    {"send_informational", as_cfunction(send_informational), METH_VARARGS | METH_KEYWORDS,
     "send_informational($self, /, status, headers=None)\n--\n\n"
     "Server: send an interim 1xx head before the final response.\n\n"
     "Raises ValueError for a status outside 100..199 or for 101, which HTTP/2\n"
     "and HTTP/3 do not have."},
    {"send_data", send_data, METH_O,
     "send_data($self, data, /)\n--\n\n"
     "Send body bytes (bytes only) after the head. Never refused for flow\n"
     "control: what the peer's window does not allow yet is parked and sent\n"
     "as it grows (see pending_bytes).\n\n"
     "Raises LocalProtocolError before the head, after the end of the\n"
     "message, past a declared content-length, or on a stream that is gone."},
    {"end_message", as_cfunction(end_message), METH_VARARGS | METH_KEYWORDS,
     "end_message($self, /, trailers=None)\n--\n\n"
     "End the outgoing message, with trailer fields (a last HEADERS frame).\n\n"
     "Raises LocalProtocolError when the message already ended, before a\n"
     "declared content-length is reached, or for a field not allowed in\n"
     "trailers."},
    {"reset", as_cfunction(reset), METH_VARARGS | METH_KEYWORDS,
     "reset(error_code=CANCEL)\n\n"
     "Abort the stream: RST_STREAM on HTTP/2 (CANCEL, 0x8, by default);\n"
     "RESET_STREAM and STOP_SENDING on HTTP/3 (H3_REQUEST_CANCELLED, 0x10c,\n"
     "by default). Parked body bytes are dropped.\n\n"
     "Raises ValueError for an HTTP/3 code of 2**62 or more."},
    {nullptr, nullptr, 0, nullptr}};

// The null setters make these attributes read-only.
PyGetSetDef stream_getset[] = {
    {"stream_id", get_stream_id, nullptr, "The stream id (int).", nullptr},
    {"send_window", get_send_window, nullptr,
     "How many body bytes the peer's flow control lets this stream send now\n"
     "(int), or None once the stream is gone.",
     nullptr},
    {"pending_bytes", get_pending_bytes, nullptr,
     "Body bytes parked on this stream waiting for flow-control window (int),\n"
     "or None once the stream is gone. Pause your producer while it is large.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

bool init_stream_type(PyObject* module) {
  // The slot array may be local because it is read only while the type is created, unlike the
  // method and getset tables it points to.
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
      {Py_tp_methods, stream_methods},
      {Py_tp_getset, stream_getset},
      {Py_tp_doc, const_cast<char*>(
                      "The send handle of one stream of an HTTP/2 or HTTP/3 connection, from\n"
                      "send_request() or connection.stream(stream_id). It holds a reference to\n"
                      "its connection and the stream id; the stream's state lives in the\n"
                      "connection. Drain the connection's data_to_send() after each call.")},
      {0, nullptr},
  };
  // Python code cannot instantiate the type, so a handle comes from new_stream with its connection
  // already set.
  PyType_Spec spec{"wirl.Stream", sizeof(StreamObject), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  StreamType = reinterpret_cast<PyTypeObject*>(type);
  // One reference stays with StreamType; the other is for PyModule_AddObject, which takes it over
  // only on success.
  Py_INCREF(type);
  if (PyModule_AddObject(module, "Stream", type) < 0) {
    Py_DECREF(type);
    Py_DECREF(type);
    return false;
  }
  return true;
}

// The object must be a ConnectionObject, since StreamCall casts it without a type check. The id is
// not looked up here; the operations receive it on each call.
PyObject* new_stream(PyObject* connection, uint64_t stream_id) {
  auto* self = reinterpret_cast<StreamObject*>(StreamType->tp_alloc(StreamType, 0));
  if (self == nullptr) return nullptr;
  // The handle's own reference keeps the connection alive as long as the handle exists;
  // stream_dealloc drops it.
  Py_INCREF(connection);
  self->connection = connection;
  self->stream_id = stream_id;
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace wirl::py
