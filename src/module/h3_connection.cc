// H3Connection methods: datagrams in, datagrams out, the timer interface,
// closing, flow-control credit, and raw QUIC stream access; the
// translation of QUIC errors into exceptions; and the checks every
// H3Connection method file shares (h3_connection.h).
#include <algorithm>
#include <cstring>

#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/h3_connection.h"
#include "module/results.h"

namespace wirl::py {

// Gives the method files their way into the engine: a borrowed H3Binding pointer, or nullptr with
// a RuntimeError set. Callers in this file take the BusyGuard first, because the pointer is kept
// across argument conversions that can run Python code. `wrong_protocol` is the whole message, so
// each method passes a text naming itself.
H3Binding* h3_binding(PyObject* object, const char* wrong_protocol) {
  auto* self = as_connection(object);
  // The closed check comes before the protocol check, so a closed connection reports "connection
  // is closed" whatever protocol it was made for, and self->h3 is not read once the engine is
  // gone.
  if (!self->has_engine) {
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return nullptr;
  }
  if (self->protocol != Protocol::Http3) {
    PyErr_SetString(PyExc_RuntimeError, wrong_protocol);
    return nullptr;
  }
  return self->h3;
}

// Returns nullptr typed as PyObject* so that a method can raise and return in one statement.
PyObject* raise_not_established() {
  PyErr_SetString(LocalProtocolErrorType, "no datagram received yet: the HTTP/3 connection is not established");
  return nullptr;
}

// For operations that make no sense without a QUIC connection: a null engine.quic() becomes a
// LocalProtocolError. The getters below read engine.quic() directly instead, because for them a
// missing connection has an ordinary answer such as None, 0, False or an empty list.
quic::QuicConnection* established_connection(H3Binding* binding) {
  quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr) raise_not_established();
  return connection;
}

// Converts a Python integer argument to 64 bits, or returns false with the Python exception set
// and `out` untouched, so a caller's default survives a failure. PyNumber_Index accepts whatever
// implements __index__ and refuses floats with TypeError. That call can run Python code, which is
// why the methods here hold the BusyGuard before converting.
bool u64_argument(PyObject* value, uint64_t& out) {
  PyObject* number = PyNumber_Index(value);
  if (number == nullptr) return false;
  unsigned long long converted = PyLong_AsUnsignedLongLong(number);
  Py_DECREF(number);
  // The value 2**64-1 is legal and has the same bits as the error marker -1, so the marker alone
  // proves nothing; PyErr_Occurred() tells the two apart. Passing -1 from Python does set an error
  // (OverflowError) and is refused here.
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = converted;
  return true;
}

namespace {

// A handshake that refused the peer names the alert it sent and why.
PyObject* raise_handshake_failure(const h3::H3Connection& engine) {
  const quic::QuicConnection* quic = engine.quic();
  const char* reason = quic != nullptr ? quic->handshake_failure_reason() : "";
  // The cast gives PyErr_Format the plain unsigned int that its %u reads from the variable
  // arguments.
  unsigned alert = quic != nullptr ? static_cast<unsigned>(quic->handshake_alert()) : 0;
  PyErr_Format(RemoteProtocolErrorType, "TLS handshake failed: %s (alert %u)", reason, alert);
  return nullptr;
}

// An optional bytes argument: an empty span for None.
bool optional_bytes(PyObject* value, const char* name, std::span<const uint8_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be bytes or None", name);
    return false;
  }
  out = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value)), static_cast<size_t>(PyBytes_GET_SIZE(value))};
  return true;
}

// The record of raw stream `stream_id` in the sorted `delivered`, made
// when missing if `add`; nullptr when missing otherwise, or out of memory.
H3Binding::Delivered* delivered_record(H3Binding& binding, uint64_t stream_id, bool add) {
  PodArray<H3Binding::Delivered>& records = binding.delivered;
  const H3Binding::Delivered* begin = records.data();
  const size_t at = static_cast<size_t>(
      std::lower_bound(begin, begin + records.size(), stream_id,
                       [](const H3Binding::Delivered& record, uint64_t id) { return record.stream_id < id; }) -
      begin);
  // The position equals size() when every recorded id is smaller than the one sought, or when
  // there are no records, so the bound is tested before the element is read.
  if (at < records.size() && records[at].stream_id == stream_id) return &records[at];
  // A new record starts with 0 unconsumed bytes, since nothing of the stream has been handed to
  // Python yet.
  if (!add || !records.insert(at, {stream_id, 0})) return nullptr;
  return &records[at];
}

