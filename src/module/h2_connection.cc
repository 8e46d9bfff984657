// H2Connection methods and the translation of HTTP/2 engine events and
// errors into Python objects and exceptions.
#include <cstring>

#include "h2/connection.h"
#include "h2/frame.h"
#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/h2_errors.h"
#include "module/header_block.h"
#include "module/header_list.h"
#include "module/shared_bytes.h"
#include "module/stream.h"

namespace wirl::py {

namespace {

// The HTTP/2 engine, or nullptr with RuntimeError "`what` exists only on an
// HTTP/2 connection" (or "connection is closed").
h2::H2Connection* h2_engine_of(PyObject* object, const char* what) {
  auto* self = as_connection(object);
  // destroy_engine() clears has_engine and nulls h2 together, so this test has to come before the
  // pointer is handed out; callers check the result only against nullptr.
  if (!self->has_engine) {
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return nullptr;
  }
  if (self->protocol != Protocol::Http2) {
    PyErr_Format(PyExc_RuntimeError, "%s exists only on an HTTP/2 connection", what);
    return nullptr;
  }
  return self->h2;
}

// A stream ID argument: any integer-like object (one with __index__) from 1
// to 2^31 - 1. False with TypeError for a non-integer, ValueError "stream_id
// out of range for this connection" for any other integer.
bool stream_id_argument(PyObject* object, uint32_t& out) {
  // PyNumber_Index returns a new reference and may run the argument's own __index__. A bool passes
  // as an integer, so True names stream 1.
  PyObject* number = PyNumber_Index(object);
  if (number == nullptr) return false;
  int overflow = 0;
  const long long id = PyLong_AsLongLongAndOverflow(number, &overflow);
  Py_DECREF(number);
  // -1 alone does not mean failure: it is also the result for an argument of -1 and for a value
  // beyond 64 bits, neither of which sets an exception. Both fall through to the range test below
  // and get the ValueError.
  if (id == -1 && PyErr_Occurred()) return false;
  // Zero is refused because HTTP/2 reserves stream 0 for the connection itself. The largest
  // accepted id is 2147483647; 2147483648 fits a long long without overflow and is stopped by the
  // mask comparison.
  if (overflow != 0 || id < 1 || id > static_cast<long long>(h2::kStreamIdMask)) {
    PyErr_SetString(PyExc_ValueError, "stream_id out of range for this connection");
    return false;
  }
  out = static_cast<uint32_t>(id);
  return true;
}

// A byte count argument: an integer-like object from 0 to 2^64 - 1, taken
// exactly (never modulo 2^64, which would turn -1 into "everything"). False
// with TypeError for a non-integer, ValueError "length must be a
// non-negative integer" below 0, OverflowError above 2^64 - 1.
bool length_argument(PyObject* object, uint64_t& out) {
  PyObject* number = PyNumber_Index(object);
  if (number == nullptr) return false;
  int overflow = 0;
  // The signed conversion serves to find the sign; the value itself is read again below. For -5 it
  // gives -5, for -2^70 it sets overflow to -1, and both are reported as negative. For 2^63
  // overflow is +1, which passes on to the unsigned conversion.
  const long long signed_value = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (signed_value == -1 && PyErr_Occurred()) {
    Py_DECREF(number);
    return false;
  }
  if (overflow < 0 || (overflow == 0 && signed_value < 0)) {
    Py_DECREF(number);
    PyErr_SetString(PyExc_ValueError, "length must be a non-negative integer");
    return false;
  }
  // The number is known to be non-negative here, so the only failure left is a value of 2^64 or
  // more, for which Python sets OverflowError. This second read is why `number` is kept alive past
  // the first conversion and released separately on each early return.
  const unsigned long long value = PyLong_AsUnsignedLongLong(number);
  Py_DECREF(number);
  // 2^64 - 1 is a legal length with the same bits as the error result, so only a pending exception
  // tells the two apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// The version is the single character '2': HTTP/2 has no minor version number, and its messages do
// not carry one.
PyObject* http2_version() {
  static const uint8_t two = '2';
  return version_bytes(&two, 1);
}

// Returns a new list of (id, value) tuples in the order the engine reports them, without merging
// repeated ids. An event with no settings gives an empty list.
PyObject* settings_list(const h2::H2Event& event) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(event.settings_count));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < event.settings_count; ++i) {
    // The "k" format reads an unsigned long from the variable arguments, so both casts are
    // required: nothing converts a narrower integer to that width in a variadic call.
    PyObject* pair = Py_BuildValue("(kk)", static_cast<unsigned long>(event.settings[i].id),
                                   static_cast<unsigned long>(event.settings[i].value));
    if (pair == nullptr) {
      // The slots not yet filled are still null, which list deallocation accepts, so one release
      // frees the list and the pairs already stored.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to `pair`, so it is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

// Turns one engine event into the matching Python event object. Slices in `event` may point into
// input the engine is still holding, so next_event() calls this before it lets go of that input.
PyObject* build_event(const h2::H2Event& event) {
  switch (event.kind) {
    case h2::H2EventKind::NeedData:
      return need_data();
    case h2::H2EventKind::Request:
      return new_request_from_head(event.method, event.target, event.path, event.query, http2_version(),
                                   field_list(event.fields, event.field_count), event.stream_id, false,
                                   event.end_stream, header_value_bytes(event.scheme.data, event.scheme.size));
    case h2::H2EventKind::Response:
      // HTTP/2 responses have a status code but no reason phrase, so an empty bytes object is
      // passed in that place.
      return new_response(PyLong_FromLong(event.status), empty_bytes(), http2_version(),
                          field_list(event.fields, event.field_count), event.stream_id);
    case h2::H2EventKind::Data:
      // The body is copied into a bytes object of its own, so the event stays valid after the
      // received buffer is released.
      return new_data(new_bytes(event.data), event.stream_id);
    case h2::H2EventKind::EndOfMessage:
      return new_end_of_message(field_list(event.fields, event.field_count), event.stream_id);
    case h2::H2EventKind::RstStream:
      return new_rst_stream(PyLong_FromUnsignedLong(event.stream_id), PyLong_FromUnsignedLong(event.error_code));
    case h2::H2EventKind::GoAway:
      return new_go_away(PyLong_FromUnsignedLong(event.last_stream_id), PyLong_FromUnsignedLong(event.error_code),
                         new_bytes(event.data));
    case h2::H2EventKind::Settings:
      return new_settings(settings_list(event));
    case h2::H2EventKind::Ping: {
      PyObject* ack = event.ack ? Py_True : Py_False;
      // Py_True and Py_False are borrowed, so a reference is added to put `ack` on the same
      // footing as the newly created objects given to the event constructors.
      Py_INCREF(ack);
      return new_ping(ack, new_bytes(event.data));
    }
    case h2::H2EventKind::WindowUpdate:
      return new_window_update(PyLong_FromUnsignedLong(event.stream_id), PyLong_FromUnsignedLong(event.increment));
  }
  // Each case above returns, so this is reached only for a kind outside those listed. Leaving out
  // a default label lets the compiler warn when an enumerator has no case.
  return need_data();
}

PyObject* initiate_connection(PyObject* object, PyObject*) {
  // The guard comes before the engine lookup and lasts until the method returns, so the raw engine
  // pointer is used entirely under it. The other methods that call h2_engine_of() follow the same
  // order.
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h2::H2Connection* engine = h2_engine_of(object, "initiate_connection()");
  if (engine == nullptr) return nullptr;
  if (Error e = engine->initiate_connection(); e != Error::None) return raise_h2_error(e);
  Py_RETURN_NONE;
}

PyObject* send_request(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h2::H2Connection* engine = h2_engine_of(object, "send_request()");
  if (engine == nullptr) return nullptr;
  Slice method, target, version;
  HeaderList headers;
  if (!parse_request_arguments(args, nargs, method, target, version, headers)) return nullptr;
  // `headers` owns the converted field array and must outlive this call. `version` was parsed to
  // keep the four-argument signature but is not passed on. The result holds either the new
  // stream's id or an error, so value() is read only after ok().
  Result<uint32_t> opened = engine->open_request(method, target, headers.data(), headers.size());
  if (!opened.ok()) return raise_h2_error(opened.error());
  return new_stream(object, opened.value());
}

PyObject* stream(PyObject* object, PyObject* arg) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  // The pointer is not needed, only the check: a closed connection or one of another protocol is
  // refused before the argument is converted.
  if (h2_engine_of(object, "stream()") == nullptr) return nullptr;
  uint32_t id = 0;
  if (!stream_id_argument(arg, id)) return nullptr;
  return new_stream(object, id);
}

PyObject* close(PyObject* object, PyObject* args, PyObject* kwargs) {
  // Argument conversion below can run Python code through __index__ while `engine` is already in
  // hand, so the guard has to cover the conversions as well as the engine call.
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h2::H2Connection* engine = h2_engine_of(object, "close()");
  if (engine == nullptr) return nullptr;
  static const char* keywords[] = {"error_code", "last_stream_id", nullptr};
  PyObject* error_code_object = nullptr;
  PyObject* last_stream_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:close", const_cast<char**>(keywords), &error_code_object,
                                   &last_stream_object))
    return nullptr;
  uint32_t error_code = 0;
  if (error_code_object != nullptr) {
    // Taken modulo 2^32: a larger code is truncated, not refused.
    unsigned long value = PyLong_AsUnsignedLongMask(error_code_object);
    // An argument of -1 also yields this value, but without an exception, and goes on as
    // 4294967295. In the same way 4294967298 becomes 2.
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    error_code = static_cast<uint32_t>(value);
  }
  // An empty optional leaves the choice of id to the engine, while an explicit 0 is passed on as a
  // real limit. The two must stay distinct, so 0 cannot serve as the default here.
  std::optional<uint32_t> last_stream_id;
  if (last_stream_object != Py_None) {
    // Stricter than stream_id_argument(): only int and its subclasses are accepted, __index__ is
    // not consulted, and a wrong type gives ValueError rather than TypeError.
    if (!PyLong_Check(last_stream_object)) {
      PyErr_SetString(PyExc_ValueError, "last_stream_id must be a non-negative integer");
      return nullptr;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(last_stream_object, &overflow);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    // Both tests are needed because an overflowing conversion returns -1 whatever the sign.
    // Looking at `value` alone would report 2^70 as negative; with overflow at +1 it goes on to
    // the 31-bit limit message instead.
    if (overflow < 0 || (overflow == 0 && value < 0)) {
      PyErr_SetString(PyExc_ValueError, "last_stream_id must be a non-negative integer");
      return nullptr;
    }
    if (overflow > 0 || value > static_cast<long long>(h2::kStreamIdMask)) {
      PyErr_SetString(PyExc_ValueError, "last_stream_id exceeds the 31-bit HTTP/2 limit");
      return nullptr;
    }
    last_stream_id = static_cast<uint32_t>(value);
  }
  if (Error e = engine->close(error_code, last_stream_id); e != Error::None) return raise_h2_error(e);
  Py_RETURN_NONE;
}

PyObject* consume_data(PyObject* object, PyObject* args, PyObject* kwargs) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h2::H2Connection* engine = h2_engine_of(object, "consume_data()");
  if (engine == nullptr) return nullptr;
  static const char* keywords[] = {"stream_id", "length", nullptr};
  // Both arguments are required by the "OO" format, so these pointers are set whenever parsing
  // succeeds and are not read otherwise.
  PyObject *stream_object, *length_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:consume_data", const_cast<char**>(keywords), &stream_object,
                                   &length_object))
    return nullptr;
  uint32_t stream_id = 0;
  uint64_t length = 0;
  // The stream id is converted first and a failure there skips the length, so with two bad
  // arguments the exception concerns the stream id. The engine is not touched until both are
  // valid.
  if (!stream_id_argument(stream_object, stream_id) || !length_argument(length_object, length)) return nullptr;
  if (Error e = engine->consume_data(stream_id, length); e != Error::None) return raise_h2_error(e);
  Py_RETURN_NONE;
}

