// H3Connection methods: datagrams in, datagrams out, the timer interface,
// closing, flow-control credit, and raw QUIC stream access; and the
// translation of QUIC errors into exceptions.
#include <algorithm>
#include <cstring>

#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/h3_connection.h"
#include "module/results.h"

namespace wirl::py {

namespace {

// The binding, or nullptr with RuntimeError "connection is closed" or
// "`what` exists only on an HTTP/3 connection".
H3Binding* h3_of(PyObject* object, const char* what) {
  auto* self = as_connection(object);
  if (!self->has_engine) {
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return nullptr;
  }
  if (self->protocol != Protocol::Http3) {
    PyErr_Format(PyExc_RuntimeError, "%s exists only on an HTTP/3 connection", what);
    return nullptr;
  }
  return self->h3;
}

PyObject* raise_not_established() {
  PyErr_SetString(LocalProtocolErrorType, "no datagram received yet: the HTTP/3 connection is not established");
  return nullptr;
}

// The QUIC connection, or nullptr with the not-established error set.
quic::QuicConnection* established(H3Binding* binding) {
  quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr) raise_not_established();
  return connection;
}

// An unsigned 64-bit integer argument. False with the interpreter's error.
bool as_u64(PyObject* value, uint64_t& out) {
  unsigned long long converted = PyLong_AsUnsignedLongLong(value);
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = converted;
  return true;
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

H3Binding::Delivered* find_delivered(H3Binding& binding, uint64_t stream_id) {
  for (size_t i = 0; i < binding.delivered.size(); ++i)
    if (binding.delivered[i].stream_id == stream_id) return &binding.delivered[i];
  return nullptr;
}

PyObject* receive_datagram(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"datagram", "now", "peer_address", "ecn", nullptr};
  PyObject* datagram = nullptr;
  PyObject* now_object = nullptr;
  PyObject* peer_address = Py_None;
  int ecn = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$i:receive_datagram", const_cast<char**>(keywords), &datagram,
                                   &now_object, &peer_address, &ecn))
    return nullptr;
  if (ecn < 0 || ecn > 3) {
    PyErr_SetString(PyExc_ValueError, "ecn must be an ECN codepoint from 0 to 3");
    return nullptr;
  }
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "receive_datagram");
  if (binding == nullptr) return nullptr;
  uint64_t now = 0;
  if (now_object != nullptr && !as_u64(now_object, now)) return nullptr;
  std::span<const uint8_t> address;
  if (!optional_bytes(peer_address, "peer_address", address)) return nullptr;
  ReceivedBytes bytes(datagram);
  if (!bytes) return nullptr;
  h3::ReceiveResult result = binding->engine.receive_datagram(bytes.span(), now, address, static_cast<uint8_t>(ecn));
  switch (result.outcome) {
    case h3::ReceiveOutcome::Processed: Py_RETURN_NONE;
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
    case h3::ReceiveOutcome::Failed: return raise_error(result.error, ErrorContext::Http3);
  }
  Py_RETURN_NONE;
}

PyObject* handle_timeout(PyObject* object, PyObject* now_object) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "handle_timeout");
  if (binding == nullptr) return nullptr;
  uint64_t now = 0;
  if (!as_u64(now_object, now)) return nullptr;
  Error error = binding->engine.handle_timeout(now);
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

PyObject* next_timeout(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "next_timeout");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr) Py_RETURN_NONE;
  // Packets not built yet would start the loss-detection timer.
  if (!h3_flush(binding)) return nullptr;
  std::optional<quic::Time> deadline = connection->next_timeout();
  if (!deadline) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*deadline);
}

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
  H3Binding* binding = h3_of(object, "close");
  if (binding == nullptr) return nullptr;
  int application = app == Py_None ? 1 : PyObject_IsTrue(app);
  if (application < 0) return nullptr;
  uint64_t error_code = 0;
  if (code_object != nullptr && !as_u64(code_object, error_code)) return nullptr;
  if (error_code >= (uint64_t{1} << 62)) {
    PyErr_SetString(PyExc_ValueError, "error_code must fit in QUIC's 62-bit integer range");
    return nullptr;
  }
  std::span<const uint8_t> reason;
  if (!optional_bytes(reason_object, "reason", reason)) return nullptr;
  quic::QuicConnection* connection = established(binding);
  if (connection == nullptr) return nullptr;
  // What was queued before the close leaves ahead of it.
  if (!h3_flush(binding)) return nullptr;
  Error error = connection->close(application != 0, error_code, reason);
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

PyObject* request_key_update(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "request_key_update");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = established(binding);
  if (connection == nullptr) return nullptr;
  Error error = connection->request_key_update();
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

