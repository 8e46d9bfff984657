// H3Connection's HTTP/3 members: events, requests, the control-stream
// methods (initiate_connection, shutdown, goaway_received, peer_settings),
// and the Stream operations on HTTP/3, with the translation of the layer's
// results into Python objects and exceptions.
#include "module/connection.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/h3_connection.h"
#include "module/header_block.h"
#include "module/header_list.h"
#include "module/shared_bytes.h"
#include "module/stream.h"

namespace wirl::py {

namespace {

// The version bytes put in Request and Response events, the single character "3". The byte is
// static, so the address passed on stays valid after this function returns.
PyObject* http3_version() {
  static const uint8_t three = '3';
  return version_bytes(&three, 1);
}

// The HTTP/3 layer, or nullptr with the not-established error set.
h3::H3Layer* layer_of(H3Binding* binding) {
  h3::H3Layer* layer = binding->engine.layer();
  // Commands come through here and raise. The queries below read engine.layer() themselves and
  // answer 0 or None instead while there is no layer.
  if (layer == nullptr) raise_not_established();
  return layer;
}

// The result of a command. What it queued is built into packets when the
// application next asks for datagrams (h3_flush).
PyObject* done(Error error) {
  // A caller that wants its own exception for some code has to deal with that code before calling,
  // as h3_consume_data does with LocalProtocol.
  if (error != Error::None) return raise_error(error, ErrorContext::Http3);
  Py_RETURN_NONE;
}

// Builds a list of (id, value) tuples in the order of the span, with nothing filtered or merged.
// PyList_New leaves the slots null, so the list must not reach Python code until the loop has
// filled them. Releasing it half filled is fine, since list deallocation skips null slots.
PyObject* settings_list(std::span<const h3::Setting> settings) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(settings.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < settings.size(); ++i) {
    PyObject* pair = Py_BuildValue("(KK)", static_cast<unsigned long long>(settings[i].id),
                                   static_cast<unsigned long long>(settings[i].value));
    if (pair == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // Steals the reference to the pair, which is why no release follows.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

// Each case makes its argument objects inline and passes them straight to the constructor. Nothing
// here checks those objects for nullptr or releases them; both are left to the new_* functions.
PyObject* build_event(const h3::H3Event& event) {
  switch (event.kind) {
    case h3::H3EventKind::Request: {
      PyObject* scheme =
          event.scheme.size == 0 ? empty_bytes() : header_value_bytes(event.scheme.data, event.scheme.size);
      return new_request_from_head(event.method, event.target, event.path, event.query, http3_version(),
                                   field_list(event.fields.data(), event.fields.size()), event.stream_id, false,
                                   event.end_stream, scheme);
    }
    // HTTP/3 carries no reason phrase, so the bytes between status and version are empty.
    case h3::H3EventKind::Response:
      return new_response(PyLong_FromLong(event.status), empty_bytes(), http3_version(),
                          field_list(event.fields.data(), event.fields.size()), event.stream_id);
    case h3::H3EventKind::Data: return new_data(new_bytes(event.data), event.stream_id);
    case h3::H3EventKind::EndOfMessage:
      return new_end_of_message(field_list(event.fields.data(), event.fields.size()), event.stream_id);
    case h3::H3EventKind::RstStream:
      return new_rst_stream(PyLong_FromUnsignedLongLong(event.stream_id),
                            PyLong_FromUnsignedLongLong(event.error_code));
    // An HTTP/3 GOAWAY frame holds nothing but an ID. The error code and debug data that the
    // Python event also has are filled with 0 and empty bytes.
    case h3::H3EventKind::GoAway:
      return new_go_away(PyLong_FromUnsignedLongLong(event.last_stream_id), PyLong_FromLong(0), empty_bytes());
    case h3::H3EventKind::Settings: return new_settings(settings_list(event.settings));
  }
  // Reached only by a kind without a case above, since each case returns. The event has already
  // left the queue by then.
  return need_data();
}

}  // namespace

// Takes one event, trying the queue first, then paused streams, and only then the closed state, so
// events that arrived before a close are still delivered. With an empty queue and one paused
// stream, the first next_event yields false, resume_paused lets the stream read on, and the second
// next_event can return what it produced. The caller holds the BusyGuard.
PyObject* h3_next_event(ConnectionObject* self) {
  h3::H3Layer* layer = self->h3->engine.layer();
  if (layer != nullptr) {
    h3::H3Event event;
    Result<bool> taken = layer->next_event(event);
    // A failed take becomes MemoryError whatever its code, while an error from resume_paused below
    // is translated by raise_error.
    if (!taken.ok()) return PyErr_NoMemory();
    if (taken.value()) return build_event(event);
    if (layer->has_paused_streams()) {
      // The queue is drained: streams that stopped at its bound read on
      // (the credit that frees goes to the peer with the next datagrams).
      Error error = layer->resume_paused();
      if (error != Error::None) return raise_error(error, ErrorContext::Http3);
      taken = layer->next_event(event);
      if (!taken.ok()) return PyErr_NoMemory();
      if (taken.value()) return build_event(event);
    }
  }
  quic::QuicConnection* connection = self->h3->engine.quic();
  if (connection != nullptr && connection->is_closed()) return connection_closed();
  return need_data();
}

PyObject* h3_send_request(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  // Taken before the connection is looked at and held until the function returns, so the early
  // returns need no cleanup of their own.
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  Slice method, target, version;
  HeaderList headers;
  if (!parse_request_arguments(args, nargs, method, target, version, headers)) return nullptr;
  h3::H3Layer* layer = layer_of(binding);
  if (layer == nullptr) return nullptr;
  Result<uint64_t> opened = layer->send_request(method, target, headers.data(), headers.size());
  if (!opened.ok()) {
    // These codes get messages specific to a request; the rest use the common translation. The
    // stream limit is the one that can lift by itself, because a QUIC peer may raise it during the
    // connection.
    switch (opened.error()) {
      case Error::LocalProtocol: PyErr_SetString(LocalProtocolErrorType, "invalid HTTP/3 send"); return nullptr;
      case Error::ConflictingAuthority:
        PyErr_SetString(LocalProtocolErrorType, "conflicting host and :authority headers");
        return nullptr;
      case Error::StreamLimitError:
        PyErr_SetString(LocalProtocolErrorType,
                        "the peer's stream limit is reached (or the handshake has not told it yet)");
        return nullptr;
      default: return raise_error(opened.error(), ErrorContext::Http3);
    }
  }
  return new_stream(object, opened.value());
}

// Makes a handle for an ID without asking the engine about it, so it works before the connection
// is established and says nothing about whether the stream exists.
PyObject* h3_stream(PyObject* object, PyObject* arg) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  if (h3_binding(object) == nullptr) return nullptr;
  uint64_t id = 0;
  bool out_of_range = false;
  if (!u64_argument(arg, id)) {
    // Integers that do not fit 64 bits join the range check below, so each bad number gives the
    // same ValueError. Both -1 and 2**64 fail in the conversion, while 2**62 converts and is
    // stopped by kVarintMax. A TypeError passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
    PyErr_Clear();
    out_of_range = true;
  }
  if (out_of_range || id > kVarintMax) {
    PyErr_SetString(PyExc_ValueError, "stream_id out of range for this connection");
    return nullptr;
  }
  return new_stream(object, id);
}

// None does not promise that SETTINGS were sent: a stream limit error is dropped here and counts
// as success, while other errors are raised.
PyObject* h3_initiate_connection(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  h3::H3Layer* layer = layer_of(binding);
  if (layer == nullptr) return nullptr;
  Error error = layer->ensure_settings_sent();
  // Before the peer's transport parameters allow our streams, SETTINGS go
  // out as soon as they do.
  if (error == Error::StreamLimitError) error = Error::None;
  return done(error);
}

PyObject* h3_shutdown(PyObject* object, PyObject* id_object) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  uint64_t id = 0;
  // Converted before the layer is looked up, so a bad argument is reported even when the
  // connection is not established. Unlike in h3_stream, an OverflowError reaches the caller as it
  // is.
  if (!u64_argument(id_object, id)) return nullptr;
  h3::H3Layer* layer = layer_of(binding);
  if (layer == nullptr) return nullptr;
  return done(layer->shutdown(id));
}

// Events waiting to be taken (tests of the queue's bound).
PyObject* h3_pending_events(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  h3::H3Layer* layer = binding->engine.layer();
  return PyLong_FromSize_t(layer == nullptr ? 0 : layer->pending_events());
}

PyObject* h3_goaway_received(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  h3::H3Layer* layer = binding->engine.layer();
  // The test is for presence, not for the value: a GOAWAY with ID 0 gives 0, and None means that
  // none has been recorded or that there is no layer yet.
  if (layer == nullptr || !layer->goaway_received()) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*layer->goaway_received());
}