PyObject* has_pending_send(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h2::H2Connection* engine = h2_engine_of(object, "has_pending_send()");
  if (engine == nullptr) return nullptr;
  return PyBool_FromLong(engine->has_pending_send());
}

PyObject* send_window(PyObject* object, void*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  // The name is given without parentheses because this is an attribute, and it appears as written
  // in the RuntimeError text.
  h2::H2Connection* engine = h2_engine_of(object, "send_window");
  if (engine == nullptr) return nullptr;
  return PyLong_FromLongLong(engine->send_window());
}

PyObject* initiate_upgrade_connection(PyObject* object, PyObject* args, PyObject* kwargs) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h2::H2Connection* engine = h2_engine_of(object, "initiate_upgrade_connection()");
  if (engine == nullptr) return nullptr;
  static const char* keywords[] = {"method", "target", "headers", "settings_header", nullptr};
  PyObject *method_object, *target_object, *header_sequence, *settings_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:initiate_upgrade_connection", const_cast<char**>(keywords),
                                   &method_object, &target_object, &header_sequence, &settings_object))
    return nullptr;
  Slice method, target, settings_value;
  if (!bytes_argument(method_object, method) || !bytes_argument(target_object, target)) return nullptr;
  // None means the caller gave no settings value, and `settings_value` then stays unused. Anything
  // else must pass the bytes conversion and is decoded below.
  if (settings_object != Py_None && !bytes_argument(settings_object, settings_value)) return nullptr;
  HeaderList headers;
  if (!headers.convert(header_sequence)) return nullptr;
  // This buffer owns the decoded settings, and the engine is given only a view of it, so it has to
  // live until initiate_upgrade() returns. With no settings value the view is empty.
  ByteBuffer payload;
  if (settings_object != Py_None) {
    // Decoding comes before the engine call, so a malformed value raises without the upgrade
    // having been started.
    if (Error e = h2::decode_http2_settings(settings_value, payload); e != Error::None) return raise_h2_error(e);
  }
  if (Error e = engine->initiate_upgrade(method, target, headers.data(), headers.size(), payload.view());
      e != Error::None)
    return raise_h2_error(e);
  // The id is fixed: a request carried over by an h2c upgrade becomes stream 1 by protocol rule.
  return new_stream(object, 1);
}

