// H1Connection methods: receive with the zero-copy intake, the event pump and
// its Python events, and the send calls. The binding owns the bytes object
// the engine may refer to and releases it once the engine lets go.
#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/header_block.h"
#include "module/header_list.h"
#include "module/shared_bytes.h"

namespace wirl::py {

namespace {

// The engine of an HTTP/1.1 object, or nullptr with the dispatch RuntimeError.
h1::H1Engine* engine_of(ConnectionObject* self) {
  // The order matters: h1() reinterprets the object's storage as an H1Engine, which holds only
  // when the engine exists and the protocol is Http1. Callers treat nullptr as "exception already
  // set" and return at once.
  if (!require_engine(self)) return nullptr;
  if (self->protocol == Protocol::Http1) return self->h1();
  PyErr_Format(PyExc_RuntimeError,
               "this is an %s connection; send on a Stream (conn.stream(id) or the Stream returned by send_request)",
               binding_of(self->protocol)->display_name);
  return nullptr;
}

// The reference in held_input must live as long as the engine has slices into that object. Nothing
// happens when no object is held or the engine still refers to it, so this may be called after
// each engine call that could have consumed input.
void release_unheld_input(ConnectionObject* self) {
  if (self->held_input != nullptr && !self->h1()->holds_input()) Py_CLEAR(self->held_input);
}

// Both forms are built from the same field array. Only next_event_eager() asks for the list of
// tuples; pump() and receive_event() pass false and get a header block. The result is a new
// reference that the event builders steal.
PyObject* headers_object(const h1::FieldList& fields, bool eager) {
  return eager ? field_list(fields.items, fields.count) : new_header_block(fields.items, fields.count);
}

// Called only for Request events, so event.fields must be set here. A failure to create the
// upgrade value returns before the version and header objects exist, so nothing has to be
// released.
PyObject* build_request(ConnectionObject* self, const h1::Event& event, bool eager) {
  // upgrade() reports the latest request's Upgrade value, or None.
  Py_CLEAR(self->upgrade);
  if (event.has_upgrade && (self->upgrade = new_bytes(event.upgrade)) == nullptr) return nullptr;
  const h1::RequestLine& line = event.request;
  // The version and header objects are handed straight to a builder that steals them, so no
  // reference is left to drop here, even when the builder fails. The stream id is 0 for every
  // event in this binding, since HTTP/1.1 has no streams.
  return new_request_from_head(line.method, line.target, line.path, line.query,
                               version_bytes(line.version.data, line.version.size),
                               headers_object(*event.fields, eager), 0, event.expect_continue, event.end_stream);
}

// `whole` is the object a whole-object Data event refers to: the argument of
// receive_event(), or the held input next_event() just let go of.
PyObject* build_event(ConnectionObject* self, const h1::Event& event, bool eager, PyObject* whole) {
  // The caller has already handled event.error, so only successful events arrive here. Slices in
  // the event may point into the held input or the argument's buffer, so both must stay alive
  // until this returns.
  switch (event.kind) {
    case h1::EventKind::Request:
      return build_request(self, event, eager);
    case h1::EventKind::Response: {
      const h1::StatusLine& line = event.response;
      return new_response(PyLong_FromLong(line.status), reason_bytes(line.reason.data, line.reason.size),
                          version_bytes(line.version.data, line.version.size), headers_object(*event.fields, eager),
                          0);
    }
    case h1::EventKind::Data: {
      PyObject* data;
      // `whole` is a borrowed reference and new_data() steals one, hence the extra count. It must
      // be non-null whenever data_is_held_object is set. The Data event then shares the object
      // itself; otherwise the slice becomes a bytes object of its own.
      if (event.data_is_held_object) {
        Py_INCREF(whole);
        data = whole;
      } else {
        data = new_bytes(event.data);
      }
      return new_data(data, 0);
    }
    case h1::EventKind::EndOfMessage:
      // Trailers are a list of tuples whatever `eager` says, and the list is empty when the field
      // count is 0.
      return new_end_of_message(field_list(event.fields->items, event.fields->count), 0);
    case h1::EventKind::ConnectionClosed:
      return connection_closed();
    case h1::EventKind::NeedData:
      return need_data();
  }
  // Reached only if the kind matches no case. The switch has no default, so a compiler can warn
  // when a new EventKind is not handled.
  return need_data();
}

// After a call that gave `data` to the engine: the engine no longer refers to
// the object it held before (an exact bytes object, so releasing it runs no
// Python code), and may now hold `data`.
void swap_held_input(ConnectionObject* self, PyObject* data, bool hold) {
  // The new reference is taken before the old one is dropped. If the same bytes object is received
  // twice in a row, its count goes up by one and then down by one, so it cannot reach zero in
  // between. With `hold` false the field simply ends up null.
  PyObject* previously_held = self->held_input;
  self->held_input = nullptr;
  if (hold) {
    Py_INCREF(data);
    self->held_input = data;
  }
  Py_XDECREF(previously_held);
}

// Hands `data` to the engine. The argument's buffer is exported before the
// engine is touched (an export may run Python code), and the previously held
// object is released only after the engine has folded it into its buffer.
bool receive_into(ConnectionObject* self, h1::H1Engine* engine, PyObject* data) {
  ReceivedBytes bytes(data);
  if (!bytes) return false;
  h1::H1Engine::ReceiveOutcome outcome = engine->receive(bytes.slice(), bytes.may_hold());
  // This runs before the error check because the engine has let go of the old object even when
  // receive() fails. Returning early would leave held_input out of step with what the engine
  // refers to.
  swap_held_input(self, data, outcome.hold);
  if (outcome.error != Error::None) {
    raise_error(outcome.error);
    return false;
  }
  return true;
}

// The Python object for an event the engine just returned, or the exception
// for its error; then lets go of held input the engine no longer refers to.
PyObject* finish_event(ConnectionObject* self, const h1::Event& event, bool eager, PyObject* whole) {
  // The result is built before the release because the event's slices, or `whole` itself, may
  // belong to the held object. Releasing first could free the bytes the event is about to read.
  // The release also runs after an engine error or a failed build, so held_input stays correct on
  // each path.
  PyObject* result = event.error != Error::None ? raise_error(event.error) : build_event(self, event, eager, whole);
  release_unheld_input(self);
  return result;
}

// Shared by pump() and next_event_eager(), which differ only in `eager`. It does no checks of its
// own: self must already hold a live HTTP/1.1 engine.
PyObject* next_event(ConnectionObject* self, bool eager) {
  // A whole-object Data event here is the held input, released just after.
  PyObject* held = self->held_input;
  // `held` is borrowed from held_input. It stays valid through the build because finish_event()
  // clears the field only afterwards, by which time a whole-object Data event has its own
  // reference.
  return finish_event(self, self->h1()->next_event(), eager, held);
}

// receive_data(data) and next_event() in one engine call: the piece of a
// large body becomes its own Data event without being held.
PyObject* receive_event(PyObject* object, PyObject* data) {
  auto* self = as_connection(object);
  BusyGuard guard(self);
  if (!guard) return nullptr;
  h1::H1Engine* engine = engine_of(self);
  if (engine == nullptr) return nullptr;
  // Declared after the guard, so it is destroyed first: the buffer export ends while the guard is
  // still in place. The engine check comes earlier, so a connection of another protocol is
  // reported before the argument is looked at.
  ReceivedBytes bytes(data);
  if (!bytes) return nullptr;
  const h1::Event& event = engine->receive_event(bytes.slice(), bytes.may_hold());
  // The engine is asked after parsing, since the same call may already have consumed the input. If
  // all of `data` went out as one Data event and the engine kept nothing, held_input becomes null
  // and the event's own reference keeps the object alive.
  swap_held_input(self, data, engine->holds_input());
  // Built while `bytes` still exports the argument: a Data event may refer to it.
  return finish_event(self, event, false, data);
}

// Follows the same path as pump(), but checks the guard and the engine itself because Python calls
// it directly through the method table.
PyObject* next_event_eager(PyObject* object, PyObject*) {
  auto* self = as_connection(object);
  BusyGuard guard(self);
  if (!guard || engine_of(self) == nullptr) return nullptr;
  return next_event(self, true);
}

PyObject* start_next_cycle(PyObject* object, PyObject*) {
  auto* self = as_connection(object);
  BusyGuard guard(self);
  if (!guard) return nullptr;
  h1::H1Engine* engine = engine_of(self);
  if (engine == nullptr) return nullptr;
  // The stored upgrade value is cleared only once the engine accepts the new cycle. After a
  // refusal upgrade() still reports the value of the current request.
  if (Error e = engine->start_next_cycle(); e != Error::None) return raise_error(e);
  Py_CLEAR(self->upgrade);
  Py_RETURN_NONE;
}

PyObject* should_close(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h1::H1Engine* engine = engine_of(as_connection(object));
  if (engine == nullptr) return nullptr;
  return PyBool_FromLong(engine->should_close());
}

PyObject* upgrade(PyObject* object, PyObject*) {
  auto* self = as_connection(object);
  BusyGuard guard(self);
  if (!guard || engine_of(self) == nullptr) return nullptr;
  // The stored value is borrowed from the connection, so a new reference is returned. The field is
  // null before the first request, after a request without an upgrade and after
  // start_next_cycle(), and each of these reads as None.
  PyObject* value = self->upgrade != nullptr ? self->upgrade : Py_None;
  Py_INCREF(value);
  return value;
}

// (bytes, end_of_input): what arrived behind the last parsed message and was
// not parsed, for the protocol that takes over after a 101 or a CONNECT.
PyObject* trailing_data(PyObject* object, PyObject*) {
  auto* self = as_connection(object);
  BusyGuard guard(self);
  if (!guard) return nullptr;
  h1::H1Engine* engine = engine_of(self);
  if (engine == nullptr) return nullptr;
  Result<Slice> rest = engine->trailing_data();
  release_unheld_input(self);
  if (!rest.ok()) return raise_error(rest.error());
  PyObject* bytes = rest.value().size == 0 ? empty_bytes() : new_bytes(rest.value());
  if (bytes == nullptr) return nullptr;
  // "N" hands over the reference to `bytes`, while "O" adds one to the bool, which is borrowed.
  // Using "O" for both would leak the bytes object on each call.
  return Py_BuildValue("(NO)", bytes, engine->end_of_input() ? Py_True : Py_False);
}

// Turns the engine's verdict on a send call into a Python result: None on success, otherwise the
// exception. The send methods return no bytes; the queued output is fetched with data_to_send().
PyObject* result_of(Error error) {
  if (error != Error::None) return raise_error(error);
  Py_RETURN_NONE;
}

// The slices point into the caller's argument objects, and the HeaderList must outlive the engine
// call because only a pointer and a count are passed. Both hold here, as the arguments and the
// local list last until the method returns.
PyObject* send_request(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h1::H1Engine* engine = engine_of(as_connection(object));
  if (engine == nullptr) return nullptr;
  Slice method, target, version;
  HeaderList headers;
  if (!parse_request_arguments(args, nargs, method, target, version, headers)) return nullptr;
  return result_of(engine->send_request(method, target, version, headers.data(), headers.size()));
}

PyObject* send_response(PyObject* object, PyObject* args, PyObject* kwargs) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h1::H1Engine* engine = engine_of(as_connection(object));
  if (engine == nullptr) return nullptr;
  long status = 0;
  PyObject* header_sequence = nullptr;
  // Only the status is required. When headers are omitted, header_sequence keeps its initial
  // nullptr and is passed to convert() that way.
  if (!parse_status_and_headers(args, kwargs, "l|O:send_response", status, header_sequence)) return nullptr;
  // Checked while the value is still a long, so the cast to int below cannot lose bits. For
  // example, 1000 raises ValueError here, while 42 passes and is left for the engine to reject
  // with LocalProtocolError. The check also precedes the header conversion, so a bad status is
  // reported first.
  if (status < 0 || status > 999) {
    PyErr_SetString(PyExc_ValueError, "status code out of range");
    return nullptr;
  }
  HeaderList headers;
  if (!headers.convert(header_sequence)) return nullptr;
  return result_of(engine->send_response(static_cast<int>(status), headers.data(), headers.size()));
}

PyObject* send_informational(PyObject* object, PyObject* args, PyObject* kwargs) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h1::H1Engine* engine = engine_of(as_connection(object));
  if (engine == nullptr) return nullptr;
  long status = 0;
  HeaderList headers;
  // Unlike send_response(), the range check is left to the shared parser, which is given the
  // HTTP/1.1 wording for refusing 101. Here 101 has to go through send_response(), because it ends
  // HTTP on the connection.
  if (!parse_informational_arguments(args, kwargs, "101 Switching Protocols is a terminal upgrade response, not interim",
                                     status, headers))
    return nullptr;
  return result_of(engine->send_informational(static_cast<int>(status), headers.data(), headers.size()));
}

