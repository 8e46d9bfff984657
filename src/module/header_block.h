// HeaderBlock: the packed, read-only header sequence of HTTP/1.1 Request and
// Response events. One allocation and one copy per head; a (name, value)
// tuple is built only when a field is looked at.
#pragma once

#include <cstddef>

#include "common/slice.h"
#include "module/python.h"

namespace wirl::py {

// Creates the HeaderBlock type and adds it to the module.
bool init_header_block(PyObject* module);

// A new block holding copies of `fields` in order; nullptr with MemoryError.
PyObject* new_header_block(const Field* fields, size_t count);

// A list of (name, value) tuples (the eager form used where no block is built).
PyObject* field_list(const Field* fields, size_t count);

// The name hash kept per entry: h = h * 33 + lower(byte), mod 256, from 157.
uint8_t header_name_hash(const uint8_t* name, size_t size);

}  // namespace wirl::py