// Feeds one datagram to the engine and turns its ReceiveOutcome into None or an exception. Events
// and replies are not returned here: the caller fetches them through next_event() and
// data_to_send(). The steps run in a fixed order: check the arguments, feed the engine, hand out
// the TLS key log lines the datagram produced, then report the outcome.
PyObject* receive_datagram(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"datagram", "now", "peer_address", "ecn", nullptr};
  PyObject* datagram = nullptr;
  PyObject* now_object = nullptr;
  PyObject* peer_address = Py_None;
  int ecn = 0;
  // Everything after `$` in the format is keyword-only, so `ecn` cannot be passed by position,
  // while `now` and `peer_address` can.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$i:receive_datagram", const_cast<char**>(keywords), &datagram,
                                   &now_object, &peer_address, &ecn))
    return nullptr;
  // ECN is a two-bit field, so 0 to 3 is its full range. Checking here also keeps the later
  // narrowing to uint8_t from changing the value: 256 would otherwise arrive as 0.
  if (ecn < 0 || ecn > 3) {
    PyErr_SetString(PyExc_ValueError, "ecn must be an ECN codepoint from 0 to 3");
    return nullptr;
  }
  // Taken before the binding is looked up and held to the end, so Python code that runs in between
  // (an __index__ method or the key log callable) cannot re-enter this connection and remove the
  // engine under the pointer.
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "receive_datagram exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  uint64_t now = 0;
  // An omitted `now` leaves the time at 0; only a given value is converted.
  if (now_object != nullptr && !u64_argument(now_object, now)) return nullptr;
  std::span<const uint8_t> address;
  if (!optional_bytes(peer_address, "peer_address", address)) return nullptr;
  // Holds access to the caller's buffer for as long as `bytes` lives, so the span passed to the
  // engine on the next step stays readable during the call.
  ReceivedBytes bytes(datagram);
  if (!bytes) return nullptr;
  h3::ReceiveResult result = binding->engine.receive_datagram(bytes.span(), now, address, static_cast<uint8_t>(ecn));
  // Runs before the outcome is looked at, so the lines are handed out even when the datagram ended
  // in an error. If the callable raises, its exception is the one the caller sees, although the
  // engine has already taken the datagram.
  if (!deliver_key_log(*binding)) return nullptr;
  switch (result.outcome) {
    case h3::ReceiveOutcome::Processed: Py_RETURN_NONE;
    // A local error rather than a remote one: the peer did nothing wrong, and the caller can go on
    // after taking events with next_event().
    case h3::ReceiveOutcome::EventQueueFull:
      PyErr_SetString(LocalProtocolErrorType, "drain pending HTTP/3 events before receiving more data");
      return nullptr;
    case h3::ReceiveOutcome::NotAnInitial:
      PyErr_SetString(RemoteProtocolErrorType, "the first HTTP/3 datagram must be a long-header Initial");
      return nullptr;
    case h3::ReceiveOutcome::MalformedInitial:
      PyErr_SetString(RemoteProtocolErrorType, "malformed QUIC Initial packet");
      return nullptr;
    case h3::ReceiveOutcome::NoServerConfiguration:
      PyErr_SetString(LocalProtocolErrorType, "this HTTP/3 connection has no server configuration");
      return nullptr;
    // A CryptoError gets the message with the TLS alert and reason; the other errors go through
    // the shared translation with the HTTP/3 context.
    case h3::ReceiveOutcome::Failed:
      if (result.error == Error::CryptoError) return raise_handshake_failure(binding->engine);
      return raise_error(result.error, ErrorContext::Http3);
  }
  // Each case above returns, so this is reached only for an outcome value that none of them names.
  Py_RETURN_NONE;
}

}  // namespace

// Splits the engine's key log at newlines and passes each line to the Python callable as a str
// without its newline. For "AB\nCD\n" the newline at index 2 yields bytes 0 to 1, `start` becomes
// 3, and the newline at index 5 yields bytes 3 to 4. Returns true when there is nothing to do or
// each call succeeded, and false with the Python exception set. The caller must hold the
// BusyGuard, because the callable may run arbitrary Python code while `lines` still points into
// the connection's log.
bool deliver_key_log(H3Binding& binding) {
  quic::QuicConnection* quic = binding.engine.quic();
  if (binding.key_log.object == nullptr || quic == nullptr || quic->key_log().empty()) return true;
  std::span<const uint8_t> lines = quic->key_log();
  bool delivered = true;
  size_t start = 0;
  // The loop stops at the first line that could not be built or whose call raised: calling into
  // Python again with an exception pending is not allowed.
  for (size_t i = 0; i < lines.size() && delivered; ++i) {
    if (lines[i] != '\n') continue;
    PyObject* line = PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(lines.data() + start),
                                                 static_cast<Py_ssize_t>(i - start));
    // When the string could not be created, the call is skipped and the null result stands for the
    // failure, with the exception already set.
    PyObject* result = line == nullptr ? nullptr : PyObject_CallOneArg(binding.key_log.object, line);
    Py_XDECREF(line);
    // The callable's return value is not used, so its reference is dropped at once. The test that
    // follows compares only the pointer with null and does not touch the released object.
    Py_XDECREF(result);
    delivered = result != nullptr;
    start = i + 1;
  }
  // The binding may have been torn down by the callable only through a
  // method the busy guard refuses, so the connection is still here.
  quic->clear_key_log();
  // The log has been cleared by now even when a call failed, so the line that failed and those
  // behind it are not offered again on the next datagram.
  return delivered;
}

namespace {

// Passes the caller's clock to the engine so it can fire what is due. Packets this produces are
// not returned; they are picked up by data_to_send(). `now` has no default here, unlike in
// receive_datagram.
PyObject* handle_timeout(PyObject* object, PyObject* now_object) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "handle_timeout exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  uint64_t now = 0;
  if (!u64_argument(now_object, now)) return nullptr;
  Error error = binding->engine.handle_timeout(now);
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

// Reports the engine's deadline on the caller's clock. It is not a pure getter: it flushes first,
// so it can build packets and can raise the errors of a flush. None stands both for a connection
// that does not exist yet and for one with no timer running.
PyObject* next_timeout(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "next_timeout exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr) Py_RETURN_NONE;
  // Packets not built yet would start the loss-detection timer.
  if (!h3_flush(binding)) return nullptr;
  std::optional<quic::Time> deadline = connection->next_timeout();
  if (!deadline) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*deadline);
}

