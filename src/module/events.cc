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

PyObject* NeedDataSingleton;
PyObject* ConnectionClosedSingleton;

namespace {

struct RequestObject {
  PyObject_HEAD
  PyObject* method;
  PyObject* target;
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

constexpr int kMaxObjectFields = 7;
constexpr int kRecycledEvents = 8;  // dropped events of an untracked type kept for reuse

struct FieldRef {
  const char* name;
  Py_ssize_t offset;
};

// Everything the generic slots need to know about one event type.
struct EventKind {
  const char* type_name;       // "Request"
  int object_field_count;      // object-valued fields, for GC and dealloc
  FieldRef object_fields[kMaxObjectFields];
  int repr_field_count;
  FieldRef repr_fields[kMaxObjectFields];
  int compared_field_count;
  Py_ssize_t compared_fields[kMaxObjectFields];
  // Tracked by the garbage collector: false only for a type whose object
  // members can never refer back to it (bytes alone).
  bool tracked = true;
  // Untracked types: the memory of dropped events, for the next ones.
  PyObject* recycled[kRecycledEvents] = {};
  int recycled_count = 0;
  PyTypeObject* type = nullptr;
  // "wirl.<type_name>": the type keeps a pointer to its spec's name on some
  // interpreter versions, so the name lives here for the whole process.
  char qualified_name[40] = {};
};

#define FIELD(T, f) FieldRef{#f, offsetof(T, f)}
#define OFF(T, f) static_cast<Py_ssize_t>(offsetof(T, f))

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
EventKind data_kind{"Data", 1, {FIELD(DataObject, data)}, 1, {FIELD(DataObject, data)}, 1, {OFF(DataObject, data)},
                    false};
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

inline PyObject*& slot(PyObject* self, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

template <EventKind& K>
int event_traverse(PyObject* self, visitproc visit, void* arg) {
  for (int i = 0; i < K.object_field_count; ++i) Py_VISIT(slot(self, K.object_fields[i].offset));
  Py_VISIT(Py_TYPE(self));
  return 0;
}

template <EventKind& K>
int event_clear(PyObject* self) {
  for (int i = 0; i < K.object_field_count; ++i) Py_CLEAR(slot(self, K.object_fields[i].offset));
  return 0;
}

template <EventKind& K>
void event_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (K.tracked) PyObject_GC_UnTrack(self);
  event_clear<K>(self);
  if (K.tracked) PyObject_GC_Del(self);
  else if (K.recycled_count < kRecycledEvents) K.recycled[K.recycled_count++] = self;
  else PyObject_Free(self);
  Py_DECREF(type);
}

template <EventKind& K>
PyObject* event_repr(PyObject* self) {
  PyObject* result = PyUnicode_FromFormat("%s(", K.type_name);
  for (int i = 0; result != nullptr && i < K.repr_field_count; ++i) {
    PyObject* value = slot(self, K.repr_fields[i].offset);
    PyObject* item = PyUnicode_FromFormat("%s%s=%R", i == 0 ? "" : ", ", K.repr_fields[i].name,
                                          value != nullptr ? value : Py_None);
    PyObject* joined = item != nullptr ? PyUnicode_Concat(result, item) : nullptr;
    Py_XDECREF(item);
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
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = true;
  for (int i = 0; equal && i < K.compared_field_count; ++i) {
    PyObject* a = slot(self, K.compared_fields[i]);
    PyObject* b = slot(other, K.compared_fields[i]);
    if (a == b) continue;
    if (a == nullptr || b == nullptr) {
      equal = false;
      break;
    }
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) return nullptr;
    equal = r == 1;
  }
  return PyBool_FromLong((op == Py_EQ) == equal);
}

#define OBJ_MEMBER(T, f) {#f, T_OBJECT_EX, offsetof(T, f), READONLY, nullptr}
#define U64_MEMBER(T, f) {#f, T_ULONGLONG, offsetof(T, f), READONLY, nullptr}
#define BOOL_MEMBER(T, f) {#f, T_BOOL, offsetof(T, f), READONLY, nullptr}

PyMemberDef request_members[] = {
    OBJ_MEMBER(RequestObject, method),     OBJ_MEMBER(RequestObject, target),
    OBJ_MEMBER(RequestObject, path),       OBJ_MEMBER(RequestObject, query),
    OBJ_MEMBER(RequestObject, http_version), OBJ_MEMBER(RequestObject, headers),
    U64_MEMBER(RequestObject, stream_id),  BOOL_MEMBER(RequestObject, expect_continue),
    BOOL_MEMBER(RequestObject, end_stream),
    // T_OBJECT, not T_OBJECT_EX: an HTTP/1.1 request has no scheme and reads None.
    {"scheme", T_OBJECT, offsetof(RequestObject, scheme), READONLY, nullptr}, {nullptr}};
PyMemberDef response_members[] = {OBJ_MEMBER(ResponseObject, status_code), OBJ_MEMBER(ResponseObject, reason),
                                  OBJ_MEMBER(ResponseObject, http_version), OBJ_MEMBER(ResponseObject, headers),
                                  U64_MEMBER(ResponseObject, stream_id), {nullptr}};
PyMemberDef data_members[] = {OBJ_MEMBER(DataObject, data), U64_MEMBER(DataObject, stream_id), {nullptr}};
PyMemberDef end_of_message_members[] = {OBJ_MEMBER(EndOfMessageObject, trailers),
                                        U64_MEMBER(EndOfMessageObject, stream_id), {nullptr}};
PyMemberDef rst_stream_members[] = {OBJ_MEMBER(RstStreamObject, stream_id), OBJ_MEMBER(RstStreamObject, error_code),
                                    {nullptr}};
PyMemberDef go_away_members[] = {OBJ_MEMBER(GoAwayObject, last_stream_id), OBJ_MEMBER(GoAwayObject, error_code),
                                 OBJ_MEMBER(GoAwayObject, debug), {nullptr}};
PyMemberDef settings_members[] = {OBJ_MEMBER(SettingsObject, params), {nullptr}};
PyMemberDef ping_members[] = {OBJ_MEMBER(PingObject, ack), OBJ_MEMBER(PingObject, data), {nullptr}};
PyMemberDef window_update_members[] = {OBJ_MEMBER(WindowUpdateObject, stream_id),
                                       OBJ_MEMBER(WindowUpdateObject, increment), {nullptr}};

template <EventKind& K>
bool create_event_type(PyObject* module, PyMemberDef* members, int basicsize) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc<K>)},
      {Py_tp_repr, reinterpret_cast<void*>(event_repr<K>)},
      {Py_tp_richcompare, reinterpret_cast<void*>(event_richcompare<K>)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
      {Py_tp_members, members},
      {Py_tp_traverse, reinterpret_cast<void*>(event_traverse<K>)},  // these two: tracked types only
      {Py_tp_clear, reinterpret_cast<void*>(event_clear<K>)},
      {0, nullptr},
  };
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (K.tracked) flags |= Py_TPFLAGS_HAVE_GC;
  else slots[5] = {0, nullptr};
  PyOS_snprintf(K.qualified_name, sizeof K.qualified_name, "wirl.%s", K.type_name);
  PyType_Spec spec{K.qualified_name, basicsize, 0, flags, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  K.type = reinterpret_cast<PyTypeObject*>(type);
  if (PyModule_AddObject(module, K.type_name, type) < 0) {
    Py_DECREF(type);
    return false;
  }
  Py_INCREF(type);  // one reference for the module, one kept here
  return true;
}

