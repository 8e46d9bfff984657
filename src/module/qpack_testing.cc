// A testing seam, not public API: _QpackEncoder and _QpackDecoder wrap one
// QpackEncoder or QpackDecoder each and play the part of the HTTP/3 layer
// that drives it (RFC 9204 §2.1, §2.2): they keep the unconsumed tail of the
// encoder or decoder stream between calls, resume the sections that
// encoder-stream bytes unblock, and hand out the decoder-stream bytes. The
// objects are standalone (no connection, no shared state), so they need no
// re-entry guard: every argument is converted before the engine runs, and
// every view the engine returns is copied into Python objects before anything
// else can run.
//
// A peer fault, the engine's connection error, raises RemoteProtocolError
// "QPACK error 0x<code>: <reason>"; the engine refuses every later call the
// same way.
#include "module/qpack_testing.h"

#include <cstdio>
#include <new>

#include "common/byte_buffer.h"
#include "h3/qpack/decoder.h"
#include "h3/qpack/encoder.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/header_list.h"

namespace wirl::py {

namespace {

// The object owns both allocations. Either can be null only while encoder_new is giving up on a
// half-built object.
struct EncoderObject {
  PyObject_HEAD
  h3::QpackEncoder* encoder;
  ByteBuffer* decoder_stream;  // received decoder-stream bytes not yet consumed
};

// The object owns all three allocations. `fields` is overwritten by each decode, so its contents
// must be copied into Python objects before the next one.
struct DecoderObject {
  PyObject_HEAD
  h3::QpackDecoder* decoder;
  ByteBuffer* encoder_stream;  // received encoder-stream bytes not yet consumed
  h3::QpackFieldList* fields;  // reused for every section
};

// The cast is valid because PyObject_HEAD comes first in the struct. It also carries a null
// pointer through, which the constructors rely on when they test the result of tp_alloc.
inline EncoderObject* as_encoder(PyObject* o) { return reinterpret_cast<EncoderObject*>(o); }
inline DecoderObject* as_decoder(PyObject* o) { return reinterpret_cast<DecoderObject*>(o); }

// A non-negative int argument; false with OverflowError or TypeError set.
bool unsigned_argument(PyObject* object, uint64_t& out) {
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // The error return value equals the largest valid input, so only a pending exception tells them
  // apart: 18446744073709551615 is accepted, while -1 fails with OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// Raises the error an engine call returned: its recorded connection error,
// if it has one, as RemoteProtocolError with the code and reason phrase.
PyObject* raise_engine_error(Error error, const h3::QpackFailure& failure) {
  // An H3Error is raised as a peer fault only if the engine recorded a failure. Without one it
  // falls through to the RuntimeError, so a caller for which that case has another meaning must
  // handle it first, as encoder_encode does.
  if (error == Error::H3Error && failure.failed()) {
    char message[160];
    // The reason is printed with an explicit length, so it needs no terminating NUL. snprintf cuts
    // anything beyond 159 characters instead of overrunning the buffer.
    std::snprintf(message, sizeof message, "QPACK error 0x%llx: %.*s", static_cast<unsigned long long>(failure.code),
                  static_cast<int>(failure.reason.size()), failure.reason.data());
    PyErr_SetString(RemoteProtocolErrorType, message);
    return nullptr;
  }
  if (error == Error::OutOfMemory) return PyErr_NoMemory();
  PyErr_Format(PyExc_RuntimeError, "internal error %u", static_cast<unsigned>(error));
  return nullptr;
}

// A new list of (name, value) bytes tuples copied from `fields`.
PyObject* header_list_of(const h3::QpackFieldList& fields) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(fields.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The N format takes over both new references, also when building fails. If either bytes
    // object could not be created, the result is null with that exception still set.
    PyObject* pair = Py_BuildValue("(NN)", new_bytes(fields[i].name), new_bytes(fields[i].value));
    if (pair == nullptr) {
      // The slots not filled yet are null, which list deallocation accepts, so a partly filled
      // list can simply be dropped.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM steals `pair`, so there is no reference to release after it.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

// ---- _QpackEncoder ----------------------------------------------------------

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"max_table_capacity", "blocked_streams", "max_field_section_size", nullptr};
  PyObject *capacity_object, *blocked_object, *size_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_QpackEncoder", const_cast<char**>(keywords),
                                   &capacity_object, &blocked_object, &size_object))
    return nullptr;
  uint64_t capacity, blocked, max_size;
  // All three numbers are converted before the object exists, so a bad argument needs no cleanup.
  if (!unsigned_argument(capacity_object, capacity) || !unsigned_argument(blocked_object, blocked) ||
      !unsigned_argument(size_object, max_size))
    return nullptr;
  // tp_alloc returns zeroed memory. If one of the allocations below fails, encoder_dealloc
  // therefore deletes either a real object or a null pointer, both of which are allowed.
  auto* self = as_encoder(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->encoder = new (std::nothrow) h3::QpackEncoder();
  self->decoder_stream = new (std::nothrow) ByteBuffer();
  if (self->encoder == nullptr || self->decoder_stream == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  // The peer's settings are applied before the object is returned, so no section can be encoded
  // without them.
  self->encoder->set_peer_settings(capacity, blocked, max_size);
  return reinterpret_cast<PyObject*>(self);
}

// The type pointer is read first because the object's memory is gone after tp_free. Instances of a
// heap type hold a reference to their type, so that reference is dropped last.
void encoder_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  delete as_encoder(object)->encoder;
  delete as_encoder(object)->decoder_stream;
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* encoder_encode(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "encode() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  uint64_t stream_id;
  HeaderList headers;
  // Passing false makes None a TypeError here, unlike the calls where headers are optional.
  // `headers` must stay in scope until encode_section returns, since the engine reads its slices.
  if (!unsigned_argument(args[0], stream_id) || !headers.convert(args[1], false)) return nullptr;
  h3::QpackEncoder& encoder = *as_encoder(object)->encoder;
  ByteBuffer section, encoder_stream;
  Error error = encoder.encode_section(stream_id, {headers.data(), headers.size()}, section, encoder_stream);
  // An H3Error with no recorded failure means this field section is over the peer's limit, which
  // is the caller's mistake and not a connection error. The test has to come before
  // raise_engine_error, which would report it as an internal error.
  if (error == Error::H3Error && !encoder.failure().failed()) {
    PyErr_SetString(LocalProtocolErrorType, "the field section exceeds the peer's SETTINGS_MAX_FIELD_SECTION_SIZE");
    return nullptr;
  }
  if (error != Error::None) return raise_engine_error(error, encoder.failure());
  // The encoder-stream bytes come first in the pair and the section second, the reverse of the
  // order of the output arguments above.
  return Py_BuildValue("(NN)", new_bytes(encoder_stream.view()), new_bytes(section.view()));
}

// Adds the new bytes to the unconsumed tail, runs the engine over the whole buffer and drops what
// it used. With 3 bytes left over and 2 new ones, an engine that consumes 4 leaves 1 for the next
// call.
PyObject* encoder_feed_decoder(PyObject* object, PyObject* data) {
  EncoderObject* self = as_encoder(object);
  {
    // The inner scope releases the caller's buffer as soon as its bytes are appended, so the
    // engine works on the object's own copy.
    ReceivedBytes bytes(data);
    if (!bytes) return nullptr;
    if (!self->decoder_stream->append(bytes.span())) return PyErr_NoMemory();
  }
  Result<size_t> consumed = self->encoder->process_decoder_stream(self->decoder_stream->view());
  // On an error nothing is erased from the buffer.
  if (!consumed.ok()) return raise_engine_error(consumed.error(), self->encoder->failure());
  self->decoder_stream->erase_front(consumed.value());
  Py_RETURN_NONE;
}

PyObject* encoder_known_received_count(PyObject* object, void*) {
  return PyLong_FromUnsignedLongLong(as_encoder(object)->encoder->known_received_count());
}

PyObject* encoder_unacknowledged_sections(PyObject* object, void*) {
  return PyLong_FromSize_t(as_encoder(object)->encoder->unacknowledged_section_count());
}

PyObject* encoder_insert_count(PyObject* object, void*) {
  return PyLong_FromUnsignedLongLong(as_encoder(object)->encoder->table().insert_count());
}

// The type keeps a pointer to this table and does not copy it, so the table needs static storage.
// The null entry ends it.
PyMethodDef encoder_methods[] = {
    {"encode", as_cfunction(encoder_encode), METH_FASTCALL,
     "encode(stream_id, headers) -> (encoder_stream_bytes, section_bytes)"},
    {"feed_decoder", encoder_feed_decoder, METH_O, "feed_decoder(data): bytes received on the peer's decoder stream"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef encoder_getset[] = {
    {"known_received_count", encoder_known_received_count, nullptr, "Inserts the peer has acknowledged.", nullptr},
    {"unacknowledged_sections", encoder_unacknowledged_sections, nullptr,
     "Sections that reference the dynamic table and are not yet acknowledged.", nullptr},
    {"insert_count", encoder_insert_count, nullptr, "Entries ever inserted into the peer's table.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- _QpackDecoder ----------------------------------------------------------

PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"max_table_capacity", "blocked_streams", nullptr};
  PyObject *capacity_object, *blocked_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_QpackDecoder", const_cast<char**>(keywords), &capacity_object,
                                   &blocked_object))
    return nullptr;
  uint64_t capacity, blocked;
  if (!unsigned_argument(capacity_object, capacity) || !unsigned_argument(blocked_object, blocked)) return nullptr;
  // The decoder clamps both to this library's own settings.
  if (capacity > h3::kQpackMaxTableCapacity) capacity = h3::kQpackMaxTableCapacity;
  // Clamping happens on the 64-bit values, before the casts to size_t below, so a huge argument
  // cannot wrap to a small one where size_t is narrower.
  if (blocked > h3::kQpackMaxBlockedStreams) blocked = h3::kQpackMaxBlockedStreams;
  auto* self = as_decoder(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->decoder = new (std::nothrow) h3::QpackDecoder(static_cast<size_t>(capacity), static_cast<size_t>(blocked));
  self->encoder_stream = new (std::nothrow) ByteBuffer();
  self->fields = new (std::nothrow) h3::QpackFieldList();
  // As in encoder_new, the zeroed object lets decoder_dealloc clean up whichever of the three
  // allocations succeeded.
  if (self->decoder == nullptr || self->encoder_stream == nullptr || self->fields == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(self);
}

// Follows the same order as encoder_dealloc: owned objects, then the instance, then its reference
// to the type.
void decoder_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  delete as_decoder(object)->decoder;
  delete as_decoder(object)->encoder_stream;
  delete as_decoder(object)->fields;
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* decoder_decode(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "decode() takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  DecoderObject* self = as_decoder(object);
  uint64_t stream_id;
  if (!unsigned_argument(args[0], stream_id)) return nullptr;
  // The decoded views may point into the section's bytes: they are copied out
  // before the buffer view is released.
  ReceivedBytes section(args[1]);
  if (!section) return nullptr;
  Result<h3::SectionStatus> status = self->decoder->decode_section(stream_id, section.span(), *self->fields);
  if (!status.ok()) return raise_engine_error(status.error(), self->decoder->failure());
  // A blocked section is not an error: the caller gets None now, and the headers come out of a
  // later feed_encoder call once the missing inserts have arrived.
  if (status.value() == h3::SectionStatus::Blocked) Py_RETURN_NONE;
  return header_list_of(*self->fields);
}

// Buffers and consumes bytes as encoder_feed_decoder does, then collects the sections that the new
// inserts have made decodable. The result is an empty list when there are none.
PyObject* decoder_feed_encoder(PyObject* object, PyObject* data) {
  DecoderObject* self = as_decoder(object);
  {
    ReceivedBytes bytes(data);
    if (!bytes) return nullptr;
    if (!self->encoder_stream->append(bytes.span())) return PyErr_NoMemory();
  }
  Result<size_t> consumed = self->decoder->process_encoder_stream(self->encoder_stream->view());
  if (!consumed.ok()) return raise_engine_error(consumed.error(), self->decoder->failure());
  // The consumed bytes are dropped before any section is resumed, so a failure further down does
  // not feed the same instructions to the engine twice.
  self->encoder_stream->erase_front(consumed.value());
  PyObject* unblocked = PyList_New(0);
  if (unblocked == nullptr) return nullptr;
  for (;;) {
    // Each turn decodes one section into the shared `fields`, which must be copied into the entry
    // before the next turn overwrites it. The loop ends when the engine finds no further section.
    Result<h3::UnblockedSection> next = self->decoder->decode_unblocked(*self->fields);
    if (!next.ok()) {
      Py_DECREF(unblocked);
      return raise_engine_error(next.error(), self->decoder->failure());
    }
    if (!next.value().found) return unblocked;
    PyObject* entry = Py_BuildValue("(KN)", static_cast<unsigned long long>(next.value().stream_id),
                                    header_list_of(*self->fields));
    // `entry` may be null here if building it failed, hence Py_XDECREF. Dropping the list also
    // releases the entries added so far.
    if (entry == nullptr || PyList_Append(unblocked, entry) < 0) {
      Py_XDECREF(entry);
      Py_DECREF(unblocked);
      return nullptr;
    }
    // PyList_Append takes a reference of its own, unlike PyList_SET_ITEM, so the local one has to
    // be released.
    Py_DECREF(entry);
  }
}

PyObject* decoder_cancel(PyObject* object, PyObject* stream_id_object) {
  uint64_t stream_id;
  if (!unsigned_argument(stream_id_object, stream_id)) return nullptr;
  h3::QpackDecoder& decoder = *as_decoder(object)->decoder;
  if (Error error = decoder.cancel_stream(stream_id); error != Error::None)
    return raise_engine_error(error, decoder.failure());
  Py_RETURN_NONE;
}

// The pending bytes are cleared only after the copy exists. If the copy fails with MemoryError
// they stay queued, and the next call can return them.
PyObject* decoder_stream_bytes(PyObject* object, PyObject*) {
  h3::QpackDecoder& decoder = *as_decoder(object)->decoder;
  PyObject* bytes = new_bytes(decoder.pending_decoder_stream_bytes());
  if (bytes != nullptr) decoder.clear_pending_decoder_stream_bytes();
  return bytes;
}

PyObject* decoder_blocked_streams(PyObject* object, void*) {
  return PyLong_FromSize_t(as_decoder(object)->decoder->blocked_stream_count());
}

PyObject* decoder_insert_count(PyObject* object, void*) {
  return PyLong_FromUnsignedLongLong(as_decoder(object)->decoder->table().insert_count());
}

// decode and encode use the fastcall convention and check their own argument count, while the
// METH_O entries receive exactly one argument from the interpreter.
PyMethodDef decoder_methods[] = {
    {"decode", as_cfunction(decoder_decode), METH_FASTCALL,
     "decode(stream_id, section) -> headers, or None while the section is blocked"},
    {"feed_encoder", decoder_feed_encoder, METH_O,
     "feed_encoder(data) -> [(stream_id, headers)] for the sections the bytes unblocked"},
    {"cancel", decoder_cancel, METH_O, "cancel(stream_id): the stream was reset or abandoned"},
    {"decoder_stream_bytes", decoder_stream_bytes, METH_NOARGS,
     "decoder_stream_bytes() -> the decoder-stream bytes produced since the last call"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef decoder_getset[] = {
    {"blocked_streams", decoder_blocked_streams, nullptr, "Streams whose section waits for inserts.", nullptr},
    {"insert_count", decoder_insert_count, nullptr, "Entries ever inserted into the table.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Creates a heap type from `spec` and hands it to the module under `name`.
bool add_type(PyObject* module, const char* name, PyType_Spec& spec) {
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  // PyModule_AddObject steals the reference only when it succeeds, so the failure path still owns
  // `type` and must release it.
  if (PyModule_AddObject(module, name, type) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace

bool init_qpack_testing_types(PyObject* module) {
  // The slot arrays and specs may live on the stack because PyType_FromSpec reads them during the
  // call. The method and getset tables they point to are kept by the type and so sit at namespace
  // scope.
  PyType_Slot encoder_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(encoder_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(encoder_dealloc)},
      {Py_tp_methods, encoder_methods},
      {Py_tp_getset, encoder_getset},
      {Py_tp_doc, const_cast<char*>("Testing seam: one QPACK encoder, given the peer's settings.")},
      {0, nullptr},
  };
  PyType_Slot decoder_slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(decoder_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(decoder_dealloc)},
      {Py_tp_methods, decoder_methods},
      {Py_tp_getset, decoder_getset},
      {Py_tp_doc, const_cast<char*>("Testing seam: one QPACK decoder, with the settings it advertises.")},
      {0, nullptr},
  };
  // The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass either type. They also
  // leave out garbage collection, which fits structs that hold no Python references.
  PyType_Spec encoder_spec{"wirl._QpackEncoder", sizeof(EncoderObject), 0, Py_TPFLAGS_DEFAULT, encoder_slots};
  PyType_Spec decoder_spec{"wirl._QpackDecoder", sizeof(DecoderObject), 0, Py_TPFLAGS_DEFAULT, decoder_slots};
  return add_type(module, "_QpackEncoder", encoder_spec) && add_type(module, "_QpackDecoder", decoder_spec);
}

}  // namespace wirl::py