PyObject* close_info(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "close_info");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr || !connection->peer_close()) Py_RETURN_NONE;
  const quic::PeerClose& close = *connection->peer_close();
  PyObject* reason = new_bytes(close.reason.view());
  if (reason == nullptr) return nullptr;
  PyObject* args = Py_BuildValue("(KNO)", static_cast<unsigned long long>(close.error_code), reason,
                                 close.is_application ? Py_True : Py_False);
  if (args == nullptr) return nullptr;
  return make_result(ResultClass::CloseInfo, args);
}

// The ECN codepoint the caller should mark the datagrams it sends now with.
PyObject* ecn_codepoint(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "ecn_codepoint");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  return PyLong_FromLong(connection == nullptr ? 0 : connection->ecn_codepoint());
}

PyObject* is_closed(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "is_closed");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  return PyBool_FromLong(connection != nullptr && connection->is_closed());
}

PyObject* idle_timed_out(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "idle_timed_out");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  return PyBool_FromLong(connection != nullptr && connection->idle_timed_out());
}

PyObject* consume_data(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "consume_data() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "consume_data");
  if (binding == nullptr) return nullptr;
  uint64_t stream_id = 0;
  uint64_t length = 0;
  if (!as_u64(args[0], stream_id) || !as_u64(args[1], length)) return nullptr;
  if (!binding->engine.raw_streams()) return h3_consume_data(binding, stream_id, length);
  quic::QuicConnection* connection = established(binding);
  if (connection == nullptr) return nullptr;
  H3Binding::Delivered* delivered = find_delivered(*binding, stream_id);
  if (delivered == nullptr || delivered->unconsumed < length) {
    PyErr_SetString(PyExc_ValueError, "unknown stream or length exceeds its unconsumed DATA");
    return nullptr;
  }
  delivered->unconsumed -= length;
  connection->streams().consume(stream_id, static_cast<size_t>(length));
  Py_RETURN_NONE;
}

// --- Raw QUIC streams, for tests of the transport: _use_raw_streams()
// switches the HTTP/3 layer off before the first datagram.

PyObject* use_raw_streams(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "_use_raw_streams");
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
  return established(binding);
}

PyObject* open_stream(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"bidirectional", nullptr};
  int bidirectional = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:_open_stream", const_cast<char**>(keywords), &bidirectional))
    return nullptr;
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "_open_stream");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = raw(binding);
  if (connection == nullptr) return nullptr;
  Result<uint64_t> id = connection->streams().open_stream(bidirectional != 0);
  if (!id.ok()) {
    if (id.error() == Error::OutOfMemory) return PyErr_NoMemory();
    PyErr_SetString(LocalProtocolErrorType, "the peer's stream limit is reached");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(id.value());
}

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
  H3Binding* binding = h3_of(object, "_send_stream_data");
  if (binding == nullptr) return nullptr;
  uint64_t stream_id = 0;
  if (!as_u64(id_object, stream_id)) return nullptr;
  quic::QuicConnection* connection = raw(binding);
  if (connection == nullptr) return nullptr;
  ReceivedBytes bytes(data);
  if (!bytes) return nullptr;
  Error error = connection->streams().write(stream_id, bytes.span(), end_stream != 0);
  if (error == Error::OutOfMemory) return PyErr_NoMemory();
  if (error != Error::None) {
    PyErr_SetString(LocalProtocolErrorType, "this stream cannot take more data");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// (data, ended, reset_error_code): the stream's bytes not handed out yet,
// whether its end has now been reached, and the peer's reset code or None.
PyObject* read_stream(PyObject* object, PyObject* id_object) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "_read_stream");
  if (binding == nullptr) return nullptr;
  uint64_t stream_id = 0;
  if (!as_u64(id_object, stream_id)) return nullptr;
  quic::QuicConnection* connection = raw(binding);
  if (connection == nullptr) return nullptr;
  quic::QuicStream* stream = connection->streams().find(stream_id);
  if (stream == nullptr || !stream->has_receive) return Py_BuildValue("(yOO)", "", Py_True, Py_None);
  H3Binding::Delivered* delivered = find_delivered(*binding, stream_id);
  if (delivered == nullptr) {
    if (!binding->delivered.push_back({stream_id, 0})) return PyErr_NoMemory();
    delivered = &binding->delivered.back();
  }
  if (stream->receive.reset_received) {
    // Reporting the reset may free the stream: its code is read first.
    const uint64_t code = stream->receive.reset_error_code;
    connection->streams().reset_reported(stream_id);
    return Py_BuildValue("(yOK)", "", Py_True, static_cast<unsigned long long>(code));
  }
  std::span<const uint8_t> readable = connection->streams().readable(stream_id);
  std::span<const uint8_t> fresh = readable.subspan(std::min<size_t>(readable.size(), delivered->unconsumed));
  uint64_t handed_out = stream->receive.consumed + delivered->unconsumed + fresh.size();
  bool ended = stream->receive.final_size && handed_out == *stream->receive.final_size;
  PyObject* data = new_bytes(fresh);
  if (data == nullptr) return nullptr;
  delivered->unconsumed += fresh.size();
  return Py_BuildValue("(NOO)", data, ended ? Py_True : Py_False, Py_None);
}