PyObject* create_sentinel(PyObject* module, const char* qualified_name, const char* type_name,
                          const char* instance_name) {
  PyType_Slot slots[] = {{0, nullptr}};
  PyType_Spec spec{qualified_name, sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                   slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* instance = t->tp_alloc(t, 0);
  if (instance == nullptr || PyModule_AddObject(module, type_name, type) < 0) {
    Py_XDECREF(instance);
    Py_DECREF(type);
    return nullptr;
  }
  Py_INCREF(instance);  // kept process-wide
  if (PyModule_AddObject(module, instance_name, instance) < 0) {
    Py_DECREF(instance);
    Py_DECREF(instance);
    return nullptr;
  }
  return instance;
}

template <typename T, EventKind& K>
T* allocate(std::initializer_list<PyObject*> stolen) {
  T* self;
  if (K.tracked) self = PyObject_GC_New(T, K.type);
  else if (K.recycled_count > 0) self = reinterpret_cast<T*>(PyObject_Init(K.recycled[--K.recycled_count], K.type));
  else self = PyObject_New(T, K.type);
  if (self == nullptr) {
    for (PyObject* o : stolen) Py_XDECREF(o);
    return nullptr;
  }
  return self;
}

// Releases every stolen reference if any is missing (a failed builder input).
bool any_missing(std::initializer_list<PyObject*> objects) {
  bool missing = false;
  for (PyObject* o : objects) missing |= o == nullptr;
  if (missing)
    for (PyObject* o : objects) Py_XDECREF(o);
  return missing;
}

}  // namespace

