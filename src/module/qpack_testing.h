// A testing seam, not public API: the private classes _QpackEncoder and
// _QpackDecoder, which expose one QPACK encoder or decoder on its own so the
// test suite can run it against an independent QPACK implementation over
// bytes. Nothing in the package uses them.
#pragma once

#include "module/python.h"

namespace wirl::py {

// Creates _QpackEncoder and _QpackDecoder and adds them to the module.
bool init_qpack_testing_types(PyObject* module);

}  // namespace wirl::py
