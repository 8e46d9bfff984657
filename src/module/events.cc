// Event objects: immutable records with read-only members, a field-by-field
// repr and equality. Each type is described once by a table of its object
// fields; traversal, clearing, repr and comparison are generic over that
// table. Events are tracked by the garbage collector, except Data: its one
// object member is always a bytes object, so it can never be part of a
// reference cycle. One Data event is made and dropped per received piece of
// a body, so Data events skip the tracking, and the memory of a few dropped
// ones is kept for the next (as the interpreter does for its own small
// objects).
#include "module/events.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "module/convert.h"
#include "module/shared_bytes.h"

namespace wirl::py {

// Both globals stay null until init_events succeeds in creating them. Each then owns one reference
// for the life of the process, separate from the module's, so the objects outlive a script that
// deletes wirl.NEED_DATA or wirl.CONNECTION_CLOSED.
PyObject* NeedDataSingleton;
PyObject* ConnectionClosedSingleton;

namespace {

// The PyObject* fields are owned references listed in request_kind; the plain C fields after them
// are reachable only through the member table. The C types must match the member codes:
// T_ULONGLONG reads an unsigned long long and T_BOOL reads a single char.
struct RequestObject {
  PyObject_HEAD
  PyObject* method;
  PyObject* target;
  // May be the same object as target, holding its own reference, when the request has no query.
  PyObject* path;
  PyObject* query;
  PyObject* http_version;
  PyObject* headers;
  unsigned long long stream_id;
  char expect_continue;
  char end_stream;
  PyObject* scheme;  // HTTP/2 and HTTP/3: the :scheme received; unset (None) for HTTP/1.1
};
struct ResponseObject {
  PyObject_HEAD
  PyObject* status_code;
  PyObject* reason;
  PyObject* http_version;
  PyObject* headers;
  unsigned long long stream_id;
};
struct DataObject {
  PyObject_HEAD
  PyObject* data;
  unsigned long long stream_id;
};
struct EndOfMessageObject {
  PyObject_HEAD
  PyObject* trailers;
  unsigned long long stream_id;
};
// Unlike the events above, the stream id here is a Python int and not a C integer, so it is an
// owned field that takes part in repr and comparison.
struct RstStreamObject {
  PyObject_HEAD
  PyObject* stream_id;
  PyObject* error_code;
};
struct GoAwayObject {
  PyObject_HEAD
  PyObject* last_stream_id;
  PyObject* error_code;
  PyObject* debug;
};
struct SettingsObject {
  PyObject_HEAD
  PyObject* params;
};
struct PingObject {
  PyObject_HEAD
  PyObject* ack;
  PyObject* data;
};
struct WindowUpdateObject {
  PyObject_HEAD
  PyObject* stream_id;
  PyObject* increment;
};

// The capacity of the arrays in EventKind, set by Request, which owns seven objects. An event with
// more object fields needs a larger value here.
constexpr int kMaxObjectFields = 7;
constexpr int kRecycledEvents = 8;  // dropped events of an untracked type kept for reuse

struct FieldRef {
  const char* name;
  Py_ssize_t offset;
};

// Everything the generic slots need to know about one event type.
struct EventKind {
  // Completed by "wirl." for the type's full name, and used alone as the module attribute and as
  // the start of the repr.
  const char* type_name;       // "Request"
  int object_field_count;      // object-valued fields, for GC and dealloc
  FieldRef object_fields[kMaxObjectFields];
  int repr_field_count;
  FieldRef repr_fields[kMaxObjectFields];
  // Offsets alone are enough, because comparison reports no field names. A field left out here is
  // ignored by ==, even when it is owned or shown by repr.
  int compared_field_count;
  Py_ssize_t compared_fields[kMaxObjectFields];
  // Tracked by the garbage collector: false only for a type whose object
  // members can never refer back to it (bytes alone).
  bool tracked = true;
  // Untracked types: the memory of dropped events, for the next ones.
  PyObject* recycled[kRecycledEvents] = {};
  // Entries 0 to recycled_count - 1 hold parked memory, used as a stack: event_dealloc pushes and
  // allocate pops. The value stays between 0 and kRecycledEvents.
  int recycled_count = 0;
  // A strong reference set by create_event_type. allocate reads it without a check, so no event of
  // this kind can be built before init_events has run.
  PyTypeObject* type = nullptr;
  // "wirl.<type_name>": the type keeps a pointer to its spec's name on some
  // interpreter versions, so the name lives here for the whole process.
  char qualified_name[40] = {};
};

// The member's own name becomes the text shown by repr, so renaming a struct field listed in
// repr_fields changes what users see.
#define FIELD(T, f) FieldRef{#f, offsetof(T, f)}
#define OFF(T, f) static_cast<Py_ssize_t>(offsetof(T, f))

// Seven fields are owned but only four are shown and compared. Path and query are pieces of
// target, so comparing them would add nothing. Scheme, stream_id and the two flags are left out
// too: two requests that differ only in those compare equal.
EventKind request_kind{
    "Request", 7,
    {FIELD(RequestObject, method), FIELD(RequestObject, target), FIELD(RequestObject, path),
     FIELD(RequestObject, query), FIELD(RequestObject, http_version), FIELD(RequestObject, headers),
     FIELD(RequestObject, scheme)},
    4,
    {FIELD(RequestObject, method), FIELD(RequestObject, target), FIELD(RequestObject, http_version),
     FIELD(RequestObject, headers)},
    4,
    {OFF(RequestObject, method), OFF(RequestObject, target), OFF(RequestObject, http_version),
     OFF(RequestObject, headers)}};
EventKind response_kind{
    "Response", 4,
    {FIELD(ResponseObject, status_code), FIELD(ResponseObject, reason), FIELD(ResponseObject, http_version),
     FIELD(ResponseObject, headers)},
    4,
    {FIELD(ResponseObject, status_code), FIELD(ResponseObject, reason), FIELD(ResponseObject, http_version),
     FIELD(ResponseObject, headers)},
    4,
    {OFF(ResponseObject, status_code), OFF(ResponseObject, reason), OFF(ResponseObject, http_version),
     OFF(ResponseObject, headers)}};
// The trailing false is the tracked flag. It selects plain allocation, the recycling stack and a
// type without traverse and clear, and holds only while data is the sole object field and is a
// bytes object.
EventKind data_kind{"Data", 1, {FIELD(DataObject, data)}, 1, {FIELD(DataObject, data)}, 1, {OFF(DataObject, data)},
                    false};
// The stream id is a C field and so appears in neither list: the ends of two messages on streams 1
// and 3 are equal if their trailers are.
EventKind end_of_message_kind{"EndOfMessage", 1, {FIELD(EndOfMessageObject, trailers)}, 1,
                              {FIELD(EndOfMessageObject, trailers)}, 1, {OFF(EndOfMessageObject, trailers)}};
EventKind rst_stream_kind{"RstStream", 2,
                          {FIELD(RstStreamObject, stream_id), FIELD(RstStreamObject, error_code)}, 2,
                          {FIELD(RstStreamObject, stream_id), FIELD(RstStreamObject, error_code)}, 2,
                          {OFF(RstStreamObject, stream_id), OFF(RstStreamObject, error_code)}};
EventKind go_away_kind{
    "GoAway", 3,
    {FIELD(GoAwayObject, last_stream_id), FIELD(GoAwayObject, error_code), FIELD(GoAwayObject, debug)}, 3,
    {FIELD(GoAwayObject, last_stream_id), FIELD(GoAwayObject, error_code), FIELD(GoAwayObject, debug)}, 3,
    {OFF(GoAwayObject, last_stream_id), OFF(GoAwayObject, error_code), OFF(GoAwayObject, debug)}};
EventKind settings_kind{"Settings", 1, {FIELD(SettingsObject, params)}, 1, {FIELD(SettingsObject, params)}, 1,
                        {OFF(SettingsObject, params)}};
EventKind ping_kind{"Ping", 2, {FIELD(PingObject, ack), FIELD(PingObject, data)}, 2,
                    {FIELD(PingObject, ack), FIELD(PingObject, data)}, 2,
                    {OFF(PingObject, ack), OFF(PingObject, data)}};
EventKind window_update_kind{
    "WindowUpdate", 2, {FIELD(WindowUpdateObject, stream_id), FIELD(WindowUpdateObject, increment)}, 2,
    {FIELD(WindowUpdateObject, stream_id), FIELD(WindowUpdateObject, increment)}, 2,
    {OFF(WindowUpdateObject, stream_id), OFF(WindowUpdateObject, increment)}};

// Returns a reference to the field itself and not its value, so that Py_CLEAR can write null back
// into the object. The offset must come from offsetof on the object's real struct, since nothing
// here checks it.
inline PyObject*& slot(PyObject* self, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

template <EventKind& K>
int event_traverse(PyObject* self, visitproc visit, void* arg) {
  // Py_VISIT skips null fields, relies on the parameter names visit and arg, and returns from this
  // function at once when the visitor reports a nonzero value.
  for (int i = 0; i < K.object_field_count; ++i) Py_VISIT(slot(self, K.object_fields[i].offset));
  // An instance of a heap type owns a reference to its type. Since Python 3.9 the traverse
  // function has to report it, or the collector could not account for cycles that pass through the
  // type.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Serves both the collector, when it breaks a cycle, and event_dealloc. Py_CLEAR sets the field to
// null before it drops the reference, so code run by that release finds null and not a dying
// object, and a second pass does nothing.
template <EventKind& K>
int event_clear(PyObject* self) {
  for (int i = 0; i < K.object_field_count; ++i) Py_CLEAR(slot(self, K.object_fields[i].offset));
  return 0;
}

template <EventKind& K>
void event_dealloc(PyObject* self) {
  // Read before the memory is given up, because the reference to the type is dropped last, when
  // self can no longer be touched.
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes before clearing: dropping a field can run code that starts a collection,
  // which must not visit an object that is half torn down.
  if (K.tracked) PyObject_GC_UnTrack(self);
  event_clear<K>(self);
  // Each release matches the allocator used in allocate: PyObject_GC_Del for PyObject_GC_New,
  // PyObject_Free for PyObject_New. An untracked event is parked while there is room, with its
  // object fields already null, so parking keeps no body bytes alive. With eight parked, a ninth
  // dropped in a row is freed.
  if (K.tracked) PyObject_GC_Del(self);
  else if (K.recycled_count < kRecycledEvents) K.recycled[K.recycled_count++] = self;
  else PyObject_Free(self);
  // Balances the reference to the type that the instance took when it was created. A parked block
  // gives its reference up here too, and PyObject_Init takes a new one when the block is reused.
  Py_DECREF(type);
}

// Grows the text one field at a time. A reset of stream 3 with code 8 goes from "RstStream(" to
// "RstStream(stream_id=3", then "RstStream(stream_id=3, error_code=8", and the closing bracket is
// added after the loop.
template <EventKind& K>
PyObject* event_repr(PyObject* self) {
  PyObject* result = PyUnicode_FromFormat("%s(", K.type_name);
  for (int i = 0; result != nullptr && i < K.repr_field_count; ++i) {
    PyObject* value = slot(self, K.repr_fields[i].offset);
    // %R calls the value's own repr, which may fail. An unset field is shown as None.
    PyObject* item = PyUnicode_FromFormat("%s%s=%R", i == 0 ? "" : ", ", K.repr_fields[i].name,
                                          value != nullptr ? value : Py_None);
    PyObject* joined = item != nullptr ? PyUnicode_Concat(result, item) : nullptr;
    Py_XDECREF(item);
    // Releases the old text and stores the new one. When either step above failed, joined is null,
    // which ends the loop and makes the function return null with the exception still set.
    Py_SETREF(result, joined);
  }
  if (result == nullptr) return nullptr;
  PyObject* close = PyUnicode_FromString(")");
  PyObject* joined = close != nullptr ? PyUnicode_Concat(result, close) : nullptr;
  Py_XDECREF(close);
  Py_DECREF(result);
  return joined;
}

template <EventKind& K>
PyObject* event_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering operators and objects of another type are left to Python. For == it then tries the
  // other operand and falls back to identity, so a Data event compared with a plain bytes object
  // is simply unequal.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = true;
  for (int i = 0; equal && i < K.compared_field_count; ++i) {
    PyObject* a = slot(self, K.compared_fields[i]);
    PyObject* b = slot(other, K.compared_fields[i]);
    // Covers identical objects and also two unset fields. The check below then handles a single
    // unset one, because PyObject_RichCompareBool must not be given null.
    if (a == b) continue;
    if (a == nullptr || b == nullptr) {
      equal = false;
      break;
    }
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    // A field's own comparison raised; the exception is passed on and not read as "unequal".
    if (r < 0) return nullptr;
    equal = r == 1;
  }
  // For ==, the answer is equal itself; for !=, the left side is false, so the result is true
  // exactly when equal is false.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// T_OBJECT_EX raises AttributeError for a null field where T_OBJECT would read None, so it suits
// fields that the builders require to be set.
#define OBJ_MEMBER(T, f, doc) {#f, T_OBJECT_EX, offsetof(T, f), READONLY, doc}
#define U64_MEMBER(T, f, doc) {#f, T_ULONGLONG, offsetof(T, f), READONLY, doc}
#define BOOL_MEMBER(T, f, doc) {#f, T_BOOL, offsetof(T, f), READONLY, doc}

constexpr const char kStreamIdDoc[] = "The stream the event belongs to (int); 0 on HTTP/1.1.";
constexpr const char kHeadersDoc[] =
    "The header fields in wire order: a HeaderBlock on HTTP/1.1, a list of\n"
    "(name, value) bytes tuples on HTTP/2 and HTTP/3 (names in lower case,\n"
    "pseudo-header fields removed).";
constexpr const char kVersionDoc[] = "The HTTP version (bytes): b'1.1' or b'1.0', b'2', b'3'.";

PyMemberDef request_members[] = {
    OBJ_MEMBER(RequestObject, method, "The request method (bytes), as received."),
    OBJ_MEMBER(RequestObject, target, "The whole request target (bytes): the path and query, or :path."),
    OBJ_MEMBER(RequestObject, path, "The target up to the first '?' (the target itself when there is none)."),
    OBJ_MEMBER(RequestObject, query, "What follows the first '?' of the target (b'' when nothing does)."),
    OBJ_MEMBER(RequestObject, http_version, kVersionDoc),
    OBJ_MEMBER(RequestObject, headers, kHeadersDoc),
    U64_MEMBER(RequestObject, stream_id, kStreamIdDoc),
    BOOL_MEMBER(RequestObject, expect_continue,
                "HTTP/1.1: the request carries Expect: 100-continue; answer with\n"
                "send_informational(100) before reading its body, or with a final response."),
    BOOL_MEMBER(RequestObject, end_stream, "The request has no body: no Data or EndOfMessage event follows it."),
    // T_OBJECT, not T_OBJECT_EX: an HTTP/1.1 request has no scheme and reads None.
    {"scheme", T_OBJECT, offsetof(RequestObject, scheme), READONLY,
     "HTTP/2 and HTTP/3: the :scheme received (bytes); None on HTTP/1.1."},
    {nullptr}};
PyMemberDef response_members[] = {
    OBJ_MEMBER(ResponseObject, status_code, "The status code (int); 1xx for an interim response."),
    OBJ_MEMBER(ResponseObject, reason, "HTTP/1.1: the reason phrase (bytes, maybe empty); b'' on HTTP/2 and HTTP/3."),
    OBJ_MEMBER(ResponseObject, http_version, kVersionDoc),
    OBJ_MEMBER(ResponseObject, headers, kHeadersDoc),
    U64_MEMBER(ResponseObject, stream_id, kStreamIdDoc),
    {nullptr}};
PyMemberDef data_members[] = {OBJ_MEMBER(DataObject, data, "Body bytes, in order; a body may arrive in many pieces."),
                              U64_MEMBER(DataObject, stream_id, kStreamIdDoc), {nullptr}};
PyMemberDef end_of_message_members[] = {
    OBJ_MEMBER(EndOfMessageObject, trailers, "The trailer fields as a list of (name, value) bytes tuples; [] if none."),
    U64_MEMBER(EndOfMessageObject, stream_id, kStreamIdDoc), {nullptr}};
PyMemberDef rst_stream_members[] = {
    OBJ_MEMBER(RstStreamObject, stream_id, "The stream that was reset (int)."),
    OBJ_MEMBER(RstStreamObject, error_code, "The error code of the reset (int)."), {nullptr}};
PyMemberDef go_away_members[] = {
    OBJ_MEMBER(GoAwayObject, last_stream_id,
               "HTTP/2: the highest stream the peer processed; HTTP/3: the stream or push\n"
               "ID from which the peer refuses new requests (int)."),
    OBJ_MEMBER(GoAwayObject, error_code, "HTTP/2: the GOAWAY error code; 0 on HTTP/3 (int)."),
    OBJ_MEMBER(GoAwayObject, debug, "HTTP/2: the opaque debug data; b'' on HTTP/3."), {nullptr}};
PyMemberDef settings_members[] = {
    OBJ_MEMBER(SettingsObject, params, "Every (identifier, value) pair of the SETTINGS frame, in order."), {nullptr}};
PyMemberDef ping_members[] = {OBJ_MEMBER(PingObject, ack, "Whether this PING acknowledges one of ours (bool)."),
                              OBJ_MEMBER(PingObject, data, "The 8 opaque bytes of the PING."), {nullptr}};
PyMemberDef window_update_members[] = {
    OBJ_MEMBER(WindowUpdateObject, stream_id, "The stream whose send window grew; 0 for the connection's."),
    OBJ_MEMBER(WindowUpdateObject, increment, "How much the window grew (int)."), {nullptr}};

// Request and Response are generic in the type of their headers for type
// checkers (Request[HeaderBlock] on HTTP/1.1, Request[list[...]] on HTTP/2
// and HTTP/3); subscribing the class returns a generic alias, as for list.
PyMethodDef generic_event_methods[] = {
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "For type annotations: Request[wirl.HeaderBlock], Response[list[tuple[bytes, bytes]]]."}, {nullptr, nullptr, 0, nullptr}};
// The default for types without methods, so that the Py_tp_methods slot gets a valid, terminated
// table and not a null pointer.
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Builds the Python class for K and fills in K.type and K.qualified_name. The member table and
// basicsize must belong to the same struct that K's offsets were taken from; the compiler does not
// check that they agree.
template <EventKind& K>
bool create_event_type(PyObject* module, PyMemberDef* members, int basicsize, const char* doc,
                       PyMethodDef* methods = no_methods) {
  // The position of the traverse entry matters: it must stay at index 7 with clear directly after
  // it, because the untracked case below cuts the array there. A slot added earlier in the list
  // means changing that index.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_methods, methods},
      {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc<K>)},
      {Py_tp_repr, reinterpret_cast<void*>(event_repr<K>)},
      {Py_tp_richcompare, reinterpret_cast<void*>(event_richcompare<K>)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
      {Py_tp_members, members},
      {Py_tp_traverse, reinterpret_cast<void*>(event_traverse<K>)},  // these two: tracked types only (slots[7])
      {Py_tp_clear, reinterpret_cast<void*>(event_clear<K>)},
      {0, nullptr},
  };
  // Python code cannot call the class, so events come only from the builders below. Without
  // Py_TPFLAGS_BASETYPE it cannot be subclassed either, which keeps the exact type test in
  // event_richcompare sufficient and gives every block of a kind the same size.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // A type with the GC flag must supply a traverse function. For an untracked type, the zero entry
  // written at index 7 ends the list early, which drops both traverse and clear.
  if (K.tracked) flags |= Py_TPFLAGS_HAVE_GC;
  else slots[7] = {0, nullptr};
  // Must be filled before the spec below is used, as the spec only points to it. The longest
  // present name, "wirl.WindowUpdate", needs 18 of the 40 bytes with its terminator; PyOS_snprintf
  // would cut a longer one short.
  PyOS_snprintf(K.qualified_name, sizeof K.qualified_name, "wirl.%s", K.type_name);
  PyType_Spec spec{K.qualified_name, basicsize, 0, flags, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  K.type = reinterpret_cast<PyTypeObject*>(type);
  // PyModule_AddObject takes over the reference only when it succeeds, so the failure path still
  // has to release it.
  if (PyModule_AddObject(module, K.type_name, type) < 0) {
    Py_DECREF(type);
    return false;
  }
  Py_INCREF(type);  // one reference for the module, one kept here
  return true;
}

// Creates a type without fields and its one instance, and adds both to the module. Since no
// instance can be made from Python, comparing with `is` is enough to recognise it. Returns a
// reference for the caller to keep, or null with the exception set.
PyObject* create_sentinel(PyObject* module, const char* qualified_name, const char* type_name,
                          const char* instance_name, const char* doc) {
  PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(doc)}, {0, nullptr}};
  PyType_Spec spec{qualified_name, sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                   slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type);
  // Calls the allocator directly, because a type that disallows instantiation has no tp_new to
  // call.
  PyObject* instance = t->tp_alloc(t, 0);
  // If the instance is null, the module is not touched and the type is still ours; if adding
  // fails, the type was not taken over. Either way both references are released here. After
  // success the module owns the type, and the instance holds its own reference to it.
  if (instance == nullptr || PyModule_AddObject(module, type_name, type) < 0) {
    Py_XDECREF(instance);
    Py_DECREF(type);
    return nullptr;
  }
  Py_INCREF(instance);  // kept process-wide
  if (PyModule_AddObject(module, instance_name, instance) < 0) {
    // Two references are dropped: the one the module did not take and the one meant for the
    // global.
    Py_DECREF(instance);
    Py_DECREF(instance);
    return nullptr;
  }
  return instance;
}

// Returns an object with a reference count of one whose fields are not initialised. The caller
// must assign each of them before the object is tracked or released. On failure the references in
// stolen are released; on success they still have to be stored in the fields by the caller.
template <typename T, EventKind& K>
T* allocate(std::initializer_list<PyObject*> stolen) {
  T* self;
  // PyObject_GC_New leaves the object untracked, which gives the builders time to fill it in. For
  // an untracked type the block parked last is reused first, and PyObject_Init gives it a fresh
  // reference count and its type again.
  if (K.tracked) self = PyObject_GC_New(T, K.type);
  else if (K.recycled_count > 0) self = reinterpret_cast<T*>(PyObject_Init(K.recycled[--K.recycled_count], K.type));
  else self = PyObject_New(T, K.type);
  if (self == nullptr) {
    // Entries may be null, as an HTTP/1.1 request's scheme is, hence the X variant.
    for (PyObject* o : stolen) Py_XDECREF(o);
    return nullptr;
  }
  return self;
}

// Releases every stolen reference if any is missing (a failed builder input).
bool any_missing(std::initializer_list<PyObject*> objects) {
  // The scan ends before anything is released. Given a first object, a null and a third object, it
  // releases the first and the third. Callers can therefore pass the results of several
  // conversions straight to a builder without testing each one.
  bool missing = false;
  for (PyObject* o : objects) missing |= o == nullptr;
  if (missing)
    for (PyObject* o : objects) Py_XDECREF(o);
  return missing;
}

}  // namespace

