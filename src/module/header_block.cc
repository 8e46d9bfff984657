// HeaderBlock layout: a variable-size object whose 20-byte items hold one
// entry per field (offsets, lengths, name hash) followed directly by the
// names and values as one run of text. Lookups by name compare the one-byte
// hash and the length before touching any bytes.
#include "module/header_block.h"

#include <cstring>

#include "common/ascii.h"
#include "module/convert.h"
#include "module/shared_bytes.h"

namespace wirl::py {

namespace {

// Offsets count from the start of the text run, not of the object. The fields ("Host", "a") and
// ("X", "bc") give the text "HostaXbc": entry 0 has its name at 0 (size 4) and value at 4 (size
// 1), entry 1 its name at 5 (size 1) and value at 6 (size 2).
struct HeaderEntry {
  uint32_t name_offset;
  uint32_t name_size;
  uint32_t value_offset;
  uint32_t value_size;
  // Computed over the lower-cased name, so spellings that differ only in ASCII case share it. It
  // can rule a match out but not prove one.
  uint8_t name_hash;
  uint8_t padding[3];
};
static_assert(sizeof(HeaderEntry) == 20, "one entry per 20-byte item");

struct HeaderBlockObject {
  // The ob_size in this head counts 20-byte items, including those that hold text, so it is not
  // the number of fields. Use count for that.
  PyObject_VAR_HEAD
  int64_t count;
  uint64_t text_size;
  // HeaderEntry entries[count]; then text_size bytes of text.
};

constexpr Py_ssize_t kEntriesOffset = sizeof(HeaderBlockObject);

// Set by init_header_block, which has to succeed before new_header_block can build an object or
// block_richcompare can recognise one.
PyTypeObject* HeaderBlockType;

inline HeaderEntry* entries(HeaderBlockObject* self) {
  return reinterpret_cast<HeaderEntry*>(reinterpret_cast<char*>(self) + kEntriesOffset);
}
// The text starts where the entries end, so count must already be stored in the object when this
// is called.
inline const uint8_t* text(HeaderBlockObject* self) {
  return reinterpret_cast<const uint8_t*>(entries(self) + self->count);
}
inline HeaderBlockObject* as_block(PyObject* o) { return reinterpret_cast<HeaderBlockObject*>(o); }

// Does no range check: the caller must pass 0 <= i < count.
PyObject* entry_tuple(HeaderBlockObject* self, Py_ssize_t i, bool lowercase = false) {
  const HeaderEntry& e = entries(self)[i];
  const uint8_t* t = text(self);
  return field_tuple(t + e.name_offset, e.name_size, t + e.value_offset, e.value_size, lowercase);
}

// Slots of a new list stay null until PyList_SET_ITEM hands each tuple over, so dropping a
// half-filled list on failure releases just the tuples stored so far.
PyObject* to_list_impl(HeaderBlockObject* self, bool lowercase) {
  PyObject* list = PyList_New(self->count);
  if (list == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < self->count; ++i) {
    PyObject* item = entry_tuple(self, i, lowercase);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

bool require_bytes(PyObject* o) {
  if (PyBytes_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(o)->tp_name);
  return false;
}

// The size test is needed as well as a filter, because the byte comparison takes a single size for
// both names. The bytes are still compared after a hash match, since a one-byte hash has only 256
// values and different names collide.
bool entry_matches(HeaderBlockObject* self, const HeaderEntry& e, uint8_t hash, const uint8_t* name, size_t size) {
  return e.name_hash == hash && e.name_size == size && ascii::equals_ignore_case(text(self) + e.name_offset, name, size);
}

PyObject* block_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "wirl.HeaderBlock objects are created by HTTP/1 parsing");
  return nullptr;
}

// An instance of a heap type holds a reference to its type, given back here. The type is read
// before the memory is freed, because ob_type lives in that memory. Entries and text are inside
// the same allocation and own no Python objects, so nothing else needs releasing.
void block_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

Py_ssize_t block_length(PyObject* self) { return static_cast<Py_ssize_t>(as_block(self)->count); }

// The IndexError also ends iteration: the PySeqIter_New iterator asks for items 0, 1, 2 and so on
// until it gets one.
PyObject* block_item(PyObject* self, Py_ssize_t i) {
  HeaderBlockObject* block = as_block(self);
  if (i < 0 || i >= block->count) {
    PyErr_SetString(PyExc_IndexError, "header index out of range");
    return nullptr;
  }
  return entry_tuple(block, i);
}

PyObject* block_subscript(PyObject* self, PyObject* key) {
  HeaderBlockObject* block = as_block(self);
  if (PyIndex_Check(key)) {
    // An index beyond Py_ssize_t is clamped rather than refused, so it meets
    // the same range check (and message) as any other out-of-range index.
    Py_ssize_t i = PyNumber_AsSsize_t(key, nullptr);
    // -1 is also a valid index (the last field), so only a pending exception marks a failed
    // conversion.
    if (i == -1 && PyErr_Occurred()) return nullptr;
    // With 3 fields, -1 becomes 2, while -4 becomes -1 and is refused by block_item.
    if (i < 0) i += block->count;
    return block_item(self, i);
  }
  if (PySlice_Check(key)) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    // Clips the bounds to the block and returns how many items the slice selects, so every i below
    // is in range. With 5 fields, [::-2] gives start 4 and length 3: fields 4, 2 and 0. An empty
    // slice gives an empty list.
    Py_ssize_t length = PySlice_AdjustIndices(block->count, &start, &stop, step);
    PyObject* list = PyList_New(length);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t k = 0, i = start; k < length; ++k, i += step) {
      PyObject* item = entry_tuple(block, i);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, k, item);
    }
    return list;
  }
  PyErr_SetString(PyExc_TypeError, "header indices must be integers or slices");
  return nullptr;
}

