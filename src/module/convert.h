// Small conversions every binding file needs: method-table casts, bytes
// objects from slices and back, and the view of a received-data argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/slice.h"
#include "module/python.h"

namespace wirl::py {

// A method implementation of any signature as the PyCFunction a method table
// stores (the table's flags say how Python calls it).
template <typename F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// The bytes of a bytes object (exact or subclass), valid while it lives.
inline Slice slice_of(PyObject* bytes) {
  return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)), static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

// A new bytes object holding a copy of `s`; nullptr with MemoryError.
inline PyObject* new_bytes(Slice s) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data), static_cast<Py_ssize_t>(s.size));
}
inline PyObject* new_bytes(std::span<const uint8_t> s) { return new_bytes(Slice{s.data(), s.size()}); }

// The bytes of a received-data argument for as long as this object lives: an
// exact bytes object in place, any other simple buffer through a view that is
// released by the destructor. Both the export and the release may run Python
// code (a class's __buffer__ and __release_buffer__), so a connection call
// holds its BusyGuard around this object, and everything built from the
// slice is built before the object goes out of scope.
class ReceivedBytes {
 public:
  explicit ReceivedBytes(PyObject* data) : exact_(PyBytes_CheckExact(data)) {
    if (exact_) {
      slice_ = slice_of(data);
      ok_ = true;
    } else {
      ok_ = PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE) == 0;
      if (ok_) slice_ = {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
    }
  }
  ~ReceivedBytes() {
    if (ok_ && !exact_) PyBuffer_Release(&view_);
  }
  ReceivedBytes(const ReceivedBytes&) = delete;
  ReceivedBytes& operator=(const ReceivedBytes&) = delete;

  // False with the buffer protocol's TypeError set.
  explicit operator bool() const { return ok_; }
  Slice slice() const { return slice_; }
  std::span<const uint8_t> span() const { return {slice_.data, slice_.size}; }
  // The argument is an exact bytes object: it may be kept by reference.
  bool may_hold() const { return exact_; }

 private:
  bool exact_;
  bool ok_ = false;
  Slice slice_;
  Py_buffer view_;
};

}  // namespace wirl::py