// The flags must match each function's signature: METH_FASTCALL passes an argument array and a
// count, METH_VARARGS | METH_KEYWORDS a tuple and a dict. as_cfunction() adapts the functions
// whose type is not the plain two-argument one. Python takes the signature it shows from the first
// docstring line, up to the "--" separator, so that layout must be kept. The row of nulls ends the
// table.
PyMethodDef methods[] = {
    {"receive_data", connection_receive_data, METH_O,
     "receive_data($self, data, /)\n--\n\n"
     "Hand the connection bytes received from the peer (any bytes-like\n"
     "object); b'' says the peer closed its side. Frames are parsed in\n"
     "next_event().\n\n"
     "Raises RemoteProtocolError when the unparsed input would pass 8 MiB\n"
     "(GOAWAY ENHANCE_YOUR_CALM is queued) or when the connection has already\n"
     "failed (the error is latched)."},
    {"data_to_send", connection_data_to_send, METH_NOARGS,
     "data_to_send($self, /)\n--\n\n"
     "Return the bytes queued for the peer (b'' when none) and clear them:\n"
     "frames from send calls and the SETTINGS and PING acknowledgements and\n"
     "WINDOW_UPDATEs written as events were taken. Write them out after every\n"
     "receive/next_event round and every send."},
    {"initiate_connection", initiate_connection, METH_NOARGS,
     "initiate_connection($self, /)\n--\n\n"
     "Write the connection preface now (a client's magic and SETTINGS, a\n"
     "server's SETTINGS) instead of with the first send or event. Idempotent."},
    {"send_request", as_cfunction(send_request), METH_FASTCALL,
     "send_request($self, method, target, version, headers, /)\n--\n\n"
     "Client: open a stream with a request head and return its Stream; send\n"
     "the body and end it on the Stream. A host field becomes :authority and\n"
     "a :scheme field picks the scheme (https by default); names must be\n"
     "lower case. `version` is ignored.\n\n"
     "Raises LocalProtocolError for an invalid field or when the peer's\n"
     "SETTINGS_MAX_CONCURRENT_STREAMS is reached (wait for a stream to end)."},
    {"initiate_upgrade_connection", as_cfunction(initiate_upgrade_connection), METH_VARARGS | METH_KEYWORDS,
     "initiate_upgrade_connection($self, /, method, target, headers, settings_header=None)\n--\n\n"
     "Server, before any bytes were received: take over an HTTP/1.1 request\n"
     "that asked to upgrade to h2c as stream 1, applying the client's\n"
     "HTTP2-Settings value (base64url bytes); returns stream 1's Stream, on\n"
     "which the response goes. Send 101 on the HTTP/1.1 connection first.\n\n"
     "Raises ValueError for a bad HTTP2-Settings value, LocalProtocolError\n"
     "for a request HTTP/2 cannot carry, RuntimeError once started."},
    {"stream", stream, METH_O,
     "stream($self, stream_id, /)\n--\n\n"
     "Return a Stream handle for `stream_id`, typically a stream whose Request\n"
     "event arrived. The handle does not check that the stream exists: its\n"
     "send calls do.\n\n"
     "Raises ValueError for an id outside 1..2**31-1."},
    {"close", as_cfunction(close), METH_VARARGS | METH_KEYWORDS,
     "close($self, /, error_code=0, last_stream_id=None)\n--\n\n"
     "Send GOAWAY (error_code 0 is NO_ERROR). last_stream_id defaults to the\n"
     "highest stream the peer opened; streams above it are not processed.\n"
     "The connection keeps working for the streams below; call it again with\n"
     "a lower id to refuse more.\n\n"
     "Raises ValueError for a last_stream_id outside 0..2**31-1."},
    {"consume_data", as_cfunction(consume_data), METH_VARARGS | METH_KEYWORDS,
     "consume_data($self, /, stream_id, length)\n--\n\n"
     "With manual_flow_control=True: return `length` bytes of receive window\n"
     "for body data the application has used, so the peer may send more\n"
     "(at most what was received and not yet returned; an unknown stream is\n"
     "ignored). Without it the window returns as Data events are taken and\n"
     "this does nothing.\n\n"
     "Raises ValueError for a stream id outside 1..2**31-1 or a negative length."},
    {"has_pending_send", has_pending_send, METH_NOARGS,
     "has_pending_send($self, /)\n--\n\n"
     "Whether any stream still has body bytes or an end of message parked\n"
     "waiting for the peer's flow-control window."},
    {nullptr, nullptr, 0, nullptr}};