PyObject* h3_peer_settings(PyObject* object, PyObject*) {
  BusyGuard guard(object);
  if (!guard) return nullptr;
  H3Binding* binding = h3_binding(object);
  if (binding == nullptr) return nullptr;
  h3::H3Layer* layer = binding->engine.layer();
  const h3::PeerSettings* settings = layer == nullptr ? nullptr : layer->peer_settings();
  if (settings == nullptr) Py_RETURN_NONE;
  // K reads an unsigned long long from the variable arguments, where the compiler converts nothing
  // to fit the format, so the casts must stay.
  return Py_BuildValue("{sKsKsK}", "max_field_section_size",
                       static_cast<unsigned long long>(settings->max_field_section_size), "qpack_max_table_capacity",
                       static_cast<unsigned long long>(settings->qpack_max_table_capacity), "qpack_blocked_streams",
                       static_cast<unsigned long long>(settings->qpack_blocked_streams));
}

// HTTP/3 consume_data: DATA bytes delivered in Data events.
PyObject* h3_consume_data(H3Binding* binding, uint64_t stream_id, uint64_t length) {
  h3::H3Layer* layer = layer_of(binding);
  if (layer == nullptr) return nullptr;
  Error error = layer->consume_data(stream_id, length);
  // Here the error means the arguments were wrong, hence ValueError. With 100 bytes unconsumed on
  // a stream, a length of 101 ends here.
  if (error == Error::LocalProtocol) {
    PyErr_SetString(PyExc_ValueError, "unknown stream or length exceeds its unconsumed DATA");
    return nullptr;
  }
  return done(error);
}

