// Module initialisation of _wirl: exceptions, event types and the header
// block, sentinels, shared bytes objects, connection classes, the QPACK
// testing seam and constants, in that order. Single-phase: all shared
// objects are process-wide.
#include <utility>

#include "module/connection.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/header_block.h"
#include "module/python.h"
#include "module/qpack_testing.h"
#include "module/quic_functions.h"
#include "module/shared_bytes.h"
#include "module/stream.h"
#include "module/trust_store.h"

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_wirl",
    "Sans-I/O HTTP parser: the HTTP/1.1, HTTP/2 and HTTP/3 engines of wirl (import wirl).", -1,
    wirl::py::quic_module_functions,
};

bool populate(PyObject* module) {
  using namespace wirl::py;
  if (!init_exceptions(module) || !init_header_block(module) || !init_events(module) || !init_shared_bytes())
    return false;
  Py_INCREF(module);  // the module lives for the whole process
  if (!init_connection_types(module) || !init_stream_type(module) || !init_trust_store_type(module) || !init_qpack_testing_types(module))
    return false;
  for (auto [name, value] : {std::pair{"SERVER", 1}, std::pair{"CLIENT", 2}, std::pair{"HTTP1", 1},
                             std::pair{"HTTP2", 2}, std::pair{"HTTP3", 3}}) {
    if (PyModule_AddIntConstant(module, name, value) < 0) return false;
  }
  return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__wirl(void) {
  PyObject* module = PyModule_Create(&module_definition);
  if (module == nullptr) return nullptr;
  if (!populate(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