PyObject* send_data(PyObject* object, PyObject* data) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h1::H1Engine* engine = engine_of(as_connection(object));
  if (engine == nullptr) return nullptr;
  Slice bytes;
  // The slice borrows the memory of `data`, which the caller keeps alive during the call. Framing
  // and the declared length are the engine's concern; only the argument's type is handled at this
  // point.
  if (!bytes_argument(data, bytes)) return nullptr;
  return result_of(engine->send_data(bytes));
}

PyObject* end_message(PyObject* object, PyObject* args, PyObject* kwargs) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  h1::H1Engine* engine = engine_of(as_connection(object));
  if (engine == nullptr) return nullptr;
  HeaderList trailers;
  if (!parse_trailers_argument(args, kwargs, trailers)) return nullptr;
  return result_of(engine->end_message(trailers.data(), trailers.size()));
}

// Each flag must match the C signature of its function, because as_cfunction() casts away the
// compiler's check. The "name(...)\n--\n\n" start of a docstring is what CPython reads as the text
// signature, so its layout must be kept. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"receive_data", connection_receive_data, METH_O,
     "receive_data($self, data, /)\n--\n\n"
     "Hand the connection bytes received from the peer (any bytes-like\n"
     "object); b'' says the peer closed its side. Parsing happens in\n"
     "next_event(). A bytes object may be kept by reference, not copied.\n\n"
     "Raises RemoteProtocolError when the unparsed input would pass 8 MiB, or\n"
     "when the connection has already failed (the error is latched)."},
    {"receive_event", receive_event, METH_O,
     "receive_event($self, data, /)\n--\n\n"
     "receive_data(data) then next_event() in one call; returns the event.\n"
     "A large piece of body becomes a Data event without being buffered."},
    {"_next_event_eager_for_benchmark", next_event_eager, METH_NOARGS,
     "_next_event_eager_for_benchmark($self, /)\n--\n\n"
     "next_event() with the headers of Request and Response as a list of\n"
     "(name, value) tuples instead of a HeaderBlock."},
    {"data_to_send", connection_data_to_send, METH_NOARGS,
     "data_to_send($self, /)\n--\n\n"
     "Return the bytes the send calls queued (b'' when none) and clear them.\n"
     "Write them to the socket after every send call."},
    {"start_next_cycle", start_next_cycle, METH_NOARGS,
     "start_next_cycle($self, /)\n--\n\n"
     "Reset for the next request/response on a keep-alive connection, once\n"
     "both the received and the sent message of this exchange have ended and\n"
     "should_close() is false. Bytes already received for the next message\n"
     "(pipelining) are parsed by the next next_event().\n\n"
     "Raises LocalProtocolError while either message is incomplete."},
    {"send_request", as_cfunction(send_request), METH_FASTCALL,
     "send_request($self, method, target, version, headers, /)\n--\n\n"
     "Client: write a request head. `method`, `target` and `version` (b'1.1'\n"
     "or b'HTTP/1.1') are bytes; `headers` a sequence of (name, value) bytes\n"
     "pairs, written as given. The body is framed by a Content-Length or\n"
     "Transfer-Encoding: chunked field; with neither, the request has no body.\n"
     "End every request with end_message(). Up to 32 requests may wait for\n"
     "their responses (pipelining).\n\n"
     "Raises LocalProtocolError for an invalid field or while a message is\n"
     "still being sent; TypeError for a str."},
    {"send_response", as_cfunction(send_response), METH_VARARGS | METH_KEYWORDS,
     "send_response($self, /, status, headers=None)\n--\n\n"
     "Server: write the final response head; the reason phrase comes from the\n"
     "status. The body is framed by Content-Length or Transfer-Encoding:\n"
     "chunked (sent as is to an HTTP/1.0 client, then the connection closes);\n"
     "with neither, Content-Length: 0 is added. A response to HEAD, a 204, a\n"
     "304 and a 2xx to CONNECT carry no body. If the connection must close,\n"
     "Connection: close is added. After 101 the connection belongs to the new\n"
     "protocol (see trailing_data()).\n\n"
     "Raises ValueError for a status outside 0..999, LocalProtocolError for a\n"
     "status outside 100..599, an invalid field, or a head already sent."},
    {"send_informational", as_cfunction(send_informational), METH_VARARGS | METH_KEYWORDS,
     "send_informational($self, /, status, headers=None)\n--\n\n"
     "Server: write an interim 1xx head (100 Continue, 103 Early Hints); the\n"
     "final response follows with send_response().\n\n"
     "Raises ValueError for a status outside 100..199 or for 101 (send it with\n"
     "send_response), LocalProtocolError for an invalid field."},
    {"send_data", send_data, METH_O,
     "send_data($self, data, /)\n--\n\n"
     "Write body bytes (bytes only), chunk-framed if the head was chunked.\n\n"
     "Raises LocalProtocolError before a head, for a message that takes no\n"
     "body, or past the declared Content-Length; nothing is written then."},
    {"end_message", as_cfunction(end_message), METH_VARARGS | METH_KEYWORDS,
     "end_message($self, /, trailers=None)\n--\n\n"
     "End the outgoing message, with trailer fields after a chunked body.\n\n"
     "Raises LocalProtocolError with no message in progress, before the\n"
     "declared Content-Length is reached, for trailers after a body that is\n"
     "not chunked, or for a field not allowed in trailers."},
    {"should_close", should_close, METH_NOARGS,
     "should_close($self, /)\n--\n\n"
     "Whether the connection must close after this exchange (Connection:\n"
     "close on either side, HTTP/1.0 without keep-alive, or a response body\n"
     "delimited by the end of input)."},
    {"upgrade", upgrade, METH_NOARGS,
     "upgrade($self, /)\n--\n\n"
     "The Upgrade field value of the last request if it asked to upgrade\n"
     "(Connection: upgrade), else None."},
    {"trailing_data", trailing_data, METH_NOARGS,
     "trailing_data($self, /)\n--\n\n"
     "Return (bytes received but not parsed, whether the input has ended).\n"
     "After a 101 Switching Protocols or a 2xx answer to CONNECT these bytes\n"
     "belong to the protocol that takes over the connection."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  long role = 0;
  // The role is parsed before anything is allocated, so a bad argument leaves no half-built object
  // behind.
  if (!parse_role(args, kwargs, Protocol::Http1, role)) return nullptr;
  auto* self = reinterpret_cast<ConnectionObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->protocol = Protocol::Http1;
  // The engine is constructed in place, inside the Python object's own storage. tp_alloc
  // zero-fills the object, so held_input and upgrade start as null. has_engine is set only
  // afterwards, once there is a live engine to use and destroy.
  new (self->h1_storage) h1::H1Engine(role == 1);
  self->has_engine = true;
  return reinterpret_cast<PyObject*>(self);
}