// The chain stops at the first failure and returns false with that exception set; classes added
// before it stay in the module. It must finish before any builder below is called.
bool init_events(PyObject* module) {
  return create_event_type<request_kind>(
             module, request_members, sizeof(RequestObject),
             "A request head: received by a server. Data events and an EndOfMessage\n"
             "follow unless end_stream is true. Events compare equal field by field\n"
             "and are unhashable.",
             generic_event_methods) &&
         create_event_type<response_kind>(
             module, response_members, sizeof(ResponseObject),
             "A response head: received by a client. A 1xx status is an interim\n"
             "response; the final one follows. Data events and an EndOfMessage follow\n"
             "the final head.",
             generic_event_methods) &&
         create_event_type<data_kind>(module, data_members, sizeof(DataObject),
                                      "A piece of a message body. HTTP/3: hand its flow-control credit back\n"
                                      "with consume_data(stream_id, len(data)) once the bytes are used.") &&
         create_event_type<end_of_message_kind>(module, end_of_message_members, sizeof(EndOfMessageObject),
                                                "The end of a message, with its trailers.") &&
         create_event_type<rst_stream_kind>(
             module, rst_stream_members, sizeof(RstStreamObject),
             "A stream ended abruptly: reset by the peer, or refused or failed by the\n"
             "engine (HTTP/2 and HTTP/3). The stream is gone; stop sending on it.") &&
         create_event_type<go_away_kind>(module, go_away_members, sizeof(GoAwayObject),
                                         "The peer is shutting the connection down (GOAWAY): streams beyond\n"
                                         "last_stream_id will not be processed; open new ones elsewhere.") &&
         create_event_type<settings_kind>(module, settings_members, sizeof(SettingsObject),
                                          "The peer's SETTINGS frame (HTTP/2 and HTTP/3).") &&
         create_event_type<ping_kind>(module, ping_members, sizeof(PingObject),
                                      "An HTTP/2 PING; the engine answers it when the event is taken.") &&
         create_event_type<window_update_kind>(module, window_update_members, sizeof(WindowUpdateObject),
                                               "HTTP/2: the peer granted send window; parked body bytes go out.") &&
         (NeedDataSingleton = create_sentinel(module, "wirl.NeedData", "NeedData", "NEED_DATA",
                                              "The type of NEED_DATA, which next_event() returns when every\n"
                                              "complete event has been taken: receive more input. Compare with\n"
                                              "`is`.")) != nullptr &&
         (ConnectionClosedSingleton = create_sentinel(
              module, "wirl.ConnectionClosed", "ConnectionClosed", "CONNECTION_CLOSED",
              "The type of CONNECTION_CLOSED, which next_event() returns once the\n"
              "connection has ended: HTTP/1.1 after the peer's end of input between\n"
              "messages, HTTP/3 once the QUIC connection is closed. Compare with `is`.")) != nullptr;
}