// The null setter makes the attribute read-only.
PyGetSetDef getset[] = {
    {"send_window", send_window, nullptr,
     "The connection-level send window (int; may be negative after the peer\n"
     "shrank its initial window).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Takes the HTTP/2 keywords (manual_flow_control) out of `kwargs`: `*rest`
// is a new dict without them, or nullptr when there were none. False with an
// exception set.
bool take_options(PyObject* kwargs, PyObject** rest, h2::H2Options& options) {
  *rest = nullptr;
  // Returning true with `*rest` still null tells construct() to parse the original `kwargs`, so no
  // dict is copied when the option is absent.
  if (kwargs == nullptr) return true;
  PyObject* manual = PyDict_GetItemString(kwargs, "manual_flow_control");
  if (manual == nullptr) return true;
  // Any object with a truth value is accepted, so 1 works like True. A negative result means that
  // evaluating the truth value raised.
  const int flag = PyObject_IsTrue(manual);
  if (flag < 0) return false;
  options.manual_flow_control = flag != 0;
  *rest = PyDict_Copy(kwargs);
  // The option is deleted from a copy, so the dict that was passed in keeps its contents. The copy
  // belongs to the caller only on success; the failure path below releases it.
  if (*rest == nullptr) return false;
  if (PyDict_DelItemString(*rest, "manual_flow_control") < 0) {
    Py_CLEAR(*rest);
    return false;
  }
  return true;
}

// H2Connection(role, protocol=HTTP2, *, manual_flow_control=False); also what
// wirl.Connection(role, HTTP2, ...) calls with its own arguments.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  h2::H2Options options;
  PyObject* rest = nullptr;
  if (!take_options(kwargs, &rest, options)) return nullptr;
  long role = 0;
  // parse_role() sees only the arguments left after the HTTP/2 option was removed. The result is
  // stored so that `rest` can be released once for both outcomes.
  const bool parsed = parse_role(args, rest != nullptr ? rest : kwargs, Protocol::Http2, role);
  Py_XDECREF(rest);
  if (!parsed) return nullptr;
  // tp_alloc returns zero-filled memory, so h2, held_input and has_engine start out as null and
  // false, and the object can be released safely on the failure path below.
  auto* self = reinterpret_cast<ConnectionObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->protocol = Protocol::Http2;
  self->h2 = new (std::nothrow) h2::H2Connection(role == 2, options);
  if (self->h2 == nullptr || !self->h2->valid()) {
    // Deleting a null pointer does nothing, so one branch serves both a failed allocation and an
    // engine that reports itself unusable. h2 is nulled before the object is released so that its
    // deallocation cannot meet a dangling pointer.
    delete self->h2;
    self->h2 = nullptr;
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  // Set last, once the engine is known to be usable, because h2_engine_of() relies on this flag
  // before returning the pointer.
  self->has_engine = true;
  return reinterpret_cast<PyObject*>(self);
}

// Releases the body objects the engine no longer uses (see stream_send_data).
// Each is an exact bytes object, so releasing it runs no Python code.
void release_body_owners(h2::H2Connection* engine) {
  // Each owner is a bytes pointer that stream_send_data() cast to an integer, and it stands for
  // exactly one reference. The list is forgotten straight afterwards; otherwise the next call
  // would release the same references again.
  for (h2::BodyOwner owner : engine->released_owners()) Py_DECREF(reinterpret_cast<PyObject*>(owner));
  engine->forget_released_owners();
}

// Before deletion, release_all_owners() makes the engine hand back the bodies it still has queued,
// and their references are dropped. Deleting first would lose the only record of them and leak the
// objects. With h2 already null this only resets the fields, so a second call is harmless.
void destroy_engine(ConnectionObject* self) {
  if (self->h2 != nullptr) {
    self->h2->release_all_owners();
    release_body_owners(self->h2);
  }
  delete self->h2;
  self->h2 = nullptr;
  self->has_engine = false;
}

PyObject* next_event(ConnectionObject* self) {
  h2::H2Event event;
  Error error = self->h2->next_event(event);
  // `result` may be nullptr with an exception pending. The held input is still checked after that,
  // since a failing call can also have finished with it.
  PyObject* result = error == Error::None ? build_event(event) : raise_h2_error(error);
  // The event has been built (its Data copied out), so received bytes the
  // engine parsed to the end can go.
  if (self->held_input != nullptr && !self->h2->holds_input()) Py_CLEAR(self->held_input);
  return result;
}

// The argument's buffer is exported before the engine is touched (an export
// may run Python code), and the previously held object is released only
// after the engine has copied what it still needed of it.
PyObject* receive_data(ConnectionObject* self, PyObject* data) {
  ReceivedBytes bytes(data);
  if (!bytes) return nullptr;
  Error error = Error::None;
  bool held = false;
  // The old object is only remembered here. The engine may still be reading from it, so its
  // reference stays in place until receive() or receive_eof() has run.
  PyObject* previously_held = self->held_input;
  // A failed connection repeats its failure; otherwise b'' marks end of input.
  if (bytes.slice().size == 0 && !self->h2->failed()) {
    self->h2->receive_eof();
  } else {
    error = self->h2->receive(bytes.span(), bytes.may_hold());
    // When the new bytes may not be held, `held` stays false even if the engine still holds input.
    // The earlier object is then kept by the branches below for as long as holds_input() is true.
    held = bytes.may_hold() && self->h2->holds_input();
  }
  if (held) {
    // Parsed in place: the engine reads these bytes until holds_input()
    // turns false (checked after each event). An exact bytes object, so
    // releasing the old one runs no Python code.
    Py_INCREF(data);
    // The new reference is taken before the old one is dropped, so passing the same object twice
    // in a row cannot free it in between.
    self->held_input = data;
    Py_XDECREF(previously_held);
  } else if (previously_held != nullptr && !self->h2->holds_input()) {
    self->held_input = nullptr;
    Py_DECREF(previously_held);
  }
  // The error is raised only after the references are settled, so held_input matches the engine's
  // state on failure too.
  if (error != Error::None) return raise_h2_error(error);
  Py_RETURN_NONE;
}

PyObject* data_to_send(ConnectionObject* self) {
  h2::H2Connection* engine = self->h2;
  const size_t size = engine->output_size();
  // Allocation comes before draining, so running out of memory leaves the output queued for a
  // later call. The new bytes object starts uninitialized and may be written to because nobody
  // else has seen it yet; the empty object is not written to, and the drain gets a null pointer
  // instead.
  PyObject* result = size == 0 ? empty_bytes() : PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (result == nullptr) return nullptr;
  // One copy of every byte, referenced body bytes included, straight into
  // the object handed out.
  engine->drain_output(size == 0 ? nullptr : reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result)));
  // This must follow the drain, which copies out of the lent bodies. It also runs when there was
  // nothing to send, so bodies the engine has dropped are released then as well.
  release_body_owners(engine);
  return result;
}

