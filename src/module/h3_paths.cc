// H3Connection methods for connection IDs, paths and tokens, and the
// underscore methods an endpoint uses to route many connections over one
// socket: argument checks, the exact messages, and the result records of
// wirl.results. The rules themselves live in the QUIC connection.
#include <cstring>

#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/h3_connection.h"
#include "module/results.h"

namespace wirl::py {

namespace {

// A bytes argument (exactly bytes: protocol data is never str).
bool bytes_argument(PyObject* value, const char* name, std::span<const uint8_t>& out) {
  // Subclasses of bytes pass this check too; bytearray, memoryview and str do not.
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be bytes", name);
    return false;
  }
  // A view into the Python object, not a copy. It holds as long as the caller's argument is alive,
  // so it must not be kept past the method call.
  out = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value)), static_cast<size_t>(PyBytes_GET_SIZE(value))};
  return true;
}

// Keeps absent and empty apart: nullopt becomes None, an empty span becomes empty bytes.
PyObject* new_bytes_or_none(std::optional<std::span<const uint8_t>> bytes) {
  if (!bytes) Py_RETURN_NONE;
  return new_bytes(*bytes);
}

// issue_connection_id and _endpoint_issue_connection_id.
PyObject* issue(PyObject* object, PyObject* const* args, Py_ssize_t nargs, bool from_endpoint) {
  const char* name = from_endpoint ? "_endpoint_issue_connection_id" : "issue_connection_id";
  // Comes first because args[0] to args[2] are read without further checks; args[3] is touched
  // only when nargs is 4.
  if (nargs < 3 || nargs > 4) {
    PyErr_Format(PyExc_TypeError, "%s() takes 3 or 4 positional arguments (%zd given)", name, nargs);
    return nullptr;
  }
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  uint64_t sequence_number = 0;
  // The default of 0 retires nothing, since QUIC retires the sequence numbers below this value and
  // none is below 0.
  uint64_t retire_prior_to = 0;
  std::span<const uint8_t> id_bytes;
  std::span<const uint8_t> token_bytes;
  // Evaluated left to right and stopped at the first failure, so the exception set is that of the
  // first bad argument.
  if (!u64_argument(args[0], sequence_number) || !bytes_argument(args[1], "connection_id", id_bytes) ||
      !bytes_argument(args[2], "stateless_reset_token", token_bytes) ||
      (nargs == 4 && !u64_argument(args[3], retire_prior_to)))
    return nullptr;
  if (!from_endpoint && binding->endpoint_context) {
    // The endpoint routes by the IDs it issues itself; one issued behind its
    // back would reach the peer but never this connection.
    PyErr_SetString(LocalProtocolErrorType, "use QuicEndpoint.issue_connection_id() for this connection");
    return nullptr;
  }
  quic::QuicConnection* connection = established_connection(binding);
  if (connection == nullptr) return nullptr;
  quic::ConnectionId id;
  // Emptiness is tested apart from the conversion because a zero-length connection ID is legal
  // elsewhere in QUIC, though it cannot be issued as an additional one.
  if (id_bytes.empty() || !quic::ConnectionId::from_bytes(id_bytes, id)) {
    PyErr_SetString(PyExc_ValueError, "connection_id must be 1..20 bytes");
    return nullptr;
  }
  // Must precede the memcpy, which copies token.size() bytes whatever the length of the argument;
  // a shorter one would be read past its end.
  if (token_bytes.size() != quic::kStatelessResetTokenLength) {
    PyErr_SetString(PyExc_ValueError, "stateless_reset_token must be exactly 16 bytes");
    return nullptr;
  }
  quic::ResetToken token;
  std::memcpy(token.data(), token_bytes.data(), token.size());
  Error error = connection->issue_connection_id(sequence_number, id, token, retire_prior_to);
  // By now the types and lengths are right, so this is the connection refusing the values
  // themselves. It is reported as ValueError, unlike the endpoint refusal above, which concerns
  // the state of the connection.
  if (error == Error::LocalProtocol) {
    PyErr_SetString(PyExc_ValueError,
                    "invalid local connection id sequence, retire_prior_to, value, or active connection id limit");
    return nullptr;
  }
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

}  // namespace

