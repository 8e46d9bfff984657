// Conversion of a Python header sequence into (name, value) byte slices. The
// usual call, a list or tuple of up to 16 (bytes, bytes) tuples, converts with
// no allocation and no new references: the slices point straight into the
// caller's bytes objects, which the sequence keeps alive for the call.
#pragma once

#include <cstddef>

#include "common/slice.h"
#include "module/python.h"

namespace wirl::py {

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList();

  // Converts `sequence`; None converts to an empty list when `none_is_empty`.
  // Returns false with a TypeError (or MemoryError) set.
  bool convert(PyObject* sequence, bool none_is_empty = true);

  const Field* data() const { return fields_; }
  size_t size() const { return count_; }

 private:
  static constexpr size_t kInline = 16;
  bool push_field(Slice name, Slice value);
  bool keep(PyObject* reference);  // steals `reference`, also on failure

  Field inline_fields_[kInline];
  Field* fields_ = inline_fields_;
  size_t count_ = 0;
  size_t capacity_ = kInline;

  PyObject* inline_refs_[kInline];
  PyObject** refs_ = inline_refs_;
  size_t ref_count_ = 0;
  size_t ref_capacity_ = kInline;
};

// `bytes` (or a subclass) as a slice; false with the bytes-conversion TypeError.
bool bytes_argument(PyObject* object, Slice& out);

// The four positional arguments of send_request(method, target, version,
// headers), shared by every protocol. False with a TypeError set.
// `(status, headers=None)` by position or keyword, `format` naming the call
// (for example "l|O:send_response"). False with the argument error set.
bool parse_status_and_headers(PyObject* args, PyObject* kwargs, const char* format, long& status, PyObject*& headers);

// `(status, headers=None)` of send_informational, with the interim range
// check (ValueError) and `message_101` for a 101; headers converted.
bool parse_informational_arguments(PyObject* args, PyObject* kwargs, const char* message_101, long& status,
                                   HeaderList& headers);

// `(trailers=None)` of end_message, converted. False with an error set.
bool parse_trailers_argument(PyObject* args, PyObject* kwargs, HeaderList& trailers);

bool parse_request_arguments(PyObject* const* args, Py_ssize_t nargs, Slice& method, Slice& target, Slice& version,
                             HeaderList& headers);

}  // namespace wirl::py