// Stream handle operations (module/stream.cc has converted the arguments).

uint32_t h2_stream_id(uint64_t stream_id) { return static_cast<uint32_t>(stream_id); }

// Shared ending of the stream operations that return nothing: None on success, otherwise the
// Python exception for the engine's error.
PyObject* done(Error error) {
  if (error != Error::None) return raise_h2_error(error);
  Py_RETURN_NONE;
}

PyObject* stream_send_response(ConnectionObject* self, uint64_t stream_id, int status, const Field* headers,
                               size_t count, bool end_stream) {
  return done(self->h2->send_head(h2_stream_id(stream_id), status, headers, count, end_stream));
}

PyObject* stream_send_informational(ConnectionObject* self, uint64_t stream_id, int status, const Field* headers,
                                    size_t count) {
  // An informational response is followed by the final one, so it can never end the stream and the
  // flag is fixed to false.
  return done(self->h2->send_head(h2_stream_id(stream_id), status, headers, count, false));
}

// Bodies at least this long are lent to the engine by reference rather than
// copied into it.
constexpr size_t kMinLentBody = 4096;

PyObject* stream_send_data(ConnectionObject* self, uint64_t stream_id, PyObject* data, Slice bytes) {
  // A bytes object cannot change, so the engine may keep a reference to it
  // instead of copying what it cannot send yet; it hands the reference back
  // through released_owners once done (at a later data_to_send).
  const bool lend = PyBytes_CheckExact(data) && bytes.size >= kMinLentBody;
  // The reference is taken before the call so that the engine never holds a body it does not own.
  // A bytes object of 5000 bytes is lent; one of 4095 bytes, or a bytearray of any size, is passed
  // with owner 0 and no reference is added.
  if (lend) Py_INCREF(data);
  bool taken = false;
  const Error error = self->h2->queue_data(h2_stream_id(stream_id), {bytes.data, bytes.size}, false,
                                           lend ? reinterpret_cast<h2::BodyOwner>(data) : 0, &taken);
  // `taken`, not the error, decides who owns the reference. If the engine did not keep it, it is
  // dropped here, on success as well as on failure; if it did, release_body_owners() drops it
  // later.
  if (lend && !taken) Py_DECREF(data);
  return done(error);
}