PyObject* h3_issue_connection_id(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  return issue(object, args, nargs, false);
}

// Passing true only skips the endpoint_context refusal in issue(). It does not require that an
// endpoint context was set.
PyObject* h3_endpoint_issue_connection_id(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  return issue(object, args, nargs, true);
}

namespace {

// LocalConnectionId(sequence_number, connection_id), or nullptr.
PyObject* local_connection_id(uint64_t sequence, const quic::ConnectionId& id) {
  PyObject* bytes = new_bytes(id.view());
  if (bytes == nullptr) return nullptr;
  // N hands the reference to `bytes` over to the tuple, so it is not released here.
  return make_result(ResultClass::LocalConnectionId,
                     Py_BuildValue("(KN)", static_cast<unsigned long long>(sequence), bytes));
}

// Appends `item` (a new reference, or nullptr) to `list`; false on failure.
bool append_new(PyObject* list, PyObject* item) {
  // Accepting nullptr lets callers nest the constructor in the call, with its exception left in
  // place.
  if (item == nullptr) return false;
  int failed = PyList_Append(list, item);
  // PyList_Append takes a reference of its own, so ours is dropped whether or not it succeeded.
  Py_DECREF(item);
  return failed == 0;
}

}  // namespace

PyObject* h3_local_connection_ids(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = established_connection(binding);
  if (connection == nullptr) return nullptr;
  const quic::LocalConnectionIds& ids = connection->local_connection_ids();
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  // The initial ID is stored apart from the entries and has sequence number 0. If it is retired,
  // `ok` is true with nothing appended. With the initial ID and sequence 1 retired and 2 and 3
  // live, the result lists 2 and 3.
  bool ok = ids.initial_retired() || append_new(list, local_connection_id(0, ids.initial()));
  for (const quic::LocalConnectionIds::Entry& entry : ids.entries()) {
    // Stops before building more objects while an exception is pending.
    if (!ok) break;
    if (!entry.retired) ok = append_new(list, local_connection_id(entry.sequence, entry.id));
  }
  if (!ok) {
    Py_DECREF(list);
    return nullptr;
  }
  return list;
}

PyObject* h3_use_peer_connection_id(PyObject* object, PyObject* sequence_object) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  uint64_t sequence_number = 0;
  if (!u64_argument(sequence_object, sequence_number)) return nullptr;
  quic::QuicConnection* connection = established_connection(binding);
  if (connection == nullptr) return nullptr;
  // The number refers to the IDs the peer issued, not to those listed by h3_local_connection_ids.
  Error error = connection->use_peer_connection_id(sequence_number);
  if (error == Error::LocalProtocol) {
    PyErr_SetString(PyExc_ValueError, "unknown or retired peer connection id sequence");
    return nullptr;
  }
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

