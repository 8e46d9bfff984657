// Immutable bytes objects built once at import for the most common methods,
// versions, reason phrases, header names and header values. Parsed input that
// equals one of them exactly gets a new reference to the shared object instead
// of a fresh copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/python.h"

namespace wirl::py {

// Builds every shared object; false with an exception set on failure.
bool init_shared_bytes();

// Each returns a new reference: the shared object when the bytes match one
// exactly (case-sensitive), else a new bytes object; nullptr on failure.
PyObject* method_bytes(const uint8_t* p, size_t n);
PyObject* version_bytes(const uint8_t* p, size_t n);
PyObject* reason_bytes(const uint8_t* p, size_t n);
PyObject* header_name_bytes(const uint8_t* p, size_t n);
PyObject* header_value_bytes(const uint8_t* p, size_t n);
// The lower-case spelling: a shared lower-case name when the name matches one
// case-insensitively, else a new ASCII-lowercased bytes object.
PyObject* lower_header_name_bytes(const uint8_t* p, size_t n);
// A new reference to the shared empty bytes object.
PyObject* empty_bytes();

// A (name, value) tuple built through the shared tables.
PyObject* field_tuple(const uint8_t* name, size_t name_size, const uint8_t* value, size_t value_size,
                      bool lowercase_name = false);

}  // namespace wirl::py
