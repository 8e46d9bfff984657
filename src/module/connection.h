// The connection object shared by H1Connection, H2Connection and H3Connection:
// one layout, a protocol tag, the engine it owns, the re-entry guard every
// public call holds, and the table through which the shared methods and the
// Stream handle reach each protocol's engine. The HTTP/1.1 engine lives
// inside the object itself.
#pragma once

#include <cstdint>
#include <new>

#include "common/slice.h"
#include "h1/engine.h"
#include "module/python.h"

namespace wirl::h2 {
class H2Connection;
}

namespace wirl::py {

struct H3Binding;

enum class Protocol : uint8_t { Http1 = 0, Http2 = 1, Http3 = 2 };
inline constexpr size_t kProtocolCount = 3;

struct ConnectionObject {
  PyObject_HEAD
  Protocol protocol;
  bool has_engine;
  bool busy;             // a public call on this connection is running (BusyGuard)
  PyObject* held_input;  // HTTP/1.1 and HTTP/2: the bytes object the engine refers to without a copy
  PyObject* upgrade;     // HTTP/1.1: the value of upgrade()
  h2::H2Connection* h2;  // HTTP/2: the separately allocated engine
  H3Binding* h3;         // HTTP/3: the engine and its server configuration
  alignas(h1::H1Engine) unsigned char h1_storage[sizeof(h1::H1Engine)];

  h1::H1Engine* h1() { return std::launder(reinterpret_cast<h1::H1Engine*>(h1_storage)); }
};

inline ConnectionObject* as_connection(PyObject* object) { return reinterpret_cast<ConnectionObject*>(object); }

// Held by every public call on a connection (a Stream's call holds its
// connection's) for the whole call. Any call into Python made on the way (a
// buffer export, a header sequence's items, __index__, os.urandom, or a
// finalizer the garbage collector runs while we allocate) can run user code
// that calls the same connection again; the engines are not re-entrant and
// the binding keeps borrowed pointers into their buffers across such calls.
// A second call while one is running raises RuntimeError instead:
//
//   BusyGuard guard(self);
//   if (!guard) return nullptr;
class BusyGuard {
 public:
  explicit BusyGuard(ConnectionObject* connection) : connection_(connection) {
    if (connection->busy) {
      connection_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "connection is busy: re-entrant call");
    } else {
      connection->busy = true;
    }
  }
  explicit BusyGuard(PyObject* connection) : BusyGuard(as_connection(connection)) {}
  ~BusyGuard() {
    if (connection_ != nullptr) connection_->busy = false;
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

  // False with the RuntimeError set: another call is running.
  explicit operator bool() const { return connection_ != nullptr; }

 private:
  ConnectionObject* connection_;
};

// What a Stream handle asks of its connection's engine. Each function is
// called with the BusyGuard held and the arguments converted; it returns the
// call's result (None for the commands) or nullptr with the exception set.
struct StreamOperations {
  PyObject* (*send_response)(ConnectionObject*, uint64_t stream_id, int status, const Field* headers, size_t count,
                             bool end_stream);
  PyObject* (*send_informational)(ConnectionObject*, uint64_t stream_id, int status, const Field* headers,
                                  size_t count);
  // `bytes` are the bytes of `data`, the argument object itself, which an
  // engine may keep a reference to instead of copying the bytes (HTTP/2 lends
  // large bytes objects to its engine).
  PyObject* (*send_data)(ConnectionObject*, uint64_t stream_id, PyObject* data, Slice bytes);
  PyObject* (*end_message)(ConnectionObject*, uint64_t stream_id, const Field* trailers, size_t count);
  PyObject* (*reset)(ConnectionObject*, uint64_t stream_id, PyObject* error_code);  // error_code may be null
  PyObject* (*send_window)(ConnectionObject*, uint64_t stream_id);
  PyObject* (*pending_bytes)(ConnectionObject*, uint64_t stream_id);
};

// One protocol as the binding sees it: its Python class and how the shared
// methods reach its engine. Plugging an engine in is adding one of these to
// the table in connection.cc.
struct ProtocolBinding {
  Protocol protocol;
  const char* display_name;    // "HTTP/2", for messages
  const char* qualified_name;  // "wirl.H2Connection"
  const char* doc;
  PyMethodDef* methods;
  PyGetSetDef* getset;  // may be null
  // The class's constructor: parses the arguments and builds the engine. The
  // Connection factory calls it with the class and its own arguments.
  newfunc construct;
  void (*destroy_engine)(ConnectionObject*);
  PyObject* (*next_event)(ConnectionObject*);
  PyObject* (*receive_data)(ConnectionObject*, PyObject* data);  // null: the protocol takes datagrams
  PyObject* (*data_to_send)(ConnectionObject*);
  const StreamOperations* streams;  // null: the protocol has no streams
};

extern const ProtocolBinding kHttp1Binding;  // h1_connection.cc
extern const ProtocolBinding kHttp2Binding;  // h2_connection.cc
extern const ProtocolBinding kHttp3Binding;  // h3_connection.cc

// One entry per protocol tag (connection.cc); null while that engine is not
// plugged in.
extern const ProtocolBinding* const kProtocolBindings[kProtocolCount];

// The binding of a protocol, or null while its engine is not plugged in.
inline const ProtocolBinding* binding_of(Protocol protocol) {
  return kProtocolBindings[static_cast<size_t>(protocol)];
}

// Creates Connection and the protocol classes and adds them to the module.
bool init_connection_types(PyObject* module);

// Reads (role, protocol=<own>) for the constructor of the class of `own`,
// with the factory's rules and messages; false with the exception set.
bool parse_role(PyObject* args, PyObject* kwargs, Protocol own, long& role);

// Sets RuntimeError "connection is closed" and returns false.
bool raise_connection_closed();

// Sets RuntimeError "connection is closed" and returns false when the object
// holds no engine.
inline bool require_engine(ConnectionObject* self) { return self->has_engine || raise_connection_closed(); }

// Returns the pending output as one bytes object and empties the buffer.
PyObject* drain_output(ByteBuffer& output);

// Shared by every protocol class: dispatch through the protocol's binding.
// Each holds the BusyGuard.
PyObject* connection_receive_data(PyObject* self, PyObject* data);
PyObject* connection_data_to_send(PyObject* self, PyObject*);

}  // namespace wirl::py
