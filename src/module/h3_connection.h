// What an H3Connection object owns besides the common connection layout:
// the HTTP/3 engine, the server configuration its first datagram needs, and
// the bookkeeping of raw stream data handed to the application.
#pragma once

#include <memory>

#include "common/pod_array.h"
#include "h3/connection.h"
#include "module/connection.h"
#include "module/python.h"

namespace wirl::py {

// A strong reference released when its holder is destroyed.
struct OwnedReference {
  OwnedReference() = default;
  OwnedReference(const OwnedReference&) = delete;
  OwnedReference& operator=(const OwnedReference&) = delete;
  ~OwnedReference() { Py_XDECREF(object); }
  PyObject* object = nullptr;
};

struct H3Binding {
  explicit H3Binding(quic::Role role) : engine(role) {}

  // The shared credentials object (from _server_credentials) that
  // setup.shared_credentials points into, or null. Declared first so it is
  // released after the engine that borrows it.
  OwnedReference credentials_owner;
  h3::H3Connection engine;
  h3::ServerSetup setup;  // servers only; the engine borrows it
  // Raw streams (tests of the transport): bytes handed out by _read_stream
  // and not yet consumed, one record per stream read, sorted by id.
  struct Delivered {
    uint64_t stream_id;
    uint64_t unconsumed;
  };
  PodArray<Delivered> delivered;
  // Set by _set_endpoint_context: an endpoint routes this connection.
  bool endpoint_context = false;
  // Clients: what the session tickets they receive record of the server,
  // the name connected to and, when a recorded session was resumed, the
  // leaf certificate hash that session was authenticated with.
  bool has_server_name = false;
  ByteBuffer server_name;
  std::optional<tls::Digest> resumed_leaf_hash;
  // The caller's key_log callable, handed each key log line the engine
  // wrote (deliver_key_log), or null.
  OwnedReference key_log;
};

// What every H3Connection method file shares (h3_connection.cc).

// Hands the key log lines the engine wrote since the last call to the
// caller's key_log callable, one str per line without its newline. False
// with the callable's exception set (the lines are gone either way).
bool deliver_key_log(H3Binding& binding);

// The message for a method called on a connection of another protocol.
inline constexpr const char* kOnlyHttp3 = "this method exists only on an HTTP/3 connection";
// The binding of `object`, or nullptr with RuntimeError: "connection is
// closed", or `wrong_protocol` on a connection of another protocol.
H3Binding* h3_binding(PyObject* object, const char* wrong_protocol = kOnlyHttp3);
// Sets LocalProtocolError "no datagram received yet: the HTTP/3 connection
// is not established" and returns nullptr.
PyObject* raise_not_established();
// _server_credentials(credentials, /) (h3_config.cc): the TlsCredentials
// dictionary checked and built once into an opaque object that H3Connection
// takes as `credentials`, so an endpoint parses its key once for all the
// connections it creates.
PyObject* h3_server_credentials(PyObject* module, PyObject* credentials);

// The QUIC connection, or nullptr with the not-established error set.
quic::QuicConnection* established_connection(H3Binding* binding);
// An unsigned 64-bit integer argument (an int, or any object with
// __index__). False with the interpreter's TypeError or OverflowError.
bool u64_argument(PyObject* value, uint64_t& out);

// The HTTP/3 layer's members (h3_http.cc). Each method entry holds the
// BusyGuard itself; the others are called with it held.
PyObject* h3_next_event(ConnectionObject* self);
PyObject* h3_send_request(PyObject* object, PyObject* const* args, Py_ssize_t nargs);
PyObject* h3_stream(PyObject* object, PyObject* stream_id);
PyObject* h3_initiate_connection(PyObject* object, PyObject*);
PyObject* h3_shutdown(PyObject* object, PyObject* last_id);
PyObject* h3_goaway_received(PyObject* object, PyObject*);
PyObject* h3_pending_events(PyObject* object, PyObject*);
PyObject* h3_peer_settings(PyObject* object, PyObject*);
PyObject* h3_consume_data(H3Binding* binding, uint64_t stream_id, uint64_t length);
extern const StreamOperations kHttp3StreamOperations;

// Builds into packets what the commands since the last call queued and what
// the datagrams received since then made possible. Commands only queue;
// this runs where the application asks for datagrams, for the deadline that
// depends on them, and before a close. False with the exception set.
bool h3_flush(H3Binding* binding);

// Connection IDs, paths, tokens and the endpoint methods (h3_paths.cc).
// Each holds the BusyGuard itself.
PyObject* h3_issue_connection_id(PyObject* object, PyObject* const* args, Py_ssize_t nargs);
PyObject* h3_endpoint_issue_connection_id(PyObject* object, PyObject* const* args, Py_ssize_t nargs);
PyObject* h3_local_connection_ids(PyObject* object, PyObject*);
PyObject* h3_use_peer_connection_id(PyObject* object, PyObject* sequence_number);
PyObject* h3_challenge_path(PyObject* object, PyObject* const* args, Py_ssize_t nargs);
PyObject* h3_data_to_send_with_addresses(PyObject* object, PyObject*);
PyObject* h3_send_new_token(PyObject* object, PyObject* token);
PyObject* h3_validation_tokens(PyObject* object, PyObject*);
PyObject* h3_set_endpoint_context(PyObject* object, PyObject* const* args, Py_ssize_t nargs);
PyObject* h3_endpoint_ready(PyObject* object, PyObject*);
PyObject* h3_endpoint_connection_id_generation(PyObject* object, PyObject*);
PyObject* h3_endpoint_peer_address(PyObject* object, PyObject*);
// os.urandom(out.size()) into `out` (h3_config.cc). False with the call's
// exception, or RuntimeError for a result of another length.
bool h3_draw_random(std::span<uint8_t> out);

// Resumption (h3_tickets.cc): each holds the BusyGuard itself.
PyObject* h3_send_session_ticket(PyObject* object, PyObject* args, PyObject* kwargs);
PyObject* h3_session_tickets(PyObject* object, PyObject*);
PyObject* h3_session_resumed(PyObject* object, PyObject*);
PyObject* h3_peer_transport_params(PyObject* object, PyObject*);

// Constructor of H3Connection (h3_config.cc): parses and validates the
// arguments, then builds the engine. Returns a new object or nullptr.
PyObject* new_h3_connection(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace wirl::py