namespace {

// Stream handle operations (module/stream.cc has converted the arguments).

PyObject* stream_send_response(ConnectionObject* self, uint64_t stream_id, int status, const Field* headers,
                               size_t count, bool end_stream) {
  // Like the operations after it, this uses self->h3 with no null or protocol check and takes no
  // BusyGuard. The table below may therefore serve only an open HTTP/3 connection whose guard the
  // caller holds.
  h3::H3Layer* layer = layer_of(self->h3);
  if (layer == nullptr) return nullptr;
  return done(layer->send_response(stream_id, status, headers, count, end_stream));
}

// There is no end_stream argument because an informational response is always followed by a final
// one.
PyObject* stream_send_informational(ConnectionObject* self, uint64_t stream_id, int status, const Field* headers,
                                    size_t count) {
  h3::H3Layer* layer = layer_of(self->h3);
  if (layer == nullptr) return nullptr;
  return done(layer->send_informational(stream_id, status, headers, count));
}

PyObject* stream_send_data(ConnectionObject* self, uint64_t stream_id, PyObject*, Slice bytes) {
  h3::H3Layer* layer = layer_of(self->h3);
  if (layer == nullptr) return nullptr;
  return done(layer->send_data(stream_id, {bytes.data, bytes.size}));
}

PyObject* stream_end_message(ConnectionObject* self, uint64_t stream_id, const Field* trailers, size_t count) {
  h3::H3Layer* layer = layer_of(self->h3);
  if (layer == nullptr) return nullptr;
  return done(layer->end_message(stream_id, trailers, count));
}

PyObject* stream_reset(ConnectionObject* self, uint64_t stream_id, PyObject* code_object) {
  // The code used when the caller gives none. A given code is checked before the layer is looked
  // up; 2**62 raises the ValueError below, but 2**64 already fails in u64_argument with
  // OverflowError.
  uint64_t code = h3::kH3RequestCancelled;
  if (code_object != nullptr && !u64_argument(code_object, code)) return nullptr;
  if (code > kVarintMax) {
    PyErr_SetString(PyExc_ValueError, "error code exceeds the 62-bit QUIC range");
    return nullptr;
  }
  h3::H3Layer* layer = layer_of(self->h3);
  if (layer == nullptr) return nullptr;
  return done(layer->reset(stream_id, code));
}

PyObject* stream_send_window(ConnectionObject* self, uint64_t stream_id) {
  h3::H3Layer* layer = self->h3->engine.layer();
  std::optional<uint64_t> credit = layer == nullptr ? std::nullopt : layer->send_credit(stream_id);
  // None means no layer or no credit known for this stream. A credit of 0 is a real answer and is
  // returned as 0, so callers must not treat the two alike.
  if (!credit) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*credit);
}

PyObject* stream_pending_bytes(ConnectionObject* self, uint64_t stream_id) {
  h3::H3Layer* layer = self->h3->engine.layer();
  std::optional<uint64_t> pending = layer == nullptr ? std::nullopt : layer->pending_bytes(stream_id);
  if (!pending) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*pending);
}

}  // namespace

// Filled by position, so the order must follow the members of StreamOperations. The last two
// functions have the same signature, and swapping them would still compile. The extern declaration
// in h3_connection.h gives this const object external linkage.
const StreamOperations kHttp3StreamOperations = {
    stream_send_response, stream_send_informational, stream_send_data,    stream_end_message,
    stream_reset,         stream_send_window,        stream_pending_bytes,
};

}  // namespace wirl::py
