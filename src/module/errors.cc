// Exception classes and the tables that turn internal errors into Python
// exceptions. Each protocol has one table of (error, exception class,
// message) rows, which may fall back to another table (HTTP/3 to its QUIC
// transport's, say) and ends at the rows every protocol shares. Adding a
// protocol is adding its rows and one entry in kTables.
#include "module/errors.h"

#include <iterator>
#include <span>
#include <utility>

namespace wirl::py {

PyObject* ProtocolErrorType;
PyObject* RemoteProtocolErrorType;
PyObject* LocalProtocolErrorType;

namespace {

struct ErrorRow {
  Error error;
  PyObject* const* exception;  // the class, read when raised (created at import)
  const char* message;         // null: MemoryError, which takes no message
};

constexpr PyObject* const* kRemote = &RemoteProtocolErrorType;
constexpr PyObject* const* kLocal = &LocalProtocolErrorType;

constexpr ErrorRow kSharedRows[] = {
    {Error::OutOfMemory, &PyExc_MemoryError, nullptr},
};

constexpr ErrorRow kHttp1Rows[] = {
    // The peer broke the protocol (latched by the engine).
    {Error::InvalidLine, kRemote, "malformed request/status line"},
    {Error::InvalidHeader, kRemote, "malformed header field"},
    {Error::InvalidFraming, kRemote, "ambiguous or conflicting message framing"},
    {Error::InvalidChunk, kRemote, "malformed chunked encoding"},
    {Error::MessageTooLong, kRemote, "message exceeded configured size limit"},
    {Error::ProtocolError, kRemote, "unexpected end of data"},
    {Error::UnrequestedUpgrade, kRemote, "101 Switching Protocols answers a request that did not ask to upgrade"},
    // The caller asked for something the protocol forbids; nothing was written.
    {Error::InvalidField, kLocal,
     "invalid field: a header/method/target/version/reason was malformed or contained CR/LF/control bytes"},
    {Error::MessageNotEnded, kLocal, "a message is already in progress: end it before sending another head"},
    {Error::NoBodyAllowed, kLocal, "cannot send body data now: send a head first, or this message takes no body"},
    {Error::BodyTooLong, kLocal, "sent more body than the declared Content-Length"},
    {Error::BodyTooShort, kLocal, "the message ended before the declared Content-Length was reached"},
    {Error::TrailersNotAllowed, kLocal, "trailers can only follow a chunked body"},
    {Error::NoMessageInProgress, kLocal, "no message is in progress to end"},
    {Error::MessageIncomplete, kLocal, "cannot start the next cycle before the current message is complete"},
    {Error::TooManyInFlight, kLocal, "too many requests are waiting for their responses: read one before sending more"},
};

constexpr ErrorRow kHttp2Rows[] = {
    // Connection failures caused by the peer (the engine has written GOAWAY).
    {Error::ProtocolError, kRemote, "HTTP/2 protocol error"},
    {Error::ProtocolViolation, kRemote, "HTTP/2 protocol error"},
    {Error::FrameSizeError, kRemote, "HTTP/2 frame size error"},
    {Error::CompressionError, kRemote, "HPACK compression error"},
    {Error::FlowControlError, kRemote, "HTTP/2 flow-control error"},
    {Error::EnhanceYourCalm, kRemote, "HTTP/2 flood detected (enhance your calm)"},
    {Error::MessageTooLong, kRemote, "message exceeded configured size limit"},
    // Sends the protocol forbids.
    {Error::InvalidField, kLocal, "invalid field: a header name/value contained CR/LF/NUL or an uppercase byte"},
    {Error::LocalProtocol, kLocal, "invalid HTTP/2 send: a pseudo-header order, status, or stream id was rejected"},
    {Error::ConflictingAuthority, kLocal, "conflicting host and :authority headers"},
    {Error::MessageAlreadyEnded, kLocal, "cannot send on this stream: its message has already ended"},
    {Error::HeadAlreadySent, kLocal, "a final head was already sent on this stream"},
    {Error::InvalidRequestTarget, kLocal,
     "invalid request: the method must be a non-empty token and the target must not be empty"},
    {Error::PeerStreamLimit, kLocal,
     "the peer's SETTINGS_MAX_CONCURRENT_STREAMS limit is reached: wait for a stream to end"},
    {Error::InvalidTrailer, kLocal,
     "invalid trailer: pseudo-headers and framing, routing or content fields "
     "(content-length, host, te, ...) cannot be sent as trailers"},
    {Error::NoBodyAllowed, kLocal, "cannot send body data now: send a head first, or this message takes no body"},
    {Error::InvalidSettingsPayload, kLocal, "the HTTP2-Settings header is not a valid SETTINGS payload"},
    {Error::InvalidUpgradeRequest, kLocal,
     "the upgrade request is not a valid HTTP/2 request (forbidden header or bad pseudo-header)"},
    // Bad arguments and misuse of initiate_upgrade_connection.
    {Error::InvalidBase64, &PyExc_ValueError, "settings_header is not valid base64url"},
    {Error::SettingsHeaderTooLarge, &PyExc_ValueError, "settings_header is too large"},
    {Error::AlreadyStarted, &PyExc_RuntimeError,
     "the connection has already started; initiate the upgrade before feeding any bytes"},
};

constexpr ErrorRow kHttp3Rows[] = {
    // The peer broke QUIC; the connection has queued its CONNECTION_CLOSE
    // (RFC 9000 §20.1) where one applies.
    {Error::FlowControlError, kRemote, "QUIC flow-control error"},
    {Error::StreamLimitError, kRemote, "QUIC stream limit exceeded"},
    {Error::StreamStateError, kRemote, "QUIC stream-state error"},
    {Error::FinalSizeError, kRemote, "QUIC final size error"},
    {Error::ProtocolViolation, kRemote, "QUIC protocol violation"},
    {Error::ReservedBitsSet, kRemote, "QUIC protocol violation: the peer set the reserved bits of a packet header"},
    {Error::StreamBufferExceeded, kRemote, "QUIC stream buffer exceeded"},
    {Error::Dropped, kRemote, "QUIC packet dropped"},
    {Error::AmplificationLimited, kRemote, "QUIC anti-amplification limit"},
    {Error::CryptoError, kRemote, "TLS handshake failed"},
    // Too many forged packets, or a key that could not be updated in time
    // because the peer never acknowledged the last update.
    {Error::AeadLimitReached, kRemote, "QUIC AEAD limit reached"},
    // Frames that do not decode (RFC 9000 §12.4: FRAME_ENCODING_ERROR).
    {Error::UnknownFrameType, kRemote, "QUIC frame encoding error: the peer sent an unknown frame type"},
    {Error::Truncated, kRemote,
     "QUIC frame encoding error: the peer sent a frame that does not decode (a field cut short or out of range)"},
    {Error::FrameEncodingError, kRemote,
     "QUIC frame encoding error: the peer sent a frame that does not decode (a field cut short or out of range)"},
    {Error::TransportParameterError, kRemote,
     "QUIC transport parameter error: the peer's transport parameters are malformed, out of range, "
     "or hold one its role may not send"},
    {Error::ConnectionIdLimitError, kRemote,
     "QUIC connection ID limit error: the peer issued more connection IDs than our active_connection_id_limit, "
     "or left too many of our retirements unacknowledged"},
    // The HTTP/3 layer closed the connection, or refused a send that breaks
    // HTTP/3 (the stream's state, its declared length, a field).
    {Error::H3Error, kRemote, "HTTP/3 protocol error"},
    {Error::EventQueueFull, kLocal, "drain pending HTTP/3 events before receiving more data"},
    // Requests the connection cannot honour yet.
    {Error::LocalProtocol, kLocal, "cannot request a key update before 1-RTT keys are available"},
};

constexpr bool has_duplicates(std::span<const ErrorRow> rows) {
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = i + 1; j < rows.size(); ++j)
      if (rows[i].error == rows[j].error) return true;
  return false;
}
static_assert(!has_duplicates(kSharedRows) && !has_duplicates(kHttp1Rows) && !has_duplicates(kHttp2Rows) &&
                  !has_duplicates(kHttp3Rows),
              "an internal error appears twice in one table");

// A table's rows, then the table consulted when they have none for an error.
struct ErrorTable {
  std::span<const ErrorRow> rows;
  const ErrorTable* fallback;
};

constexpr ErrorTable kSharedTable{kSharedRows, nullptr};

// Indexed by ErrorContext.
constexpr ErrorTable kTables[] = {
    {kHttp1Rows, &kSharedTable},
    {kHttp2Rows, &kSharedTable},
    {kHttp3Rows, &kSharedTable},
};
static_assert(std::size(kTables) == kErrorContextCount, "one table per ErrorContext");

const ErrorRow* find_row(Error error, ErrorContext context) {
  for (const ErrorTable* table = &kTables[static_cast<size_t>(context)]; table != nullptr; table = table->fallback)
    for (const ErrorRow& row : table->rows)
      if (row.error == error) return &row;
  return nullptr;
}

}  // namespace