PyObject* h3_challenge_path(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "challenge_path() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "challenge_path is only valid for an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  std::span<const uint8_t> address;
  std::span<const uint8_t> data;
  if (!bytes_argument(args[0], "peer_address", address) || !bytes_argument(args[1], "data", data)) return nullptr;
  // The values are checked before the connection is looked up, so a wrong argument is reported
  // even when no connection is established yet.
  if (address.empty()) {
    PyErr_SetString(PyExc_ValueError, "peer_address must not be empty");
    return nullptr;
  }
  // Also the precondition of data.first below, whose behaviour is undefined on a shorter span.
  if (data.size() != quic::kPathDataLength) {
    PyErr_SetString(PyExc_ValueError, "path challenge data must be exactly 8 bytes");
    return nullptr;
  }
  quic::QuicConnection* connection = established_connection(binding);
  if (connection == nullptr) return nullptr;
  Error error = connection->challenge_path(address, data.first<quic::kPathDataLength>());
  // Both arguments have passed their checks, so a refusal here is about pending work and raises
  // LocalProtocolError, where the connection ID methods raise ValueError.
  if (error == Error::LocalProtocol) {
    PyErr_SetString(LocalProtocolErrorType,
                    "too many paths or path challenges pending: drain data_to_send and wait for answers first");
    return nullptr;
  }
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

namespace {

// An OutboundDatagram built without its constructor: allocated through the
// class's tp_alloc, then `data` and `peer_address` set generically.
PyObject* outbound_datagram(std::span<const uint8_t> data, std::optional<std::span<const uint8_t>> address) {
  PyObject* cls = result_class(ResultClass::OutboundDatagram);
  if (cls == nullptr) return nullptr;
  // Needed before the cast: reading tp_alloc from an object that is not a type would be undefined.
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "wirl.results.OutboundDatagram must be a class");
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // Neither __new__ nor __init__ runs, so the two attributes set below are all this function puts
  // in the record. PyObject_GenericSetAttr also bypasses any __setattr__ the class defines, so a
  // class that forbids assignment can still be filled.
  PyObject* record = type->tp_alloc(type, 0);
  if (record == nullptr) return nullptr;
  PyObject* bytes = new_bytes(data);
  // Stays null when `bytes` failed, so testing `peer` below covers both objects.
  PyObject* peer = bytes != nullptr ? new_bytes_or_none(address) : nullptr;
  // The attribute names, interned once for the life of the process.
  static PyObject* data_name = nullptr;
  static PyObject* address_name = nullptr;
  // A failed interning leaves the pointer null, and the next call tries again.
  if (data_name == nullptr) data_name = PyUnicode_InternFromString("data");
  if (address_name == nullptr) address_name = PyUnicode_InternFromString("peer_address");
  bool ok = peer != nullptr && data_name != nullptr && address_name != nullptr &&
            PyObject_GenericSetAttr(record, data_name, bytes) == 0 &&
            PyObject_GenericSetAttr(record, address_name, peer) == 0;
  // The record holds its own references once the attributes are set, so ours go on success and
  // failure alike. Either may be null here.
  Py_XDECREF(bytes);
  Py_XDECREF(peer);
  if (!ok) {
    Py_DECREF(record);
    return nullptr;
  }
  return record;
}

}  // namespace

PyObject* h3_data_to_send_with_addresses(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding =
      h3_binding(object, "data_to_send_with_addresses is only valid for an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  // Before a QUIC connection exists there is nothing to send, which is an empty list and not an
  // error.
  if (connection == nullptr) return PyList_New(0);
  // Has to run before the queue is measured, since it adds packets and the list is allocated at
  // exactly queue.size() slots.
  if (!h3_flush(binding)) return nullptr;
  quic::DatagramQueue& queue = connection->datagrams();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(queue.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < queue.size(); ++i) {
    // The datagram and its address are matched by index, so both must be read before the queue
    // changes.
    PyObject* record = outbound_datagram(queue.datagram(i), connection->datagram_address(i));
    if (record == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), record);
  }
  // Called only once the whole list exists. If a record cannot be built, the function returns
  // before this point and the datagrams are still queued for the next call.
  connection->datagrams_drained();
  return list;
}

PyObject* h3_send_new_token(PyObject* object, PyObject* token_object) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  std::span<const uint8_t> token;
  if (!bytes_argument(token_object, "token", token)) return nullptr;
  quic::QuicConnection* connection = established_connection(binding);
  if (connection == nullptr) return nullptr;
  Error error = connection->send_new_token(token);
  // An empty token is not rejected here but by the connection, with the same code as a token sent
  // too early, so one message names both causes.
  if (error == Error::LocalProtocol) {
    PyErr_SetString(LocalProtocolErrorType,
                    "cannot send a NEW_TOKEN before the HTTP/3 server handshake is confirmed, or the token is empty");
    return nullptr;
  }
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

