// The record classes of the package's wirl.results module, looked up on first
// use and kept for the life of the process.
#pragma once

#include "module/python.h"

namespace wirl::py {

enum class ResultClass { CloseInfo, SessionTicket, LocalConnectionId, DatagramHeader, OutboundDatagram, Count };

// A borrowed reference to the class, or nullptr with the import or attribute
// error set.
PyObject* result_class(ResultClass which);

// Calls the class with `args` (a new tuple, stolen even on failure).
PyObject* make_result(ResultClass which, PyObject* args);

}  // namespace wirl::py
