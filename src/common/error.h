// The program-wide set of internal errors. Every fallible engine operation
// returns a value of this set (or a Result<T> carrying one); only the Python
// binding turns an error into an exception, through one table per protocol
// (src/module/errors.cc) that names each error, so the numeric values carry
// no meaning and only need to be distinct.
#pragma once

#include <cstdint>

namespace wirl {

enum class Error : uint16_t {
  None = 0,
  // HTTP/1.1 receive side.
  InvalidLine = 1,
  InvalidHeader = 2,
  InvalidFraming = 3,
  InvalidChunk = 4,
  MessageTooLong = 5,
  ProtocolError = 6,
  UnrequestedUpgrade = 7,  // a 101 answering a request that did not ask to upgrade
  OutOfMemory = 63,
  // Shared codec errors (varints, buffers, lengths).
  Truncated = 64,
  TooLarge = 65,
  EncodingError = 66,
  // HTTP/2 and HPACK.
  StreamStateError = 130,
  StreamLimitError = 131,
  ProtocolViolation = 132,
  InvalidEncoding = 133,
  FrameSizeError = 134,
  CompressionError = 135,
  FlowControlError = 136,
  EnhanceYourCalm = 137,
  EventQueueFull = 138,
  ConflictingAuthority = 139,     // host and :authority disagree on send
  // HTTP/2 cleartext upgrade (HTTP2-Settings) and send-side misuse.
  InvalidBase64 = 170,
  SettingsHeaderTooLarge = 171,
  InvalidSettingsPayload = 172,
  InvalidUpgradeRequest = 173,
  AlreadyStarted = 174,
  MessageAlreadyEnded = 175,      // body or end sent after the stream's message ended
  HeadAlreadySent = 176,          // a second final head on an HTTP/2 stream
  InvalidRequestTarget = 177,     // empty or non-token method, or empty target, on an HTTP/2 send
  PeerStreamLimit = 178,          // the peer's SETTINGS_MAX_CONCURRENT_STREAMS is reached
  InvalidTrailer = 179,           // a pseudo-header or a field that may not be a trailer
  // HTTP/3, QPACK and QUIC.
  H3Error = 140,
  FrameEncodingError = 141,
  FinalSizeError = 142,
  StreamBufferExceeded = 143,
  AmplificationLimited = 144,
  UnknownVersion = 145,
  Dropped = 146,
  Malformed = 147,  // a QUIC packet header that does not parse
  AeadLimitReached = 148,  // RFC 9001 §6.6: the connection closed with AEAD_LIMIT_REACHED
  // QUIC transport errors a peer causes, each closing with its own code
  // (RFC 9000 §20.1): see transport_error_for in src/quic/connection.cc.
  UnknownFrameType = 230,         // a frame type this QUIC version does not define (FRAME_ENCODING_ERROR)
  TransportParameterError = 231,  // an invalid or forbidden transport parameter set (TRANSPORT_PARAMETER_ERROR)
  ConnectionIdLimitError = 232,   // more connection IDs than our active_connection_id_limit
  ReservedBitsSet = 233,          // reserved header bits set in a packet that decrypted (PROTOCOL_VIOLATION)
  // TLS and cryptography.
  DecryptError = 150,
  UnsupportedCertificate = 151,
  SignatureVerificationFailed = 152,
  IdentityElement = 153,
  NotSquare = 154,
  BadPskBinder = 155,
  // The TLS handshake refused the peer and closed with CRYPTO_ERROR plus the
  // alert that names why (RFC 9001 §4.8); the handshake keeps the reason.
  CryptoError = 159,
  // HTTP/1.1 send side (LocalProtocolError).
  InvalidField = 156,
  LocalProtocol = 157,
  NotImplemented = 158,
  MessageNotEnded = 187,
  NoBodyAllowed = 188,
  BodyTooLong = 189,
  BodyTooShort = 190,
  TrailersNotAllowed = 191,
  NoMessageInProgress = 192,
  MessageIncomplete = 193,  // start_next_cycle() before the current message is complete
  BareLf = 194,
  TooManyInFlight = 195,    // a client has too many requests awaiting responses
};

// A value or an error, never both. Kept trivially small so that it is returned
// in registers on the hot paths.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(value), error_(Error::None) {}  // NOLINT: implicit by design
  Result(Error error) : value_(), error_(error) {}         // NOLINT
  bool ok() const { return error_ == Error::None; }
  Error error() const { return error_; }
  const T& value() const { return value_; }
  T& value() { return value_; }

 private:
  T value_;
  Error error_;
};

}  // namespace wirl