// Counterpart of the placement new in construct(). The destructor is called by hand and nothing is
// freed, since the storage is part of the Python object. Clearing has_engine records that h1()
// must not be used any more.
void destroy_engine(ConnectionObject* self) {
  self->h1()->~H1Engine();
  self->has_engine = false;
}

PyObject* receive_data(ConnectionObject* self, PyObject* data) {
  if (!receive_into(self, self->h1(), data)) return nullptr;
  Py_RETURN_NONE;
}

// Always builds header blocks; the eager form is reachable only through next_event_eager().
PyObject* pump(ConnectionObject* self) { return next_event(self, false); }

PyObject* data_to_send(ConnectionObject* self) { return drain_output(self->h1()->output()); }

}  // namespace

// The initialisers are positional, so they must follow the field order of ProtocolBinding. Two
// neighbouring hooks of the same signature, such as pump and data_to_send, could be swapped
// without a compile error.
const ProtocolBinding kHttp1Binding = {
    Protocol::Http1,
    "HTTP/1.1",
    "wirl.H1Connection",
    "H1Connection(role, protocol=1)\n--\n\n"
    "One HTTP/1.1 connection, client or server (`role` is SERVER or CLIENT).\n"
    "Feed received bytes with receive_data(), take events with next_event()\n"
    "until NEED_DATA, send with send_request()/send_response(), send_data()\n"
    "and end_message(), and write out data_to_send(). After each exchange,\n"
    "start_next_cycle() unless should_close(). Limits are fixed: 16 KiB per\n"
    "line, 100 fields and 64 KiB per head, 8 MiB of buffered input.",
    methods,
    nullptr,
    construct,
    destroy_engine,
    pump,
    receive_data,
    data_to_send,
    nullptr,
};

}  // namespace wirl::py