// Checks the arguments first, then that a connection exists, then flushes and closes. A bad
// error_code therefore raises ValueError even on a server that has received no datagram, and a
// refused argument leaves the connection as it was.
PyObject* close(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"app", "error_code", "reason", nullptr};
  PyObject* app = Py_True;
  PyObject* code_object = nullptr;
  PyObject* reason_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:close", const_cast<char**>(keywords), &app, &code_object,
                                   &reason_object))
    return nullptr;
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "close exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  // None counts as true, the same as leaving `app` out. Other values go by Python truthiness, and
  // PyObject_IsTrue returns -1 with an exception set when an object's __bool__ raises, which the
  // next line passes on.
  int application = app == Py_None ? 1 : PyObject_IsTrue(app);
  if (application < 0) return nullptr;
  uint64_t error_code = 0;
  if (code_object != nullptr && !u64_argument(code_object, error_code)) return nullptr;
  // QUIC's variable-length integers spend two of their 64 bits on the length, so 2**62-1 is the
  // largest code that can be encoded; 2**62 itself is refused here.
  if (error_code >= (uint64_t{1} << 62)) {
    PyErr_SetString(PyExc_ValueError, "error_code must fit in QUIC's 62-bit integer range");
    return nullptr;
  }
  std::span<const uint8_t> reason;
  if (!optional_bytes(reason_object, "reason", reason)) return nullptr;
  quic::QuicConnection* connection = established_connection(binding);
  if (connection == nullptr) return nullptr;
  // What was queued before the close leaves ahead of it.
  if (!h3_flush(binding)) return nullptr;
  Error error = connection->close(application != 0, error_code, reason);
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