// The streams touched by the latest datagram, in the order first touched.
PyObject* touched_streams(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_of(object, "_touched_streams");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr) return PyList_New(0);
  std::span<const uint64_t> touched = connection->streams().touched();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(touched.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < touched.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLongLong(touched[i]);
    if (id == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), id);
  }
  return list;
}

PyObject* data_to_send(ConnectionObject* self) {
  quic::QuicConnection* connection = self->h3->engine.quic();
  if (connection == nullptr) return PyList_New(0);
  if (!h3_flush(self->h3)) return nullptr;
  quic::DatagramQueue& queue = connection->datagrams();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(queue.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < queue.size(); ++i) {
    PyObject* datagram = new_bytes(queue.datagram(i));
    if (datagram == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), datagram);
  }
  connection->datagrams_drained();
  return list;
}

}  // namespace

bool h3_flush(H3Binding* binding) {
  Error error = binding->engine.flush();
  if (error == Error::None) return true;
  raise_error(error, ErrorContext::Http3);
  return false;
}

namespace {

void destroy_engine(ConnectionObject* self) {
  delete self->h3;
  self->h3 = nullptr;
}

PyMethodDef methods[] = {
    {"receive_data", connection_receive_data, METH_O,
     "receive_data(data): not valid for HTTP/3, which takes datagrams through receive_datagram."},
    {"data_to_send", connection_data_to_send, METH_NOARGS,
     "data_to_send(): the pending datagrams as a list of bytes, one per datagram, cleared."},
    {"receive_datagram", as_cfunction(receive_datagram), METH_VARARGS | METH_KEYWORDS,
     "receive_datagram(datagram, now=0, peer_address=None, *, ecn=0): process one received UDP datagram "
     "(ecn: the codepoint of its IP header)."},
    {"handle_timeout", as_cfunction(handle_timeout), METH_O,
     "handle_timeout(now): fire the timers due at `now`, then send what is pending."},
    {"next_timeout", as_cfunction(next_timeout), METH_NOARGS,
     "next_timeout(): when to call handle_timeout next, on the caller's clock, or None."},
    {"close", as_cfunction(close), METH_VARARGS | METH_KEYWORDS,
     "close(app=True, error_code=0, reason=b''): queue a CONNECTION_CLOSE."},
    {"request_key_update", as_cfunction(request_key_update), METH_NOARGS,
     "request_key_update(): move the 1-RTT send keys to the next generation (the peer follows)."},
    {"close_info", as_cfunction(close_info), METH_NOARGS,
     "close_info(): the peer's CONNECTION_CLOSE as a CloseInfo record, or None."},
    {"is_closed", as_cfunction(is_closed), METH_NOARGS, "is_closed(): whether the connection is closed."},
    {"ecn_codepoint", as_cfunction(ecn_codepoint), METH_NOARGS,
     "ecn_codepoint(): the ECN codepoint to set on datagrams sent now (2 for ECT(0), 0 for none)."},
    {"idle_timed_out", as_cfunction(idle_timed_out), METH_NOARGS,
     "idle_timed_out(): whether the idle timeout closed the connection."},
    {"consume_data", as_cfunction(consume_data), METH_FASTCALL,
     "consume_data(stream_id, length): return flow-control credit for data the application consumed."},
    {"send_request", as_cfunction(h3_send_request), METH_FASTCALL,
     "send_request(method, target, version, headers): open a request stream; returns its Stream."},
    {"stream", h3_stream, METH_O, "stream(stream_id): a Stream handle for that stream."},
    {"initiate_connection", h3_initiate_connection, METH_NOARGS,
     "initiate_connection(): open the control stream and send SETTINGS now."},
    {"shutdown", h3_shutdown, METH_O, "shutdown(id): send GOAWAY carrying `id`."},
    {"goaway_received", h3_goaway_received, METH_NOARGS,
     "goaway_received(): the id of the last GOAWAY received, or None."},
    {"peer_settings", h3_peer_settings, METH_NOARGS,
     "peer_settings(): the peer's HTTP/3 settings as a dict, or None before its SETTINGS."},
    {"_pending_events", h3_pending_events, METH_NOARGS, "_pending_events(): events waiting to be taken (tests)."},
    {"issue_connection_id", as_cfunction(h3_issue_connection_id), METH_FASTCALL,
     "issue_connection_id(sequence_number, connection_id, stateless_reset_token, retire_prior_to=0): issue a "
     "connection ID to the peer with NEW_CONNECTION_ID."},
    {"_endpoint_issue_connection_id", as_cfunction(h3_endpoint_issue_connection_id), METH_FASTCALL,
     "_endpoint_issue_connection_id(...): issue_connection_id for the endpoint that routes this connection."},
    {"local_connection_ids", as_cfunction(h3_local_connection_ids), METH_NOARGS,
     "local_connection_ids(): the active connection IDs issued by this side, as LocalConnectionId records."},
    {"use_peer_connection_id", as_cfunction(h3_use_peer_connection_id), METH_O,
     "use_peer_connection_id(sequence_number): address later packets to that peer connection ID."},
    {"challenge_path", as_cfunction(h3_challenge_path), METH_FASTCALL,
     "challenge_path(peer_address, data): send PATH_CHALLENGE(data) to that address."},
    {"data_to_send_with_addresses", as_cfunction(h3_data_to_send_with_addresses), METH_NOARGS,
     "data_to_send_with_addresses(): the pending datagrams as OutboundDatagram records, cleared."},
    {"send_new_token", as_cfunction(h3_send_new_token), METH_O,
     "send_new_token(token): server: give the client a token for later connections (NEW_TOKEN)."},
    {"validation_tokens", as_cfunction(h3_validation_tokens), METH_NOARGS,
     "validation_tokens(): client: the NEW_TOKEN tokens received, oldest first."},
    {"_set_endpoint_context", as_cfunction(h3_set_endpoint_context), METH_FASTCALL,
     "_set_endpoint_context(server_connection_id, original_destination_connection_id=None, "
     "address_validated=False): set by the endpoint before the first datagram."},
    {"_endpoint_ready", as_cfunction(h3_endpoint_ready), METH_NOARGS,
     "_endpoint_ready(): whether an Initial packet has been processed."},
    {"_endpoint_connection_id_generation", as_cfunction(h3_endpoint_connection_id_generation), METH_NOARGS,
     "_endpoint_connection_id_generation(): grows whenever a local connection ID is issued or retired."},
    {"_endpoint_peer_address", as_cfunction(h3_endpoint_peer_address), METH_NOARGS,
     "_endpoint_peer_address(): the peer address packets go to by default, or None."},
    {"send_session_ticket", as_cfunction(h3_send_session_ticket), METH_VARARGS | METH_KEYWORDS,
     "send_session_ticket(ticket, lifetime=0, age_add=0, nonce=b'', extensions=b'', max_early_data_size=None): "
     "send a NewSessionTicket from a confirmed server; returns the ticket's 32-byte PSK."},
    {"session_tickets", as_cfunction(h3_session_tickets), METH_NOARGS,
     "session_tickets(): the session tickets received from the server, as SessionTicket records."},
    {"peer_transport_params", as_cfunction(h3_peer_transport_params), METH_NOARGS,
     "peer_transport_params(): the server's transport parameters as received (bytes), for the "
     "remembered_transport_params of a later connection that resumes; None before the handshake completes."},
    {"_use_raw_streams", as_cfunction(use_raw_streams), METH_NOARGS,
     "_use_raw_streams(): switch the HTTP/3 layer off (transport tests); before the first datagram."},
    {"_open_stream", as_cfunction(open_stream), METH_VARARGS | METH_KEYWORDS,
     "_open_stream(bidirectional=True): open a raw QUIC stream and return its id."},
    {"_send_stream_data", as_cfunction(send_stream_data), METH_VARARGS | METH_KEYWORDS,
     "_send_stream_data(stream_id, data, end_stream=False): queue bytes on a raw QUIC stream."},
    {"_read_stream", as_cfunction(read_stream), METH_O,
     "_read_stream(stream_id): (new bytes, ended, reset error code or None) of a raw QUIC stream."},
    {"_touched_streams", as_cfunction(touched_streams), METH_NOARGS,
     "_touched_streams(): ids of the streams the latest datagram carried data for."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

const ProtocolBinding kHttp3Binding = {
    Protocol::Http3,
    "HTTP/3",
    "wirl.H3Connection",
    "H3Connection(role, protocol=HTTP3, *, credentials=None, transport_params=None, ...): an HTTP/3 connection "
    "over QUIC.",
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
