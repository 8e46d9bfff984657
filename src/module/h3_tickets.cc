// H3Connection's resumption methods: send_session_ticket on a server,
// session_tickets() with the tickets a client received (and what they
// record of the server they came from), session_resumed(), and
// peer_transport_params() with what a resuming client remembers of the
// server.
#include <array>

#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/h3_connection.h"
#include "module/results.h"

namespace wirl::py {

namespace {

constexpr const char* kTicketRefused =
    "cannot send a TLS session ticket before the HTTP/3 server handshake is confirmed, or the ticket fields are "
    "invalid";

constexpr unsigned long long kUint32Max = 4294967295ULL;

// A bytes-or-None argument (None is empty). False with TypeError.
bool bytes_or_none(PyObject* value, const char* name, std::span<const uint8_t>& out) {
  if (value == Py_None) return true;
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be bytes or None", name);
    return false;
  }
  out = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(value)), static_cast<size_t>(PyBytes_GET_SIZE(value))};
  return true;
}

// lifetime or age_add: an unsigned integer (the interpreter's own errors
// for other types and negative values) that fits 32 bits.
bool uint32_argument(PyObject* value, uint32_t& out) {
  unsigned long long converted = PyLong_AsUnsignedLongLong(value);
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (converted > kUint32Max) {
    PyErr_SetString(PyExc_ValueError, "lifetime and age_add must fit in uint32");
    return false;
  }
  out = static_cast<uint32_t>(converted);
  return true;
}

PyObject* optional_u32(const std::optional<uint32_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*value);
}

PyObject* optional_bytes(bool present, std::span<const uint8_t> bytes) {
  if (!present) Py_RETURN_NONE;
  return new_bytes(bytes);
}

// The nine positional fields of a SessionTicket record, as a new tuple, or
// nullptr with the exception set. The last two say where the ticket came
// from: the server name connected to, and the leaf certificate hash that
// authenticated the server (in this handshake, or in the session it
// resumed).
PyObject* ticket_fields(const tls::ReceivedSessionTicket& ticket, const H3Binding& binding,
                        const std::optional<tls::Digest>& leaf_hash) {
  constexpr size_t kFields = 9;
  PyObject* items[kFields] = {
      PyLong_FromUnsignedLong(ticket.lifetime()),
      PyLong_FromUnsignedLong(ticket.age_add()),
      new_bytes(ticket.nonce()),
      new_bytes(ticket.ticket()),
      new_bytes(ticket.extensions()),
      optional_u32(ticket.max_early_data_size()),
      ticket.psk() ? new_bytes(std::span<const uint8_t>(*ticket.psk())) : Py_NewRef(Py_None),
      optional_bytes(binding.has_server_name, binding.server_name.view()),
      leaf_hash ? new_bytes(std::span<const uint8_t>(*leaf_hash)) : Py_NewRef(Py_None),
  };
  PyObject* tuple = PyTuple_New(kFields);
  bool complete = tuple != nullptr;
  for (size_t i = 0; i < kFields; ++i) complete = complete && items[i] != nullptr;
  if (!complete) {
    for (PyObject* item : items) Py_XDECREF(item);
    Py_XDECREF(tuple);
    return nullptr;
  }
  for (size_t i = 0; i < kFields; ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i]);
  return tuple;
}

}  // namespace

PyObject* h3_send_session_ticket(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"ticket", "lifetime", "age_add", "nonce", "extensions", "max_early_data_size",
                                   nullptr};
  PyObject* ticket = nullptr;
  PyObject* lifetime_object = nullptr;
  PyObject* age_add_object = nullptr;
  PyObject* nonce_object = Py_None;
  PyObject* extensions_object = Py_None;
  PyObject* max_early_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOO:send_session_ticket", const_cast<char**>(keywords), &ticket,
                                   &lifetime_object, &age_add_object, &nonce_object, &extensions_object,
                                   &max_early_object))
    return nullptr;
  BusyGuard guard(object);
  if (!guard) return nullptr;

  // The arguments first, in order; nothing changes before they all pass.
  tls::NewSessionTicketFields fields;
  if (!PyBytes_Check(ticket)) {
    PyErr_SetString(PyExc_TypeError, "ticket must be bytes");
    return nullptr;
  }
  fields.ticket = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(ticket)),
                   static_cast<size_t>(PyBytes_GET_SIZE(ticket))};
  if (lifetime_object != nullptr && !uint32_argument(lifetime_object, fields.lifetime)) return nullptr;
  if (age_add_object != nullptr && !uint32_argument(age_add_object, fields.age_add)) return nullptr;
  if (!bytes_or_none(nonce_object, "nonce", fields.nonce)) return nullptr;
  if (!bytes_or_none(extensions_object, "extensions", fields.extensions)) return nullptr;
  if (max_early_object != Py_None) {
    unsigned long long size = PyLong_Check(max_early_object) ? PyLong_AsUnsignedLongLong(max_early_object) : 0;
    if (!PyLong_Check(max_early_object) || (size == static_cast<unsigned long long>(-1) && PyErr_Occurred()) ||
        size > kUint32Max) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "max_early_data_size must fit in uint32");
      return nullptr;
    }
    fields.max_early_data_size = static_cast<uint32_t>(size);
  }

  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  if (established_connection(binding) == nullptr) return nullptr;
  // The nonce that seals the ticket: fresh for every ticket, so that no two
  // are ever sealed under one key with the same nonce.
  std::array<uint8_t, tls::kGcmNonceSize> seal_nonce{};
  if (!h3_draw_random(seal_nonce)) return nullptr;
  Result<tls::Secret> psk = binding->engine.send_session_ticket(fields, seal_nonce);
  if (!psk.ok()) {
    if (psk.error() == Error::OutOfMemory) return PyErr_NoMemory();
    PyErr_SetString(LocalProtocolErrorType, kTicketRefused);
    return nullptr;
  }
  return new_bytes(std::span<const uint8_t>(psk.value()));
}

PyObject* h3_session_tickets(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  const quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr) return PyList_New(0);
  const tls::ClientHandshake& handshake = connection->client_handshake();
  const tls::ReceivedSessionTickets& tickets = handshake.session_tickets();
  // A resumed handshake saw no certificate: its tickets carry on the
  // origin of the session it resumed.
  const std::optional<tls::Digest>& leaf_hash =
      handshake.psk_accepted() ? binding->resumed_leaf_hash : handshake.server_leaf_hash();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(tickets.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < tickets.size(); ++i) {
    PyObject* record = make_result(ResultClass::SessionTicket, ticket_fields(tickets[i], *binding, leaf_hash));
    if (record == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), record);
  }
  return list;
}

PyObject* h3_session_resumed(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  return PyBool_FromLong(binding->engine.session_resumed() ? 1 : 0);
}

PyObject* h3_peer_transport_params(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  const quic::QuicConnection* connection = binding->engine.quic();
  if (connection == nullptr || connection->role() != quic::Role::Client || !connection->client_handshake().complete())
    Py_RETURN_NONE;
  return new_bytes(connection->client_handshake().peer_transport_parameters_encoded());
}

}  // namespace wirl::py