PyObject* stream_end_message(ConnectionObject* self, uint64_t stream_id, const Field* trailers, size_t count) {
  return done(self->h2->end_message(h2_stream_id(stream_id), trailers, count));
}

PyObject* stream_reset(ConnectionObject* self, uint64_t stream_id, PyObject* code_object) {
  uint32_t code = 8;  // CANCEL
  // A null object means no code was given, and the default stands. A given code is reduced modulo
  // 2^32 as in close().
  if (code_object != nullptr) {
    unsigned long value = PyLong_AsUnsignedLongMask(code_object);
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    code = static_cast<uint32_t>(value);
  }
  return done(self->h2->reset_stream(h2_stream_id(stream_id), code));
}

PyObject* stream_send_window(ConnectionObject* self, uint64_t stream_id) {
  auto window = self->h2->stream_send_window(h2_stream_id(stream_id));
  // The engine gives no value when it has no window to report for this stream, which becomes None,
  // so callers can tell that apart from a window of 0.
  if (!window) Py_RETURN_NONE;
  return PyLong_FromLongLong(*window);
}

PyObject* stream_pending_bytes(ConnectionObject* self, uint64_t stream_id) {
  auto pending = self->h2->stream_pending_bytes(h2_stream_id(stream_id));
  // None is again kept distinct from 0, which means that nothing is waiting.
  if (!pending) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*pending);
}