// Takes ownership of every object argument, whether it succeeds or fails. A null scheme means
// "none", while null for any other object means that making it failed, with the exception already
// set by whoever tried.
PyObject* new_request(PyObject* method, PyObject* target, PyObject* path, PyObject* query, PyObject* http_version,
                      PyObject* headers, uint64_t stream_id, bool expect_continue, bool end_stream,
                      PyObject* scheme) {
  // Scheme is kept out of this test because null is valid for it, so it needs its own release on
  // this path.
  if (any_missing({method, target, path, query, http_version, headers})) {
    Py_XDECREF(scheme);
    return nullptr;
  }
  auto* self = allocate<RequestObject, request_kind>({method, target, path, query, http_version, headers, scheme});
  if (self == nullptr) return nullptr;
  self->method = method;
  self->target = target;
  self->path = path;
  self->query = query;
  self->http_version = http_version;
  self->headers = headers;
  self->stream_id = stream_id;
  self->expect_continue = expect_continue;
  self->end_stream = end_stream;
  self->scheme = scheme;
  // Tracking comes last: from here on a collection may traverse the object, and it would follow
  // garbage pointers if a field were still unassigned.
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

// Makes the bytes objects from slices and passes them on, along with ownership of http_version,
// headers and scheme. If any conversion fails, new_request sees the null and releases the rest, so
// there is no cleanup here.
PyObject* new_request_from_head(Slice method, Slice target, Slice path, Slice query, PyObject* http_version,
                                PyObject* headers, uint64_t stream_id, bool expect_continue, bool end_stream,
                                PyObject* scheme) {
  PyObject* target_object = new_bytes(target);
  PyObject* path_object = nullptr;
  if (target_object != nullptr) {
    // Compares the position and length of the slices, not their contents. For "/a" the path is the
    // whole target and one object serves both fields; for "/a?b=1" the path "/a" is shorter and
    // gets its own copy.
    if (path.data == target.data && path.size == target.size) {
      Py_INCREF(target_object);
      path_object = target_object;
    } else {
      path_object = new_bytes(path);
    }
  }
  PyObject* query_object = query.size == 0 ? empty_bytes() : new_bytes(query);
  return new_request(method_bytes(method.data, method.size), target_object, path_object, query_object, http_version,
                     headers, stream_id, expect_continue, end_stream, scheme);
}

// Takes ownership of all four objects. A response without a reason phrase must pass an empty bytes
// object, since null is treated as a failed conversion.
PyObject* new_response(PyObject* status_code, PyObject* reason, PyObject* http_version, PyObject* headers,
                       uint64_t stream_id) {
  if (any_missing({status_code, reason, http_version, headers})) return nullptr;
  auto* self = allocate<ResponseObject, response_kind>({status_code, reason, http_version, headers});
  if (self == nullptr) return nullptr;
  self->status_code = status_code;
  self->reason = reason;
  self->http_version = http_version;
  self->headers = headers;
  self->stream_id = stream_id;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

// There is no PyObject_GC_Track here, because a Data object is allocated without a collector
// header. Both fields must be assigned each time: a reused block still holds the stream id of the
// event that used it before.
PyObject* new_data(PyObject* data, uint64_t stream_id) {
  if (any_missing({data})) return nullptr;
  auto* self = allocate<DataObject, data_kind>({data});
  if (self == nullptr) return nullptr;
  self->data = data;
  self->stream_id = stream_id;
  return reinterpret_cast<PyObject*>(self);
}

// A message without trailers passes an empty list; null means that building the list failed.
PyObject* new_end_of_message(PyObject* trailers, uint64_t stream_id) {
  if (any_missing({trailers})) return nullptr;
  auto* self = allocate<EndOfMessageObject, end_of_message_kind>({trailers});
  if (self == nullptr) return nullptr;
  self->trailers = trailers;
  self->stream_id = stream_id;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

// The ids arrive as Python ints whose references are taken over, so a caller can create them
// within the call itself and leave a failed one to any_missing.
PyObject* new_rst_stream(PyObject* stream_id, PyObject* error_code) {
  if (any_missing({stream_id, error_code})) return nullptr;
  auto* self = allocate<RstStreamObject, rst_stream_kind>({stream_id, error_code});
  if (self == nullptr) return nullptr;
  self->stream_id = stream_id;
  self->error_code = error_code;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

PyObject* new_go_away(PyObject* last_stream_id, PyObject* error_code, PyObject* debug) {
  if (any_missing({last_stream_id, error_code, debug})) return nullptr;
  auto* self = allocate<GoAwayObject, go_away_kind>({last_stream_id, error_code, debug});
  if (self == nullptr) return nullptr;
  self->last_stream_id = last_stream_id;
  self->error_code = error_code;
  self->debug = debug;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

// Params may be a container that can lead back to the event, so unlike Data this type stays
// tracked.
PyObject* new_settings(PyObject* params) {
  if (any_missing({params})) return nullptr;
  auto* self = allocate<SettingsObject, settings_kind>({params});
  if (self == nullptr) return nullptr;
  self->params = params;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

// Ack is a Python bool object and its reference is taken over, so a caller that passes Py_True or
// Py_False must own a reference to it.
PyObject* new_ping(PyObject* ack, PyObject* data) {
  if (any_missing({ack, data})) return nullptr;
  auto* self = allocate<PingObject, ping_kind>({ack, data});
  if (self == nullptr) return nullptr;
  self->ack = ack;
  self->data = data;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

PyObject* new_window_update(PyObject* stream_id, PyObject* increment) {
  if (any_missing({stream_id, increment})) return nullptr;
  auto* self = allocate<WindowUpdateObject, window_update_kind>({stream_id, increment});
  if (self == nullptr) return nullptr;
  self->stream_id = stream_id;
  self->increment = increment;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace wirl::py