bool init_exceptions(PyObject* module) {
  ProtocolErrorType = PyErr_NewExceptionWithDoc(
      "wirl.ProtocolError",
      "An HTTP protocol rule was broken: the base of RemoteProtocolError and\n"
      "LocalProtocolError.",
      PyExc_Exception, nullptr);
  if (ProtocolErrorType == nullptr) return false;
  RemoteProtocolErrorType = PyErr_NewExceptionWithDoc(
      "wirl.RemoteProtocolError",
      "The peer broke the protocol. The connection has failed: HTTP/1.1 and\n"
      "HTTP/2 raise the same error again on every later receive, HTTP/2 has\n"
      "queued a GOAWAY and HTTP/3 a CONNECTION_CLOSE to send; drain\n"
      "data_to_send(), then close the transport.",
      ProtocolErrorType, nullptr);
  if (RemoteProtocolErrorType == nullptr) return false;
  LocalProtocolErrorType = PyErr_NewExceptionWithDoc(
      "wirl.LocalProtocolError",
      "The call asked for something the protocol forbids at this point (a\n"
      "second response head, more body than Content-Length declared, a field\n"
      "HTTP/2 refuses...). Nothing was sent and the connection is as it was\n"
      "before the call.",
      ProtocolErrorType, nullptr);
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
  const ErrorRow* row = find_row(error, context);
  return row != nullptr ? row->message : nullptr;
}

PyObject* raise_error(Error error, ErrorContext context) {
  const ErrorRow* row = find_row(error, context);
  if (row == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "internal error %u", static_cast<unsigned>(error));
  } else if (row->message == nullptr) {
    PyErr_NoMemory();
  } else {
    PyErr_SetString(*row->exception, row->message);
  }
  return nullptr;
}

}  // namespace wirl::py
