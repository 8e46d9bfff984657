// Header sequence conversion: a fast path for exact lists and tuples of exact
// (bytes, bytes) tuples, and a generic sequence-protocol path from the first
// item that does not fit it.
#include "module/header_list.h"

#include <cstring>

#include "module/convert.h"

namespace wirl::py {

namespace {

// Doubles an array that starts in inline storage, so 16 entries become 32, then 64. Only a heap
// block is freed, and a failed allocation leaves `items` and `capacity` as they were, so the
// destructor still finds a valid array. Entries move by memcpy, so T must be trivially copyable.
template <typename T>
bool grow(T*& items, T* inline_items, size_t count, size_t& capacity) {
  size_t next = capacity * 2;
  T* grown = static_cast<T*>(PyMem_Malloc(next * sizeof(T)));
  if (grown == nullptr) return false;
  std::memcpy(grown, items, count * sizeof(T));
  if (items != inline_items) PyMem_Free(items);
  items = grown;
  capacity = next;
  return true;
}

}  // namespace

// The slice borrows the object's storage, so the caller must keep `object` alive for as long as
// `out` is used.
bool bytes_argument(PyObject* object, Slice& out) {
  if (!PyBytes_Check(object)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(object)->tp_name);
    return false;
  }
  out = slice_of(object);
  return true;
}

bool parse_status_and_headers(PyObject* args, PyObject* kwargs, const char* format, long& status, PyObject*& headers) {
  static const char* keywords[] = {"status", "headers", nullptr};
  // The parser leaves an omitted optional argument untouched, so this preset is what makes missing
  // headers read as None.
  headers = Py_None;
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &status, &headers);
}

bool parse_informational_arguments(PyObject* args, PyObject* kwargs, const char* message_101, long& status,
                                   HeaderList& headers) {
  PyObject* sequence = nullptr;
  if (!parse_status_and_headers(args, kwargs, "l|O:send_informational", status, sequence)) return false;
  if (status < 100 || status > 199) {
    PyErr_SetString(PyExc_ValueError, "informational status code must be in 100..199");
    return false;
  }
  // 101 lies inside the range accepted above, so it needs its own test: 200 gets the range error,
  // 101 the caller's message.
  if (status == 101) {
    PyErr_SetString(PyExc_ValueError, message_101);
    return false;
  }
  return headers.convert(sequence);
}

bool parse_trailers_argument(PyObject* args, PyObject* kwargs, HeaderList& trailers) {
  static const char* keywords[] = {"trailers", nullptr};
  PyObject* sequence = Py_None;
  return PyArg_ParseTupleAndKeywords(args, kwargs, "|O:end_message", const_cast<char**>(keywords), &sequence) &&
         trailers.convert(sequence);
}

bool parse_request_arguments(PyObject* const* args, Py_ssize_t nargs, Slice& method, Slice& target, Slice& version,
                             HeaderList& headers) {
  if (nargs != 4) {
    PyErr_Format(PyExc_TypeError, "send_request() takes exactly 4 arguments (%zd given)", nargs);
    return false;
  }
  return bytes_argument(args[0], method) && bytes_argument(args[1], target) && bytes_argument(args[2], version) &&
         headers.convert(args[3]);
}

// Releases what keep() collected, so slices taken from data() must not be used after the list is
// gone.
HeaderList::~HeaderList() {
  for (size_t i = 0; i < ref_count_; ++i) Py_DECREF(refs_[i]);
  if (fields_ != inline_fields_) PyMem_Free(fields_);
  if (refs_ != inline_refs_) PyMem_Free(refs_);
}

bool HeaderList::push_field(Slice name, Slice value) {
  if (count_ == capacity_ && !grow(fields_, inline_fields_, count_, capacity_)) {
    PyErr_NoMemory();
    return false;
  }
  fields_[count_++] = {name, value};
  return true;
}

bool HeaderList::keep(PyObject* reference) {
  if (ref_count_ == ref_capacity_ && !grow(refs_, inline_refs_, ref_count_, ref_capacity_)) {
    Py_DECREF(reference);
    PyErr_NoMemory();
    return false;
  }
  refs_[ref_count_++] = reference;
  return true;
}

bool HeaderList::convert(PyObject* sequence, bool none_is_empty) {
  if (sequence == Py_None && none_is_empty) return true;
  // A non-sequence and a failing length call both give -1, and either one is reported as the same
  // TypeError below.
  Py_ssize_t length = PySequence_Check(sequence) ? PySequence_Size(sequence) : -1;
  if (length < 0) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "headers must be a sequence of (name, value) pairs");
    return false;
  }
  Py_ssize_t i = 0;
  bool is_list = PyList_CheckExact(sequence);
  if (is_list || PyTuple_CheckExact(sequence)) {
    for (; i < length; ++i) {
      // The length was read once up front; a list that has become shorter since must not be read
      // past its end by the unchecked macro.
      if (is_list && i >= PyList_GET_SIZE(sequence)) break;
      PyObject* item = is_list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
      // Leaving the loop keeps `i` at the item that did not fit, and the generic loop resumes
      // there: if items 0 to 2 fit and item 3 is a list, it starts at 3.
      if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) < 2) break;
      PyObject* name = PyTuple_GET_ITEM(item, 0);
      PyObject* value = PyTuple_GET_ITEM(item, 1);
      if (!PyBytes_CheckExact(name) || !PyBytes_CheckExact(value)) break;
      // A list can change while later items are converted, so each of its tuples gets a reference;
      // a tuple cannot, so it keeps its own items alive.
      if (is_list) {
        Py_INCREF(item);
        if (!keep(item)) return false;
      }
      if (!push_field(slice_of(name), slice_of(value))) return false;
    }
  }
  for (; i < length; ++i) {
    // The item may be a temporary, so it is dropped at once and the list holds on to the name and
    // value instead.
    PyObject* item = PySequence_GetItem(sequence, i);
    if (item == nullptr) return false;
    PyObject* name = PySequence_Check(item) ? PySequence_GetItem(item, 0) : nullptr;
    PyObject* value = name != nullptr ? PySequence_GetItem(item, 1) : nullptr;
    Py_DECREF(item);
    if (value == nullptr) {
      Py_XDECREF(name);
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "each header must be a (name, value) pair");
      return false;
    }
    // On failure keep() has already released `name`, which leaves only `value` to drop here.
    if (!keep(name)) {
      Py_DECREF(value);
      return false;
    }
    if (!keep(value)) return false;
    Slice name_slice, value_slice;
    if (!bytes_argument(name, name_slice) || !bytes_argument(value, value_slice)) return false;
    if (!push_field(name_slice, value_slice)) return false;
  }
  return true;
}

}  // namespace wirl::py
