// Lazy lookup of the wirl.results record classes.
#include "module/results.h"

namespace wirl::py {

namespace {

// Fetches Python record classes by enum value and builds instances of them. The names must stay in
// the order of ResultClass, whose values index both arrays: SessionTicket is 1 and picks the
// second name.
const char* const kClassNames[] = {"CloseInfo", "SessionTicket", "LocalConnectionId", "DatagramHeader",
                                   "OutboundDatagram"};
PyObject* classes[static_cast<int>(ResultClass::Count)];

}  // namespace

PyObject* result_class(ResultClass which) {
  PyObject*& cached = classes[static_cast<int>(which)];
  if (cached != nullptr) return cached;
  PyObject* module = PyImport_ImportModule("wirl.results");
  if (module == nullptr) return nullptr;
  // A failed lookup stores null, so the next call tries again.
  cached = PyObject_GetAttrString(module, kClassNames[static_cast<int>(which)]);
  Py_DECREF(module);
  return cached;
}

PyObject* make_result(ResultClass which, PyObject* args) {
  if (args == nullptr) return nullptr;
  PyObject* cls = result_class(which);
  PyObject* result = cls != nullptr ? PyObject_Call(cls, args, nullptr) : nullptr;
  Py_DECREF(args);
  return result;
}

}  // namespace wirl::py