// The entries are matched by position with the fields of StreamOperations. stream_send_window and
// stream_pending_bytes have the same type, so swapping them would compile and silently exchange
// their results.
const StreamOperations kStreamOperations = {
    stream_send_response, stream_send_informational, stream_send_data,    stream_end_message,
    stream_reset,         stream_send_window,        stream_pending_bytes,
};

}  // namespace

// The table through which the functions above, private to this file, are reached. It is filled by
// position too: next_event and data_to_send share a signature, so the compiler would not notice if
// they changed places.
const ProtocolBinding kHttp2Binding = {
    Protocol::Http2,
    "HTTP/2",
    "wirl.H2Connection",
    "H2Connection(role, protocol=2, *, manual_flow_control=False)\n--\n\n"
    "One HTTP/2 connection (RFC 9113), client or server; cleartext (h2c) or\n"
    "over TLS you provide. Feed bytes with receive_data(), take every event\n"
    "with next_event() until NEED_DATA (acknowledgements and window updates\n"
    "are written as events are taken), send on Stream handles from\n"
    "send_request() or stream(id), and write out data_to_send(). Body bytes\n"
    "beyond the peer's window are parked and sent as it grows. Peer faults\n"
    "send one GOAWAY and raise RemoteProtocolError, latched.",
    methods,
    getset,
    construct,
    destroy_engine,
    next_event,
    receive_data,
    data_to_send,
    &kStreamOperations,
};

}  // namespace wirl::py