PyObject* h3_validation_tokens(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  // No connection counts as no tokens. Unlike the datagrams above, nothing is marked as drained
  // after the copy.
  const size_t count = connection == nullptr ? 0 : connection->validation_token_count();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* token = new_bytes(connection->validation_token(i));
    if (token == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), token);
  }
  return list;
}

PyObject* h3_set_endpoint_context(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "_set_endpoint_context() takes 1 to 3 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "endpoint context is only valid for an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  std::span<const uint8_t> server_id;
  if (!bytes_argument(args[0], "server_connection_id", server_id)) return nullptr;
  std::optional<std::span<const uint8_t>> original;
  // None stands for an absent ID, which lets a caller pass the third argument without the second.
  if (nargs >= 2 && args[1] != Py_None) {
    std::span<const uint8_t> bytes;
    if (!bytes_argument(args[1], "original_destination_connection_id", bytes)) return nullptr;
    original = bytes;
  }
  int validated = 0;
  if (nargs == 3) {
    // Evaluates the truth of any object and gives -1 when its __bool__ raises, so the result is
    // kept as an int until that has been ruled out.
    validated = PyObject_IsTrue(args[2]);
    if (validated < 0) return nullptr;
  }
  // Allowed once, on a server, before its QUIC connection exists. The conditions reject in turn a
  // connection without server setup, one whose engine already has a QUIC connection, and a second
  // call.
  if (binding->engine.server_setup() == nullptr || binding->engine.quic() != nullptr || binding->endpoint_context) {
    PyErr_SetString(LocalProtocolErrorType, "endpoint context requires a fresh HTTP/3 server connection");
    return nullptr;
  }
  quic::ConnectionId server_connection_id;
  if (server_id.empty() || !quic::ConnectionId::from_bytes(server_id, server_connection_id)) {
    PyErr_SetString(PyExc_ValueError, "server_connection_id must be 1..20 bytes");
    return nullptr;
  }
  // Filled by from_bytes inside the next condition and read only when `original` is set. An ID of
  // 7 bytes fails the size test, 8 and 20 pass, and 21 is refused by from_bytes.
  quic::ConnectionId original_id;
  // RFC 9000 §7.2: a client's first Destination Connection ID has at least
  // 8 bytes.
  if (original && (original->size() < 8 || !quic::ConnectionId::from_bytes(*original, original_id))) {
    PyErr_SetString(PyExc_ValueError, "original_destination_connection_id must be 8..20 bytes");
    return nullptr;
  }
  // Every check is behind us and nothing below can fail, so the setup and the flag change together
  // or not at all. A new check belongs above this line.
  h3::ServerSetup& setup = *binding->engine.server_setup();
  setup.server_connection_id = server_connection_id;
  if (original) setup.original_destination_connection_id = original_id;
  setup.address_validated = validated != 0;
  binding->endpoint_context = true;
  Py_RETURN_NONE;
}

PyObject* h3_endpoint_ready(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "endpoint readiness is only valid for an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  // Having no connection yet is simply not ready, so an endpoint can ask at any time without
  // getting the not-established error.
  return PyBool_FromLong(connection != nullptr && connection->initial_processed());
}

PyObject* h3_endpoint_connection_id_generation(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding =
      h3_binding(object, "endpoint connection ID generation is only valid for an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  // Gives 0 while there is no connection, without raising.
  return PyLong_FromUnsignedLongLong(connection == nullptr ? 0 : connection->local_connection_ids().generation());
}

PyObject* h3_endpoint_peer_address(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object, "_endpoint_peer_address is only valid for an HTTP/3 connection");
  if (binding == nullptr) return nullptr;
  quic::QuicConnection* connection = binding->engine.quic();
  // None covers two cases: no QUIC connection yet, and a connection without a default peer
  // address.
  if (connection == nullptr) Py_RETURN_NONE;
  return new_bytes_or_none(connection->default_peer_address());
}

}  // namespace wirl::py
