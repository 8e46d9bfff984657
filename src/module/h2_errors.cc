// The HTTP/2 error table: peer faults become RemoteProtocolError, caller
// mistakes LocalProtocolError, argument problems ValueError or RuntimeError.
#include "module/h2_errors.h"

#include "module/errors.h"

namespace wirl::py {

// Picks a Python exception type and a message for an engine error in one switch, then raises them
// in a single call at the end. The type starts as LocalProtocolError, so a case that sets nothing
// but a message blames the caller; cases for peer faults or bad arguments replace the type as
// well. Error::InvalidBase64, for example, ends as a ValueError. Groups worded elsewhere return
// from inside the switch and never reach the final call.
PyObject* raise_h2_error(Error error) {
  PyObject* type = LocalProtocolErrorType;
  const char* message = nullptr;
  switch (error) {
    case Error::OutOfMemory:
      return PyErr_NoMemory();
    case Error::ProtocolError:
    case Error::ProtocolViolation:
      type = RemoteProtocolErrorType;
      message = "HTTP/2 protocol error";
      break;
    case Error::FrameSizeError:
    case Error::CompressionError:
    case Error::FlowControlError:
    case Error::EnhanceYourCalm:
    case Error::MessageTooLong:
      // These go on unchanged, with the Http2 context, so the shared table picks both type and
      // wording; the LocalProtocolError default above has no effect on them.
      return raise_error(error, ErrorContext::Http2);
    case Error::InvalidField:
      message = "invalid field: a header name/value contained CR/LF/NUL or an uppercase byte";
      break;
    case Error::LocalProtocol:
      message = "invalid HTTP/2 send: a pseudo-header order, status, or stream id was rejected";
      break;
    case Error::ConflictingAuthority:
      message = "conflicting host and :authority headers";
      break;
    case Error::MessageAlreadyEnded:
      message = "cannot send on this stream: its message has already ended";
      break;
    case Error::HeadAlreadySent:
      message = "a final head was already sent on this stream";
      break;
    case Error::InvalidRequestTarget:
      message = "invalid request: the method must be a non-empty token and the target must not be empty";
      break;
    case Error::PeerStreamLimit:
      message = "the peer's SETTINGS_MAX_CONCURRENT_STREAMS limit is reached: wait for a stream to end";
      break;
    case Error::InvalidTrailer:
      message = "invalid trailer: pseudo-headers and framing, routing or content fields "
                "(content-length, host, te, ...) cannot be sent as trailers";
      break;
    case Error::NoBodyAllowed:
      message = "cannot send body data now: send a head first, or this message takes no body";
      break;
    case Error::InvalidSettingsPayload:
      message = "the HTTP2-Settings header is not a valid SETTINGS payload";
      break;
    case Error::InvalidUpgradeRequest:
      message = "the upgrade request is not a valid HTTP/2 request (forbidden header or bad pseudo-header)";
      break;
    case Error::InvalidBase64:
      type = PyExc_ValueError;
      message = "settings_header is not valid base64url";
      break;
    case Error::SettingsHeaderTooLarge:
      type = PyExc_ValueError;
      message = "settings_header is too large";
      break;
    case Error::AlreadyStarted:
      type = PyExc_RuntimeError;
      message = "the connection has already started; initiate the upgrade before feeding any bytes";
      break;
    default:
      // Catches errors without a case of their own. Because of this return, message is never still
      // nullptr at PyErr_SetString; a new case that ends in break has to set it.
      return raise_error(error, ErrorContext::Http2);
  }
  PyErr_SetString(type, message);
  return nullptr;
}

}  // namespace wirl::py
