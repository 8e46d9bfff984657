// Exception classes and the internal-error table of the binding.
#include "module/errors.h"

#include <utility>

namespace wirl::py {

PyObject* ProtocolErrorType;
PyObject* RemoteProtocolErrorType;
PyObject* LocalProtocolErrorType;

bool init_exceptions(PyObject* module) {
  ProtocolErrorType = PyErr_NewException("wirl.ProtocolError", PyExc_Exception, nullptr);
  if (ProtocolErrorType == nullptr) return false;
  RemoteProtocolErrorType = PyErr_NewException("wirl.RemoteProtocolError", ProtocolErrorType, nullptr);
  if (RemoteProtocolErrorType == nullptr) return false;
  LocalProtocolErrorType = PyErr_NewException("wirl.LocalProtocolError", ProtocolErrorType, nullptr);
  if (LocalProtocolErrorType == nullptr) return false;
  for (auto [name, type] : {std::pair{"ProtocolError", ProtocolErrorType},
                            std::pair{"RemoteProtocolError", RemoteProtocolErrorType},
                            std::pair{"LocalProtocolError", LocalProtocolErrorType}}) {
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, type) < 0) {
      Py_DECREF(type);
      return false;
    }
  }
  return true;
}

const char* error_message(Error error, ErrorContext context) {
  switch (error) {
    case Error::InvalidLine: return "malformed request/status line";
    case Error::InvalidHeader: return "malformed header field";
    case Error::InvalidFraming: return "ambiguous or conflicting message framing";
    case Error::InvalidChunk: return "malformed chunked encoding";
    case Error::MessageTooLong: return "message exceeded configured size limit";
    case Error::ProtocolError:
      return context == ErrorContext::Http1 ? "unexpected end of data" : "HTTP/2 protocol error";
    case Error::FrameSizeError: return "HTTP/2 frame size error";
    case Error::CompressionError: return "HPACK compression error";
    case Error::FlowControlError: return "HTTP/2 flow-control error";
    case Error::EnhanceYourCalm: return "HTTP/2 flood detected (enhance your calm)";
    case Error::InvalidField:
      return "invalid field: a header/method/target/version/reason was malformed or contained CR/LF/control bytes";
    case Error::MessageNotEnded: return "a message is already in progress: end it before sending another head";
    case Error::NoBodyAllowed: return "cannot send body data now: send a head first, or this message takes no body";
    case Error::BodyTooLong: return "sent more body than the declared Content-Length";
    case Error::BodyTooShort: return "the message ended before the declared Content-Length was reached";
    case Error::TrailersNotAllowed: return "trailers can only follow a chunked body";
    case Error::NoMessageInProgress: return "no message is in progress to end";
    default: return nullptr;
  }
}

PyObject* raise_error(Error error, ErrorContext context) {
  if (error == Error::OutOfMemory) return PyErr_NoMemory();
  const char* message = error_message(error, context);
  uint16_t code = static_cast<uint16_t>(error);
  // Codes from 156 up are the caller's mistakes; below, the peer's.
  PyObject* type = code >= 156 && code < 194 ? LocalProtocolErrorType : RemoteProtocolErrorType;
  if (message == nullptr) {
    PyErr_Format(type, "internal error %u", static_cast<unsigned>(code));
  } else {
    PyErr_SetString(type, message);
  }
  return nullptr;
}

}  // namespace wirl::py