// Asks the connection why an update would be refused before requesting one, so each unmet
// condition gets its own message. These are LocalProtocolErrors because the caller was too early
// and can try again later; an error from the request itself goes through raise_error.
PyObject* request_key_update(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "request_key_update exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = established_connection(binding);
  if (connection == nullptr) return nullptr;
  // Stays null when the update is allowed, so one test after the switch covers the three refusals.
  const char* refusal = nullptr;
  switch (connection->key_update_refusal()) {
    case quic::QuicConnection::KeyUpdateRefusal::None: break;
    case quic::QuicConnection::KeyUpdateRefusal::NoKeys:
      refusal = "cannot request a key update before 1-RTT keys are available";
      break;
    case quic::QuicConnection::KeyUpdateRefusal::NotConfirmed:
      refusal = "cannot request a key update before the handshake is confirmed";
      break;
    case quic::QuicConnection::KeyUpdateRefusal::Unacknowledged:
      refusal = "cannot request a key update until the peer acknowledges a packet sent with the current keys";
      break;
  }
  if (refusal != nullptr) {
    PyErr_SetString(LocalProtocolErrorType, refusal);
    return nullptr;
  }
  Error error = connection->request_key_update();
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

// Reports the peer's close, not one made by this side: after a local close() with no close from
// the peer the answer is still None, and is_closed() is the method to ask.
PyObject* close_info(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "close_info exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr || !connection->peer_close()) Py_RETURN_NONE;
  const quic::PeerClose& close = *connection->peer_close();
  PyObject* reason = new_bytes(close.reason.view());
  if (reason == nullptr) return nullptr;
  // The N code hands the reference to `reason` over to the tuple, so it is not released here,
  // while O adds a reference of its own to the shared True or False. K requires the cast to
  // unsigned long long.
  PyObject* args = Py_BuildValue("(KNO)", static_cast<unsigned long long>(close.error_code), reason,
                                 close.is_application ? Py_True : Py_False);
  if (args == nullptr) return nullptr;
  return make_result(ResultClass::CloseInfo, args);
}

// The ECN codepoint the caller should mark the datagrams it sends now with.
PyObject* ecn_codepoint(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "ecn_codepoint exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  // Without a connection there is no path whose ECN support could be known, so the answer is 0,
  // meaning unmarked.
  return PyLong_FromLong(connection == nullptr ? 0 : connection->ecn_codepoint());
}

PyObject* is_closed(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "is_closed exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  // A connection that does not exist yet counts as not closed, so a server still waiting for its
  // first datagram returns False here.
  return PyBool_FromLong(connection != nullptr && connection->is_closed());
}

PyObject* idle_timed_out(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "idle_timed_out exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  // Separates the silent idle timeout from the other ways to close; like is_closed(), it is False
  // while there is no connection.
  return PyBool_FromLong(connection != nullptr && connection->idle_timed_out());
}

// Gives flow-control credit back, with the accounting depending on the mode. With the HTTP/3 layer
// on, h3_consume_data does the work; with raw streams, the credit is checked against what
// _read_stream handed out. If _read_stream returned 10 bytes, consuming 4 leaves 6, and a further
// request for 7 raises ValueError and changes nothing.
PyObject* consume_data(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  // METH_FASTCALL passes a bare array and a count with no parsing done, so the count must be
  // checked before args[0] and args[1] are read.
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "consume_data() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "consume_data exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  uint64_t stream_id = 0;
  uint64_t length = 0;
  if (!u64_argument(args[0], stream_id) || !u64_argument(args[1], length)) return nullptr;
  if (!binding->engine.raw_streams()) return h3_consume_data(binding, stream_id, length);
  quic::QuicConnection* connection = established_connection(binding);
  if (connection == nullptr) return nullptr;
  // Looks up without adding, so a call with an unknown stream id does not leave a record behind.
  H3Binding::Delivered* delivered = delivered_record(*binding, stream_id, false);
  // Must come before the subtraction: both values are unsigned, and a length above the remainder
  // would wrap to a huge count of unconsumed bytes.
  if (delivered == nullptr || delivered->unconsumed < length) {
    PyErr_SetString(PyExc_ValueError, "unknown stream or length exceeds its unconsumed DATA");
    return nullptr;
  }
  // The record and the transport's own position move by the same length. _read_stream relies on
  // this: it skips `unconsumed` bytes from the start of what the transport still holds, so moving
  // one without the other would repeat or drop data.
  delivered->unconsumed -= length;
  connection->streams().consume(stream_id, static_cast<size_t>(length));
  Py_RETURN_NONE;
}

// --- Raw QUIC streams, for tests of the transport: _use_raw_streams()
// switches the HTTP/3 layer off before the first datagram.

PyObject* use_raw_streams(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "_use_raw_streams exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  if (!binding->engine.use_raw_streams()) {
    PyErr_SetString(LocalProtocolErrorType, "raw streams must be chosen before the first datagram");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The raw-stream methods, refused while the HTTP/3 layer owns the streams.
quic::QuicConnection* raw(H3Binding* binding) {
  if (!binding->engine.raw_streams()) {
    PyErr_SetString(LocalProtocolErrorType, "the HTTP/3 layer owns the streams: call _use_raw_streams() first");
    return nullptr;
  }
  return established_connection(binding);
}

// Opens a stream of this side's own and returns the id the transport assigned; nothing is written
// on it here.
PyObject* open_stream(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"bidirectional", nullptr};
  int bidirectional = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:_open_stream", const_cast<char**>(keywords), &bidirectional))
    return nullptr;
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "_open_stream exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = raw(binding);
  if (connection == nullptr) return nullptr;
  Result<uint64_t> id = connection->streams().open_stream(bidirectional != 0);
  if (!id.ok()) {
    // Running out of memory is kept apart as MemoryError; the remaining failures of open_stream
    // are reported as the peer's stream limit.
    if (id.error() == Error::OutOfMemory) return PyErr_NoMemory();
    PyErr_SetString(LocalProtocolErrorType, "the peer's stream limit is reached");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(id.value());
}

// Hands bytes and an optional end mark to the stream's send side. It does not flush: the data
// leaves with a later data_to_send(), which flushes before it collects datagrams. Empty data with
// end_stream true asks for the end alone.
PyObject* send_stream_data(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"stream_id", "data", "end_stream", nullptr};
  PyObject* id_object = nullptr;
  PyObject* data = nullptr;
  int end_stream = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p:_send_stream_data", const_cast<char**>(keywords), &id_object,
                                   &data, &end_stream))
    return nullptr;
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "_send_stream_data exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  uint64_t stream_id = 0;
  if (!u64_argument(id_object, stream_id)) return nullptr;
  quic::QuicConnection* connection = raw(binding);
  if (connection == nullptr) return nullptr;
  // Accepts what ReceivedBytes accepts and keeps the buffer available until write() has returned.
  // It is made after the mode and connection checks, so those errors are raised first.
  ReceivedBytes bytes(data);
  if (!bytes) return nullptr;
  Error error = connection->streams().write(stream_id, bytes.span(), end_stream != 0);
  if (error == Error::OutOfMemory) return PyErr_NoMemory();
  // Whatever the transport refuses for reasons other than memory is reported as the stream not
  // taking more data, without telling the cases apart.
  if (error != Error::None) {
    PyErr_SetString(LocalProtocolErrorType, "this stream cannot take more data");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Ends the sending side early with an error code. Unlike _send_stream_data, it also flushes the
// connection before it returns, so errors from building packets can surface here.
PyObject* reset_stream(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"stream_id", "error_code", nullptr};
  PyObject* id_object = nullptr;
  PyObject* code_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_reset_stream", const_cast<char**>(keywords), &id_object,
                                   &code_object))
    return nullptr;
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "_reset_stream exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  uint64_t stream_id = 0;
  uint64_t code = 0;
  if (!u64_argument(id_object, stream_id) || !u64_argument(code_object, code)) return nullptr;
  // The code travels as a QUIC variable-length integer, so a value above kVarintMax could not be
  // encoded; it is refused before the stream is touched.
  if (code > kVarintMax) {
    PyErr_SetString(PyExc_ValueError, "error code exceeds the 62-bit QUIC range");
    return nullptr;
  }
  quic::QuicConnection* connection = raw(binding);
  if (connection == nullptr) return nullptr;
  Error error = connection->streams().reset(stream_id, code);
  if (error == Error::OutOfMemory) return PyErr_NoMemory();
  if (error != Error::None) {
    PyErr_SetString(LocalProtocolErrorType, "this stream has no sending side to reset");
    return nullptr;
  }
  // Flushes the QUIC connection directly rather than through h3_flush, since raw() has established
  // that the HTTP/3 layer is off.
  error = connection->flush();
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

