// The TrustStore type: converts certificate data, file names and the system
// flag into one immutable set of anchors that connections share.
#include "module/trust_store.h"

#include <new>

#include "module/convert.h"

namespace wirl::py {
namespace {

// Builds certificate authority sets from Python arguments and wraps each in a Python object.
// trust_store_new fills a fresh anchor set from each source given and, only when all of them
// succeed, stores it behind a pointer to const, so connections can share it without copying. The
// system's set takes another path: system_trust_anchors loads it once, and both default_store and
// C++ callers reuse that instance. init_trust_store_type must run before Python can reach any of
// this.
PyTypeObject* TrustStoreType = nullptr;

// tp_alloc returns zeroed memory and runs no C++ constructors, so whoever allocates this object
// must construct anchors in place, and trust_store_dealloc must destroy it by hand.
struct TrustStoreObject {
  PyObject_HEAD
  std::shared_ptr<const tls::TrustAnchors> anchors;
  bool includes_system;
};

// The system store and its Python object, built once per process: reading
// and parsing the bundle costs milliseconds, a client may connect thousands
// of times.
std::shared_ptr<const tls::TrustAnchors> g_system_anchors;
// Holds one reference for the life of the process; callers get their own.
PyObject* g_default_store = nullptr;

bool add_data(tls::TrustAnchors& anchors, PyObject* item) {
  Py_buffer view;
  // A str is turned away before the buffer request, so no exception is set yet in that case. The
  // test below therefore asks whether one is pending before it matches its type. Only a TypeError
  // is reworded; others, such as the BufferError of a non-contiguous memoryview, pass through
  // unchanged.
  if (PyUnicode_Check(item) || PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) < 0) {
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "cadata must be bytes (PEM or DER) or a sequence of bytes");
    }
    return false;
  }
  Result<size_t> added =
      anchors.add_certificates({static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)});
  // Released before the result is examined, so the success path and both error paths give the
  // buffer back.
  PyBuffer_Release(&view);
  if (added.ok()) return true;
  // Running out of memory is kept apart from bad input: every other error becomes a ValueError.
  if (added.error() == Error::OutOfMemory) {
    PyErr_NoMemory();
  } else {
    PyErr_SetString(PyExc_ValueError, "cadata holds no certificate, or one that does not parse");
  }
  return false;
}

bool add_cadata(tls::TrustAnchors& anchors, PyObject* cadata) {
  if (PyBytes_Check(cadata) || PyByteArray_Check(cadata) || PyMemoryView_Check(cadata))
    return add_data(anchors, cadata);
  // Anything that is neither a list nor a tuple is treated as one item. Another buffer object is
  // accepted that way, while a str or a generator ends in add_data's TypeError.
  if (!PyList_Check(cadata) && !PyTuple_Check(cadata)) return add_data(anchors, cadata);
  Py_ssize_t count = PySequence_Fast_GET_SIZE(cadata);
  // An empty list would otherwise succeed and produce a store with no anchors from cadata.
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "cadata must not be empty");
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Stops at the first bad item. Items before it are already in anchors, but trust_store_new
    // then drops the whole set, so a partly filled one never reaches Python.
    if (!add_data(anchors, PySequence_Fast_GET_ITEM(cadata, i))) return false;
  }
  return true;
}

bool add_cafile(tls::TrustAnchors& anchors, PyObject* cafile) {
  PyObject* encoded = nullptr;
  // Accepts str, bytes and path-like objects, and returns a new bytes reference that is released
  // below on every path.
  if (!PyUnicode_FSConverter(cafile, &encoded)) return false;
  std::span<const uint8_t> data;
  // Stays in scope until add_certificates has read data.
  std::unique_ptr<uint8_t[]> storage;
  Error error = tls::read_certificate_file(PyBytes_AS_STRING(encoded), data, storage);
  if (error == Error::None) {
    // The file was read, so a failure from here on concerns its contents and gets a different
    // message from the one for a failed read.
    Result<size_t> added = anchors.add_certificates(data);
    error = added.ok() ? Error::None : added.error();
    if (error == Error::UnsupportedCertificate) {
      PyErr_Format(PyExc_ValueError, "cafile %R holds no certificate, or one that does not parse", cafile);
    }
  } else if (error == Error::UnsupportedCertificate) {
    PyErr_Format(PyExc_ValueError, "cannot read cafile %R", cafile);
  }
  Py_DECREF(encoded);
  // Covers both steps, since error holds the outcome of whichever ran last.
  if (error == Error::OutOfMemory) PyErr_NoMemory();
  return error == Error::None;
}

PyObject* trust_store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The $ in the format makes cafile and system keyword-only, while cadata may also be positional.
  static const char* keywords[] = {"cadata", "cafile", "system", nullptr};
  PyObject* cadata = Py_None;
  PyObject* cafile = Py_None;
  int system = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$Op:TrustStore", const_cast<char**>(keywords), &cadata, &cafile,
                                   &system))
    return nullptr;
  // An explicit None counts as not given, so TrustStore(cadata=None) is refused just like
  // TrustStore().
  if (cadata == Py_None && cafile == Py_None && !system) {
    PyErr_SetString(PyExc_ValueError,
                    "a TrustStore needs cadata, cafile or system=True (TrustStore.default() is the system's)");
    return nullptr;
  }
  Result<std::shared_ptr<tls::TrustAnchors>> created = tls::TrustAnchors::create();
  if (!created.ok()) return PyErr_NoMemory();
  // The set can be changed only through this reference while it is being filled. An early return
  // below frees it, because created is then its only owner.
  tls::TrustAnchors& anchors = *created.value();
  if (cadata != Py_None && !add_cadata(anchors, cadata)) return nullptr;
  if (cafile != Py_None && !add_cafile(anchors, cafile)) return nullptr;
  // A missing system bundle is an error here because the caller asked for it, whereas
  // system_trust_anchors accepts an empty set.
  if (system && anchors.add_system_defaults() != Error::None) {
    PyErr_SetString(PyExc_ValueError, "the system has no default certificate authorities");
    return nullptr;
  }
  // Allocated after everything that can fail, so trust_store_dealloc never meets an object whose
  // anchors were not constructed.
  auto* self = reinterpret_cast<TrustStoreObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  new (&self->anchors) std::shared_ptr<const tls::TrustAnchors>(created.value());
  self->includes_system = system != 0;
  return reinterpret_cast<PyObject*>(self);
}