bool init_events(PyObject* module) {
  return create_event_type<request_kind>(module, request_members, sizeof(RequestObject)) &&
         create_event_type<response_kind>(module, response_members, sizeof(ResponseObject)) &&
         create_event_type<data_kind>(module, data_members, sizeof(DataObject)) &&
         create_event_type<end_of_message_kind>(module, end_of_message_members, sizeof(EndOfMessageObject)) &&
         create_event_type<rst_stream_kind>(module, rst_stream_members, sizeof(RstStreamObject)) &&
         create_event_type<go_away_kind>(module, go_away_members, sizeof(GoAwayObject)) &&
         create_event_type<settings_kind>(module, settings_members, sizeof(SettingsObject)) &&
         create_event_type<ping_kind>(module, ping_members, sizeof(PingObject)) &&
         create_event_type<window_update_kind>(module, window_update_members, sizeof(WindowUpdateObject)) &&
         (NeedDataSingleton = create_sentinel(module, "wirl.NeedData", "NeedData", "NEED_DATA")) != nullptr &&
         (ConnectionClosedSingleton =
              create_sentinel(module, "wirl.ConnectionClosed", "ConnectionClosed", "CONNECTION_CLOSED")) != nullptr;
}

PyObject* new_request(PyObject* method, PyObject* target, PyObject* path, PyObject* query, PyObject* http_version,
                      PyObject* headers, uint64_t stream_id, bool expect_continue, bool end_stream,
                      PyObject* scheme) {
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
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

PyObject* new_request_from_head(Slice method, Slice target, Slice path, Slice query, PyObject* http_version,
                                PyObject* headers, uint64_t stream_id, bool expect_continue, bool end_stream,
                                PyObject* scheme) {
  PyObject* target_object = new_bytes(target);
  PyObject* path_object = nullptr;
  if (target_object != nullptr) {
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

PyObject* new_data(PyObject* data, uint64_t stream_id) {
  if (any_missing({data})) return nullptr;
  auto* self = allocate<DataObject, data_kind>({data});
  if (self == nullptr) return nullptr;
  self->data = data;
  self->stream_id = stream_id;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* new_end_of_message(PyObject* trailers, uint64_t stream_id) {
  if (any_missing({trailers})) return nullptr;
  auto* self = allocate<EndOfMessageObject, end_of_message_kind>({trailers});
  if (self == nullptr) return nullptr;
  self->trailers = trailers;
  self->stream_id = stream_id;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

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

PyObject* new_settings(PyObject* params) {
  if (any_missing({params})) return nullptr;
  auto* self = allocate<SettingsObject, settings_kind>({params});
  if (self == nullptr) return nullptr;
  self->params = params;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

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