// (data, ended, reset_error_code): the stream's bytes not handed out yet,
// whether its end has now been reached, and the peer's reset code or None.
PyObject* read_stream(PyObject* object, PyObject* id_object) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "_read_stream exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  uint64_t stream_id = 0;
  if (!u64_argument(id_object, stream_id)) return nullptr;
  quic::QuicConnection* connection = raw(binding);
  if (connection == nullptr) return nullptr;
  quic::QuicStream* stream = connection->streams().find(stream_id);
  // A stream the transport does not know, or one that this side can only send on, reads as empty
  // and ended with no reset code. A caller looping until `ended` stops instead of getting an
  // exception.
  if (stream == nullptr || !stream->has_receive) return Py_BuildValue("(yOO)", "", Py_True, Py_None);
  // The record is made on the first read, which is what lets consume_data() accept the stream
  // later. The pointer stays good to the end of the method because no further record is inserted.
  H3Binding::Delivered* delivered = delivered_record(*binding, stream_id, true);
  if (delivered == nullptr) return PyErr_NoMemory();
  // A reset takes precedence over data: bytes received earlier but not handed out yet are not
  // returned once the peer has abandoned the stream.
  if (stream->receive.reset_received) {
    // Reporting the reset may free the stream: its code is read first.
    const uint64_t code = stream->receive.reset_error_code;
    connection->streams().reset_reported(stream_id);
    return Py_BuildValue("(yOK)", "", Py_True, static_cast<unsigned long long>(code));
  }
  std::span<const uint8_t> readable = connection->streams().readable(stream_id);
  // `readable` begins at the first unconsumed byte, so its leading `unconsumed` bytes were
  // returned by earlier reads and are skipped. The minimum keeps the offset within the span, since
  // subspan with an offset past the end is undefined.
  std::span<const uint8_t> fresh = readable.subspan(std::min<size_t>(readable.size(), delivered->unconsumed));
  // The stream offset just past the bytes returned by this call. With 100 bytes consumed, 50
  // readable and 30 of those already handed out, `fresh` is 20 bytes and the sum is 100 + 30 + 20
  // = 150.
  uint64_t handed_out = stream->receive.consumed + delivered->unconsumed + fresh.size();
  // The end counts as reached only when the final size is known and all bytes up to it have been
  // handed out. In the example above a final size of 150 gives true, while 200 gives false because
  // 50 bytes are still to come. Consumption is not required.
  bool ended = stream->receive.final_size && handed_out == *stream->receive.final_size;
  PyObject* data = new_bytes(fresh);
  if (data == nullptr) return nullptr;
  // Counted only after the bytes object exists: if its allocation failed, the count is unchanged
  // and the next read offers the same bytes again.
  delivered->unconsumed += fresh.size();
  return Py_BuildValue("(NOO)", data, ended ? Py_True : Py_False, Py_None);
}

// The streams touched by the latest datagram, in the order first touched.
PyObject* touched_streams(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "_touched_streams exists only on an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr) return PyList_New(0);
  std::span<const uint64_t> touched = connection->streams().touched();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(touched.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < touched.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLongLong(touched[i]);
    if (id == nullptr) {
      // The slots not filled yet are null, which the list's deallocation accepts, so releasing the
      // list also releases the ids stored so far.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to `id`, so there is no matching release in the loop.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), id);
  }
  return list;
}

// The HTTP/3 part of the shared data_to_send method, reached through kHttp3Binding. It takes no
// BusyGuard and does not check for a closed engine, so its caller must have done both before
// coming here.
PyObject* data_to_send(ConnectionObject* self) {
  quic::QuicConnection* connection = self->h3->engine.quic();
  if (connection == nullptr) return PyList_New(0);
  if (!h3_flush(self->h3)) return nullptr;
  // Bound after the flush, so the list is sized with the packets the flush has just built.
  quic::DatagramQueue& queue = connection->datagrams();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(queue.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < queue.size(); ++i) {
    PyObject* datagram = new_bytes(queue.datagram(i));
    // A failure here returns before the queue is marked drained, so no datagram is lost: the next
    // call collects all of them again.
    if (datagram == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), datagram);
  }
  // Reached only when every datagram has been copied into the list. Calling it earlier would give
  // up the queue while its contents are still being read.
  connection->datagrams_drained();
  return list;
}

}  // namespace

// Runs the engine's flush and turns an error into a Python exception, so callers need only return
// nullptr on false. next_timeout, close and data_to_send each call it before they look at or add
// to the connection's state, because work still queued in the engine would change their result. It
// stands outside the unnamed namespace, so other files can link to it.
bool h3_flush(H3Binding* binding) {
  Error error = binding->engine.flush();
  if (error == Error::None) return true;
  raise_error(error, ErrorContext::Http3);
  return false;
}