PyObject* block_repr(PyObject* self) {
  PyObject* list = to_list_impl(as_block(self), false);
  if (list == nullptr) return nullptr;
  PyObject* repr = PyObject_Repr(list);
  Py_DECREF(list);
  return repr;
}

// Equality is that of the equivalent lists of tuples, so order and the case of names count: blocks
// holding b"Host" and b"host" differ, although get() finds both under either spelling.
PyObject* block_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  PyObject* mine = to_list_impl(as_block(self), false);
  if (mine == nullptr) return nullptr;
  PyObject* theirs;
  // An exact type test is enough, since the type is created without Py_TPFLAGS_BASETYPE and cannot
  // be subclassed.
  if (Py_TYPE(other) == HeaderBlockType) {
    theirs = to_list_impl(as_block(other), false);
    if (theirs == nullptr) {
      Py_DECREF(mine);
      return nullptr;
    }
  } else {
    // Takes a reference so that both branches own theirs and the release below fits either.
    Py_INCREF(other);
    theirs = other;
  }
  PyObject* result = PyObject_RichCompare(mine, theirs, op);
  Py_DECREF(mine);
  Py_DECREF(theirs);
  return result;
}

PyObject* block_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
    return nullptr;
  }
  if (!require_bytes(args[0])) return nullptr;
  HeaderBlockObject* block = as_block(self);
  auto* name = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(args[0]));
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(args[0]));
  uint8_t hash = header_name_hash(name, size);
  const uint8_t* t = text(block);
  for (int64_t i = 0; i < block->count; ++i) {
    const HeaderEntry& e = entries(block)[i];
    if (entry_matches(block, e, hash, name, size)) return header_value_bytes(t + e.value_offset, e.value_size);
  }
  PyObject* fallback = nargs == 2 ? args[1] : Py_None;
  // The arguments and Py_None are borrowed here, but the caller receives a reference of its own.
  Py_INCREF(fallback);
  return fallback;
}

PyObject* block_getall(PyObject* self, PyObject* arg) {
  if (!require_bytes(arg)) return nullptr;
  HeaderBlockObject* block = as_block(self);
  auto* name = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(arg));
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(arg));
  uint8_t hash = header_name_hash(name, size);
  Py_ssize_t matches = 0;
  // A first pass counts the matches so that the list can be created at its exact size; each match
  // adds 1.
  for (int64_t i = 0; i < block->count; ++i) matches += entry_matches(block, entries(block)[i], hash, name, size);
  PyObject* list = PyList_New(matches);
  if (list == nullptr) return nullptr;
  const uint8_t* t = text(block);
  // Stops at the last match rather than the last entry. This stays in range because the same test
  // on the same unchanged entries found exactly this many matches; with none, the loop body does
  // not run.
  for (int64_t i = 0, k = 0; k < matches; ++i) {
    const HeaderEntry& e = entries(block)[i];
    if (!entry_matches(block, e, hash, name, size)) continue;
    PyObject* value = header_value_bytes(t + e.value_offset, e.value_size);
    if (value == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, k++, value);
  }
  return list;
}

PyObject* block_to_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"lowercase_names", nullptr};
  PyObject* lowercase = Py_False;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:to_list", const_cast<char**>(keywords), &lowercase))
    return nullptr;
  // Any object with a truth value is accepted, and -1 means that its truth test raised.
  int flag = PyObject_IsTrue(lowercase);
  if (flag < 0) return nullptr;
  return to_list_impl(as_block(self), flag == 1);
}