void trust_store_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<TrustStoreObject*>(object);
  // Drops only this object's share. A connection that copied the pointer through
  // trust_store_anchors keeps the set alive.
  self->anchors.~shared_ptr();
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* trust_store_repr(PyObject* object) {
  auto* self = reinterpret_cast<TrustStoreObject*>(object);
  // With two certificates added and system=True, this prints "<wirl.TrustStore: 2 certificates and
  // the system's>".
  return PyUnicode_FromFormat("<wirl.TrustStore: %zu certificates%s>", self->anchors->added(),
                              self->includes_system ? " and the system's" : "");
}

PyObject* default_store(PyObject*, PyObject*) {
  // Cached only on success, so a failed call leaves null and the next one tries again. Later calls
  // return the identical object.
  if (g_default_store == nullptr) {
    std::shared_ptr<const tls::TrustAnchors> anchors = system_trust_anchors();
    if (!anchors) return nullptr;
    auto* self = reinterpret_cast<TrustStoreObject*>(TrustStoreType->tp_alloc(TrustStoreType, 0));
    if (self == nullptr) return nullptr;
    new (&self->anchors) std::shared_ptr<const tls::TrustAnchors>(anchors);
    self->includes_system = true;
    g_default_store = reinterpret_cast<PyObject*>(self);
  }
  Py_INCREF(g_default_store);
  return g_default_store;
}

PyObject* get_certificate_count(PyObject* object, void*) {
  return PyLong_FromSize_t(reinterpret_cast<TrustStoreObject*>(object)->anchors->added());
}

PyObject* get_includes_system(PyObject* object, void*) {
  return PyBool_FromLong(reinterpret_cast<TrustStoreObject*>(object)->includes_system);
}

PyMethodDef trust_store_methods[] = {
    {"default", default_store, METH_NOARGS | METH_CLASS,
     "default()\n--\n\n"
     "The system's certificate authorities (the default of every HTTP/3\n"
     "client that is given no trust and no pin), loaded once per process."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef trust_store_getset[] = {
    {"certificate_count", get_certificate_count, nullptr,
     "How many certificates came from cadata and cafile (int).", nullptr},
    {"includes_system", get_includes_system, nullptr, "Whether the system's authorities are trusted too (bool).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

std::shared_ptr<const tls::TrustAnchors> system_trust_anchors() {
  if (!g_system_anchors) {
    Result<std::shared_ptr<tls::TrustAnchors>> created = tls::TrustAnchors::create();
    if (!created.ok()) {
      PyErr_NoMemory();
      return nullptr;
    }
    // A system without a bundle leaves the store empty: every chain then
    // fails as issued by an unknown authority, which is what it is.
    (void)created.value()->add_system_defaults();
    // Assigned after loading, so a cached set is already complete, and from here on it is
    // reachable only as const.
    g_system_anchors = created.value();
  }
  return g_system_anchors;
}

std::shared_ptr<const tls::TrustAnchors> trust_store_anchors(PyObject* object) {
  // The null test covers a call made before the type exists. A non-matching object is an ordinary
  // answer, so the caller must raise its own error if it needs one.
  if (TrustStoreType == nullptr || !PyObject_TypeCheck(object, TrustStoreType)) return nullptr;
  return reinterpret_cast<TrustStoreObject*>(object)->anchors;
}

bool init_trust_store_type(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(trust_store_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(trust_store_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(trust_store_repr)},
      {Py_tp_methods, trust_store_methods},
      {Py_tp_getset, trust_store_getset},
      {Py_tp_doc, const_cast<char*>(
                      "TrustStore(cadata=None, *, cafile=None, system=False)\n--\n\n"
                      "Certificate authorities an HTTP/3 client verifies the server's chain\n"
                      "against: `cadata` is PEM (one or more certificates) or one DER\n"
                      "certificate, or a list of them; `cafile` a PEM or DER file; `system`\n"
                      "adds the system's authorities. Parsed once: give the same object to\n"
                      "every connection. TrustStore.default() is the system's store.")},
      {0, nullptr},
  };
  // Without the base-type flag Python code cannot subclass TrustStore, so the type passed to
  // trust_store_new is this one.
  PyType_Spec spec{"wirl.TrustStore", sizeof(TrustStoreObject), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  TrustStoreType = reinterpret_cast<PyTypeObject*>(type);
  // One reference is for TrustStoreType and one for the module, as PyModule_AddObject takes its
  // reference over only when it succeeds.
  Py_INCREF(type);
  if (PyModule_AddObject(module, "TrustStore", type) < 0) {
    Py_DECREF(type);
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace wirl::py