namespace {

// The connection object owns its H3Binding, and this releases it. Setting the pointer to null
// makes a repeated call harmless, since deleting a null pointer does nothing.
void destroy_engine(ConnectionObject* self) {
  delete self->h3;
  self->h3 = nullptr;
}

// The Python method table of the HTTP/3 type. Each flag must match the C signature of its
// function: METH_FASTCALL passes an array and a count, METH_NOARGS passes null as the second
// argument, and as_cfunction hides the difference from the compiler, so a mismatch shows up only
// at run time. In each docstring, the part before the "--" line is what CPython exposes as the
// signature; keep the two in step with the parser formats above. The all-null entry ends the table
// and must stay last.
PyMethodDef methods[] = {
    {"receive_data", connection_receive_data, METH_O,
     "receive_data($self, data, /)\n--\n\n"
     "Not valid on HTTP/3: always raises RuntimeError. Feed each UDP datagram\n"
     "to receive_datagram()."},
    {"data_to_send", connection_data_to_send, METH_NOARGS,
     "data_to_send($self, /)\n--\n\n"
     "Return the datagrams queued for the peer as a list of bytes, one item\n"
     "per UDP datagram, and clear them. Send each to the peer's address (or\n"
     "use data_to_send_with_addresses() once paths can change). Drain after\n"
     "every call that may send: receive_datagram, handle_timeout, every send."},
    {"receive_datagram", as_cfunction(receive_datagram), METH_VARARGS | METH_KEYWORDS,
     "receive_datagram($self, /, datagram, now=0, peer_address=None, *, ecn=0)\n--\n\n"
     "Process one received UDP datagram (any bytes-like object). `now` is the\n"
     "time on your clock in integer microseconds; `peer_address` is any bytes\n"
     "naming its sender (used for path validation and migration); `ecn` the\n"
     "ECN codepoint of its IP header. Then take events with next_event(),\n"
     "drain data_to_send() and re-arm your timer from next_timeout(). A\n"
     "server's first datagram must be the client's Initial.\n\n"
     "Raises RemoteProtocolError when the peer broke QUIC or HTTP/3 (a\n"
     "CONNECTION_CLOSE is queued; drain it, then stop), LocalProtocolError\n"
     "when the event queue is full (take events first), ValueError for an\n"
     "ecn outside 0..3."},
    {"handle_timeout", as_cfunction(handle_timeout), METH_O,
     "handle_timeout($self, now, /)\n--\n\n"
     "Fire the timers due at `now` (integer microseconds on your clock):\n"
     "loss detection, probes, acknowledgements, the idle timeout (which closes\n"
     "the connection silently). Call it when the deadline of next_timeout()\n"
     "has passed, then drain data_to_send().\n\n"
     "Raises RemoteProtocolError once the connection is closed."},
    {"next_timeout", as_cfunction(next_timeout), METH_NOARGS,
     "next_timeout($self, /)\n--\n\n"
     "The time (integer microseconds on your clock) at which handle_timeout()\n"
     "must be called next, or None when no timer runs (not started, or\n"
     "closed). It may change after every call: re-read it each time."},
    {"close", as_cfunction(close), METH_VARARGS | METH_KEYWORDS,
     "close($self, /, app=True, error_code=0, reason=None)\n--\n\n"
     "Queue a CONNECTION_CLOSE: an application close (HTTP/3 error codes,\n"
     "0x100 H3_NO_ERROR for a clean close) when `app` is true, else a\n"
     "transport close; `reason` is optional bytes. The connection is closed\n"
     "at once: drain data_to_send() and stop. A second close does nothing.\n\n"
     "Raises ValueError for an error_code of 2**62 or more,\n"
     "LocalProtocolError on a server that has received no datagram."},
    {"request_key_update", as_cfunction(request_key_update), METH_NOARGS,
     "request_key_update($self, /)\n--\n\n"
     "Move the 1-RTT send keys to the next generation (RFC 9001 section 6);\n"
     "the peer follows. The keys also move by themselves before they reach\n"
     "their AEAD confidentiality limit.\n\n"
     "Raises LocalProtocolError before the 1-RTT keys exist, before the\n"
     "handshake is confirmed, and while the peer has acknowledged no packet\n"
     "sent with the current keys (after the last update, ours or its own)."},
    {"close_info", as_cfunction(close_info), METH_NOARGS,
     "close_info($self, /)\n--\n\n"
     "The CONNECTION_CLOSE the peer sent, as a wirl.results.CloseInfo\n"
     "(error_code, reason, is_application), or None."},
    {"is_closed", as_cfunction(is_closed), METH_NOARGS,
     "is_closed($self, /)\n--\n\n"
     "Whether the connection is closed (by either side, an error or the idle\n"
     "timeout). Stop feeding datagrams and timers then."},
    {"ecn_codepoint", as_cfunction(ecn_codepoint), METH_NOARGS,
     "ecn_codepoint($self, /)\n--\n\n"
     "The ECN codepoint to mark the datagrams sent now with: 2 for ECT(0)\n"
     "while the path supports ECN, else 0."},
    {"idle_timed_out", as_cfunction(idle_timed_out), METH_NOARGS,
     "idle_timed_out($self, /)\n--\n\n"
     "Whether the idle timeout closed the connection (silently: nothing is\n"
     "sent to the peer)."},
    {"consume_data", as_cfunction(consume_data), METH_FASTCALL,
     "consume_data($self, stream_id, length, /)\n--\n\n"
     "Return flow-control credit for `length` bytes of DATA the application\n"
     "took from Data events of `stream_id`. HTTP/3 grants the peer more window\n"
     "only as you call this: a reader that never does stalls the stream.\n\n"
     "Raises ValueError for an unknown stream or more than was delivered."},
    {"send_request", as_cfunction(h3_send_request), METH_FASTCALL,
     "send_request($self, method, target, version, headers, /)\n--\n\n"
     "Client: open a request stream with a request head and return its\n"
     "Stream; send the body and end it on the Stream. Names must be lower\n"
     "case; a host field becomes :authority. `version` is ignored. Possible\n"
     "once the handshake is done, or at once on a connection made with\n"
     "early_data (0-RTT).\n\n"
     "Raises LocalProtocolError for an invalid field or when the peer's\n"
     "stream limit is reached (or not known yet)."},
    {"stream", h3_stream, METH_O,
     "stream($self, stream_id, /)\n--\n\n"
     "Return a Stream handle for `stream_id`, typically one whose Request\n"
     "event arrived; its send calls check the stream.\n\n"
     "Raises ValueError for an id outside 0..2**62-1."},
    {"initiate_connection", h3_initiate_connection, METH_NOARGS,
     "initiate_connection($self, /)\n--\n\n"
     "Open the control stream and send SETTINGS now rather than with the\n"
     "first request or response. Idempotent."},
    {"shutdown", h3_shutdown, METH_O,
     "shutdown($self, stream_id, /)\n--\n\n"
     "Begin a graceful shutdown: send GOAWAY carrying `stream_id`. A server\n"
     "refuses requests on streams from that id up; finish the others, then\n"
     "close(). The id may only decrease in later calls.\n\n"
     "Raises RemoteProtocolError for an id that breaks those rules."},
    {"goaway_received", h3_goaway_received, METH_NOARGS,
     "goaway_received($self, /)\n--\n\n"
     "The id of the last GOAWAY the peer sent, or None."},
    {"peer_settings", h3_peer_settings, METH_NOARGS,
     "peer_settings($self, /)\n--\n\n"
     "The peer's HTTP/3 settings as a dict (max_field_section_size,\n"
     "qpack_max_table_capacity, qpack_blocked_streams), or None before its\n"
     "SETTINGS arrived."},
    {"_pending_events", h3_pending_events, METH_NOARGS,
     "_pending_events($self, /)\n--\n\n"
     "The number of events waiting to be taken (tests)."},
    {"issue_connection_id", as_cfunction(h3_issue_connection_id), METH_FASTCALL,
     "issue_connection_id($self, sequence_number, connection_id, stateless_reset_token, retire_prior_to=0, /)\n"
     "--\n\n"
     "Give the peer another connection ID for this connection\n"
     "(NEW_CONNECTION_ID): the next sequence number, 1..20 bytes of ID, a\n"
     "16-byte stateless reset token; retire_prior_to asks the peer to retire\n"
     "older ones.\n\n"
     "Raises ValueError for a bad sequence, length or limit,\n"
     "LocalProtocolError on a connection a QuicEndpoint routes."},
    {"_endpoint_issue_connection_id", as_cfunction(h3_endpoint_issue_connection_id), METH_FASTCALL,
     "_endpoint_issue_connection_id($self, sequence_number, connection_id, stateless_reset_token, "
     "retire_prior_to=0, /)\n--\n\n"
     "issue_connection_id() for the QuicEndpoint that routes this connection."},
    {"local_connection_ids", as_cfunction(h3_local_connection_ids), METH_NOARGS,
     "local_connection_ids($self, /)\n--\n\n"
     "The active connection IDs this side issued, as\n"
     "wirl.results.LocalConnectionId records (sequence_number, connection_id)."},
    {"use_peer_connection_id", as_cfunction(h3_use_peer_connection_id), METH_O,
     "use_peer_connection_id($self, sequence_number, /)\n--\n\n"
     "Address later packets to the connection ID the peer issued with that\n"
     "sequence number (before a deliberate migration, for unlinkability).\n\n"
     "Raises ValueError for an unknown or retired sequence number."},
    {"challenge_path", as_cfunction(h3_challenge_path), METH_FASTCALL,
     "challenge_path($self, peer_address, data, /)\n--\n\n"
     "Probe a path: send PATH_CHALLENGE carrying 8 unpredictable bytes `data`\n"
     "to `peer_address`; the connection moves there when the answer comes.\n\n"
     "Raises ValueError for an empty address or data that is not 8 bytes,\n"
     "LocalProtocolError when too many challenges are pending."},
    {"data_to_send_with_addresses", as_cfunction(h3_data_to_send_with_addresses), METH_NOARGS,
     "data_to_send_with_addresses($self, /)\n--\n\n"
     "Like data_to_send(), as wirl.results.OutboundDatagram records: `data`\n"
     "and the `peer_address` to send it to (None: the default address)."},
    {"send_new_token", as_cfunction(h3_send_new_token), METH_O,
     "send_new_token($self, token, /)\n--\n\n"
     "Server: give the client a token (bytes) that proves its address on a\n"
     "later connection (NEW_TOKEN).\n\n"
     "Raises LocalProtocolError before the handshake is confirmed or for an\n"
     "empty token."},
    {"validation_tokens", as_cfunction(h3_validation_tokens), METH_NOARGS,
     "validation_tokens($self, /)\n--\n\n"
     "Client: the NEW_TOKEN tokens received, oldest first; pass one as\n"
     "validation_token= to a later connection to the same server."},
    {"_set_endpoint_context", as_cfunction(h3_set_endpoint_context), METH_FASTCALL,
     "_set_endpoint_context($self, server_connection_id, original_destination_connection_id=None, "
     "address_validated=False, /)\n--\n\n"
     "For QuicEndpoint, before the first datagram of a server connection: the\n"
     "connection ID it chose and, after a Retry, the original one."},
    {"_endpoint_ready", as_cfunction(h3_endpoint_ready), METH_NOARGS,
     "_endpoint_ready($self, /)\n--\n\n"
     "Whether an Initial packet has been processed (for QuicEndpoint)."},
    {"_endpoint_connection_id_generation", as_cfunction(h3_endpoint_connection_id_generation), METH_NOARGS,
     "_endpoint_connection_id_generation($self, /)\n--\n\n"
     "A count that grows whenever a local connection ID is issued or retired\n"
     "(for QuicEndpoint)."},
    {"_endpoint_peer_address", as_cfunction(h3_endpoint_peer_address), METH_NOARGS,
     "_endpoint_peer_address($self, /)\n--\n\n"
     "The address packets go to by default, or None (for QuicEndpoint)."},
    {"send_session_ticket", as_cfunction(h3_send_session_ticket), METH_VARARGS | METH_KEYWORDS,
     "send_session_ticket($self, /, ticket, lifetime=0, age_add=0, nonce=None, extensions=None, "
     "max_early_data_size=None)\n--\n\n"
     "Server: send a TLS NewSessionTicket and return the 32-byte resumption\n"
     "PSK for it; a max_early_data_size allows 0-RTT. `ticket` (1 to 3584\n"
     "opaque bytes) is sealed with the session under this server's ticket_key;\n"
     "a client offering the ticket later resumes, without a certificate check,\n"
     "only on a server holding that key with the same certificate and ALPN.\n\n"
     "Raises LocalProtocolError before the handshake is confirmed or for\n"
     "invalid fields, ValueError for values that do not fit 32 bits."},
    {"session_tickets", as_cfunction(h3_session_tickets), METH_NOARGS,
     "session_tickets($self, /)\n--\n\n"
     "Client: the session tickets received, as wirl.results.SessionTicket\n"
     "records with their PSKs and the server_name and certificate they came\n"
     "from, for resumption= of a later connection to the same server."},
    {"session_resumed", as_cfunction(h3_session_resumed), METH_NOARGS,
     "session_resumed($self, /)\n--\n\n"
     "Whether the handshake resumed a session (a PSK was accepted)."},
    {"peer_transport_params", as_cfunction(h3_peer_transport_params), METH_NOARGS,
     "peer_transport_params($self, /)\n--\n\n"
     "Client: the server's transport parameters as received (bytes), for the\n"
     "remembered_transport_params= of a later connection that sends 0-RTT\n"
     "data; None before the handshake completes."},
    {"_use_raw_streams", as_cfunction(use_raw_streams), METH_NOARGS,
     "_use_raw_streams($self, /)\n--\n\n"
     "Switch the HTTP/3 layer off (transport tests); before the first datagram."},
    {"_open_stream", as_cfunction(open_stream), METH_VARARGS | METH_KEYWORDS,
     "_open_stream($self, /, bidirectional=True)\n--\n\n"
     "Open a raw QUIC stream and return its id (transport tests)."},
    {"_send_stream_data", as_cfunction(send_stream_data), METH_VARARGS | METH_KEYWORDS,
     "_send_stream_data($self, /, stream_id, data, end_stream=False)\n--\n\n"
     "Queue bytes on a raw QUIC stream (transport tests)."},
    {"_reset_stream", as_cfunction(reset_stream), METH_VARARGS | METH_KEYWORDS,
     "_reset_stream($self, /, stream_id, error_code)\n--\n\n"
     "Abandon sending on a raw QUIC stream with RESET_STREAM (transport tests)."},
    {"_read_stream", as_cfunction(read_stream), METH_O,
     "_read_stream($self, stream_id, /)\n--\n\n"
     "(new bytes, ended, reset error code or None) of a raw QUIC stream\n"
     "(transport tests)."},
    {"_touched_streams", as_cfunction(touched_streams), METH_NOARGS,
     "_touched_streams($self, /)\n--\n\n"
     "Ids of the streams the latest datagram carried data for (transport tests)."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Connects the shared connection code to HTTP/3: names, docstring, method table, and the functions
// that create and destroy the engine, take the next event and collect outgoing data. The
// initializers are matched by position, so their order must follow the fields of ProtocolBinding,
// and the null entries hold the place of hooks that HTTP/3 does not supply. The constructor's
// signature line in the docstring is plain text that nothing here checks against
// new_h3_connection, so change both together.
const ProtocolBinding kHttp3Binding = {
    Protocol::Http3,
    "HTTP/3",
    "wirl.H3Connection",
    "H3Connection(role, protocol=3, *, credentials=None, transport_params=None, random=None, "
    "ephemeral_seed=None, alpn=None, connection_id=None, server_name=None, server_certificate=None, "
    "resumption=None, obfuscated_ticket_age=None, early_data=False, remembered_transport_params=None, "
    "validation_token=None, trust=None, pinned_public_key=None, verify_time=None, "
    "insecure_skip_verification=False, ticket_key=None, key_log=None)\n--\n\n"
    "One HTTP/3 connection over its own QUIC v1 connection and TLS 1.3\n"
    "handshake. Server: `credentials`, e.g. wirl.load_credentials(chain, key)\n"
    "({'certificate_chain_pem': PEM, 'private_key_pem': RSA, ECDSA P-256/P-384\n"
    "or Ed25519 key}) or {'certificate': DER, 'private_key_scalar': 32 bytes}\n"
    "(a P-256 key is generated when None); `ticket_key` 32 bytes, or\n"
    "(current, previous), seals its session tickets (random when None).\n"
    "Client: the server's chain is\n"
    "verified for `server_name` against `trust` (a TrustStore; the system's when\n"
    "nothing else is given), and `server_certificate` or `pinned_public_key`\n"
    "pin its leaf or key; its first flight is queued at once.\n"
    "Feed datagrams with receive_datagram(), call handle_timeout() at\n"
    "next_timeout(), take events with next_event(), send on Stream handles,\n"
    "and send every datagram of data_to_send(). Times are integer\n"
    "microseconds on your clock.\n\n"
    "Raises ValueError or TypeError for bad configuration.",
    methods,
    nullptr,
    new_h3_connection,
    destroy_engine,
    h3_next_event,
    nullptr,  // datagrams come in through receive_datagram
    data_to_send,
    &kHttp3StreamOperations,
};

}  // namespace wirl::py