PyMethodDef block_methods[] = {
    {"get", as_cfunction(block_get), METH_FASTCALL,
     "get($self, name, default=None, /)\n--\n\n"
     "The value of the first field named `name` (bytes, compared without\n"
     "regard to case), or `default`.\n\n"
     "Raises TypeError when `name` is not bytes."},
    {"getall", block_getall, METH_O,
     "getall($self, name, /)\n--\n\n"
     "The values of every field named `name` (case-insensitive), in wire\n"
     "order; [] if none."},
    {"to_list", as_cfunction(block_to_list), METH_VARARGS | METH_KEYWORDS,
     "to_list($self, /, *, lowercase_names=False)\n--\n\n"
     "All fields as a list of (name, value) bytes tuples, names as received\n"
     "or lower-cased."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// The 32-bit sum may wrap freely: 256 divides 2^32, so the low byte is the same as if every step
// were reduced mod 256. An empty name gives 157; "a" and "A" both give 157 * 33 + 97 = 5278, whose
// low byte is 158.
uint8_t header_name_hash(const uint8_t* name, size_t size) {
  // h = h * 33 + lower(byte) (mod 256), four bytes per step: unrolled with the
  // powers of 33 so that one multiply-add chain covers four bytes.
  constexpr uint32_t k33_2 = 33 * 33, k33_3 = 33 * 33 * 33, k33_4 = 33 * 33 * 33 * 33;
  uint32_t h = 157;
  size_t i = 0;
  // A 6-byte name takes one step here and leaves two bytes to the loop below. Writing i + 4 <=
  // size rather than i <= size - 4 keeps names shorter than 4 bytes from underflowing.
  for (; i + 4 <= size; i += 4) {
    h = h * k33_4 + ascii::kLower[name[i]] * k33_3 + ascii::kLower[name[i + 1]] * k33_2 +
        ascii::kLower[name[i + 2]] * 33 + ascii::kLower[name[i + 3]];
  }
  for (; i < size; ++i) h = h * 33 + ascii::kLower[name[i]];
  return static_cast<uint8_t>(h);
}

bool init_header_block(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(block_new)},
      {Py_tp_doc, const_cast<char*>(
                      "The header fields of an HTTP/1.1 Request or Response, packed: a\n"
                      "read-only sequence of (name, value) bytes tuples in wire order, names\n"
                      "as received. Index, slice (a list), iterate, compare with a list, or\n"
                      "look fields up by name with get() and getall(). Created by parsing only.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(block_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(block_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(block_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
      {Py_tp_iter, reinterpret_cast<void*>(PySeqIter_New)},
      {Py_tp_methods, block_methods},
      {Py_sq_length, reinterpret_cast<void*>(block_length)},
      {Py_sq_item, reinterpret_cast<void*>(block_item)},
      {Py_mp_length, reinterpret_cast<void*>(block_length)},
      {Py_mp_subscript, reinterpret_cast<void*>(block_subscript)},
      {0, nullptr},
  };
  // The basic size and item size given here must agree with the layout that new_header_block
  // allocates.
  PyType_Spec spec{"wirl.HeaderBlock", static_cast<int>(kEntriesOffset), sizeof(HeaderEntry), Py_TPFLAGS_DEFAULT,
                   slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  HeaderBlockType = reinterpret_cast<PyTypeObject*>(type);
  // Two references are needed: one for HeaderBlockType and one for the module. PyModule_AddObject
  // takes over its reference only on success, so the failure path drops both.
  Py_INCREF(type);
  if (PyModule_AddObject(module, "HeaderBlock", type) < 0) {
    Py_DECREF(type);
    Py_DECREF(type);
    return false;
  }
  return true;
}

// Copies all names and values into the new object, so the buffers behind fields need not outlive
// the call.
PyObject* new_header_block(const Field* fields, size_t count) {
  size_t text_size = 0;
  for (size_t i = 0; i < count; ++i) text_size += fields[i].name.size + fields[i].value.size;
  // Text is rounded up to whole items: 2 fields with 8 bytes of text take 2 + 1 = 3 items, with 21
  // bytes 2 + 2 = 4, and with no text just 2.
  Py_ssize_t items = static_cast<Py_ssize_t>(count + (text_size + sizeof(HeaderEntry) - 1) / sizeof(HeaderEntry));
  size_t bytes = static_cast<size_t>(kEntriesOffset) + static_cast<size_t>(items) * sizeof(HeaderEntry);
  auto* self = static_cast<HeaderBlockObject*>(PyObject_Malloc(bytes));
  if (self == nullptr) return PyErr_NoMemory();
  // PyObject_Malloc leaves the memory uninitialised. This sets up the head (reference count, type,
  // ob_size); the members and entries are filled in below.
  PyObject_InitVar(reinterpret_cast<PyVarObject*>(self), HeaderBlockType, items);
  self->count = static_cast<int64_t>(count);
  self->text_size = text_size;
  HeaderEntry* e = entries(self);
  auto* out = reinterpret_cast<uint8_t*>(e + count);
  // Runs through names and values alike, which are packed with no separators or terminators; only
  // the stored sizes delimit them.
  uint32_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    std::memcpy(out + offset, f.name.data, f.name.size);
    e[i].name_offset = offset;
    e[i].name_size = static_cast<uint32_t>(f.name.size);
    offset += static_cast<uint32_t>(f.name.size);
    std::memcpy(out + offset, f.value.data, f.value.size);
    e[i].value_offset = offset;
    e[i].value_size = static_cast<uint32_t>(f.value.size);
    offset += static_cast<uint32_t>(f.value.size);
    // Must be the same function that get() and getall() apply to the name they look for, or
    // entry_matches would reject fields that are present.
    e[i].name_hash = header_name_hash(f.name.data, f.name.size);
  }
  return reinterpret_cast<PyObject*>(self);
}

// Builds an ordinary list of tuples straight from the parsed fields, without a HeaderBlock in
// between.
PyObject* field_list(const Field* fields, size_t count) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = field_tuple(fields[i].name.data, fields[i].name.size, fields[i].value.data, fields[i].value.size);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace wirl::py
