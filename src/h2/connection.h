// The HTTP/2 connection engine (RFC 9113): receive buffering, the event pump
// with its small event queue, connection-level reactions (SETTINGS, PING,
// GOAWAY, WINDOW_UPDATE, RST_STREAM), the abuse limits, the sticky failure
// with its single GOAWAY, the stream table with flow control and parked
// sends, and the cleartext upgrade seeding. No Python here; the binding maps
// the errors below to exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/slice.h"
#include "h2/parked_body.h"
#include "h2/settings.h"

namespace wirl::h2 {

// Limits fixed at construction; every counter a peer can grow is bounded here.
struct H2Limits {
  static constexpr size_t kMaxBufferedInput = 8388608;
  static constexpr size_t kMaxHeaderBlock = 65536;
  // Peer-initiated streams over the connection's life: enough for a busy
  // client to keep one connection for hours. Reaching it is not a fault: the
  // connection sends GOAWAY(NO_ERROR), finishes what is in flight and
  // refuses newer streams, and the peer goes on over a new connection.
  static constexpr uint64_t kMaxPeerStreams = 262144;
  // The flood budget: streams that cost us work and gave nothing back (reset
  // by the peer before we answered, stream errors, refusals) less streams
  // that completed normally since. Passing it fails the connection.
  static constexpr uint64_t kMaxUnproductiveStreams = 256;
  // Acknowledgements and resets the engine wrote on its own (PING ACK,
  // SETTINGS ACK, RST_STREAM) that the caller has not drained yet. A caller
  // that pulls events but never drains would otherwise let a peer grow the
  // output without limit.
  static constexpr size_t kMaxUndrainedControlFrames = 10000;
  static constexpr uint32_t kMaxConcurrentStreams = 128;
  static constexpr uint32_t kMaxHeaderListSize = 65536;
  static constexpr uint32_t kHeaderTableSize = 4096;
  static constexpr uint32_t kMaxFrameSize = 16384;
  static constexpr uint32_t kMaxContinuationFrames = 16;
  static constexpr size_t kEventQueueCapacity = 4;
  static constexpr uint32_t kWindowUpdateThreshold = 32767;
};

enum class H2EventKind : uint8_t {
  NeedData, Request, Response, Data, EndOfMessage, RstStream, GoAway, Settings, Ping, WindowUpdate,
};

// One delivered event. Every slice and array points into storage owned by the
// connection and stays valid until the next call into the connection.
struct H2Event {
  H2EventKind kind = H2EventKind::NeedData;
  uint32_t stream_id = 0;           // Request, Response, Data, EndOfMessage, RstStream, WindowUpdate (0: connection)
  Slice method, target, path, query;  // Request (target is the whole :path; query empty when absent)
  Slice scheme;                     // Request: the :scheme received
  bool end_stream = false;          // Request
  int status = 0;                   // Response
  const Field* fields = nullptr;    // Request/Response headers, EndOfMessage trailers
  size_t field_count = 0;
  Slice data;                       // Data payload, GoAway debug data, Ping's 8 bytes
  uint32_t error_code = 0;          // RstStream, GoAway
  // RstStream: the engine found the stream error (or refused the stream)
  // and has written RST_STREAM itself; false when the peer reset the stream.
  bool reset_sent = false;
  uint32_t last_stream_id = 0;      // GoAway
  bool ack = false;                 // Ping
  uint32_t increment = 0;           // WindowUpdate
  const SettingsEntry* settings = nullptr;  // Settings: every entry in frame order
  size_t settings_count = 0;
};

// Choices made at construction.
struct H2Options {
  // Receive credit for a stream goes back to the peer only as the caller
  // hands DATA bytes back with consume_data(), so a stream whose consumer is
  // slow stops its sender without stalling the other streams (the connection
  // window is still replenished as Data events are taken). A peer that sends
  // past the windows we advertised fails the connection with
  // FLOW_CONTROL_ERROR. Off: credit goes back as each Data event is taken.
  bool manual_flow_control = false;
};

class H2ConnectionState;  // the implementation record

class H2Connection {
 public:
  explicit H2Connection(bool is_client, H2Options options = {});
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Whether construction succeeded (false only on allocation failure).
  bool valid() const { return state_ != nullptr; }

  // --- Input and events ---

  // Takes received bytes; never parses. With `may_hold`, the connection may
  // parse them where they are instead of copying them, as long as
  // holds_input() says so: the caller keeps them unchanged and alive until
  // then (the next receive copies what is left unparsed). After a failure
  // returns the stored failure. More than 8 MiB unparsed fails the
  // connection with MessageTooLong (GOAWAY ENHANCE_YOUR_CALM written at once).
  [[nodiscard]] Error receive(std::span<const uint8_t> data, bool may_hold = false);
  void receive_eof();
  // Whether bytes given to receive() with may_hold are still being parsed in
  // place. Checked after each call; once false they are no longer needed
  // (events already returned have been used up by then). False once the
  // connection has failed.
  bool holds_input() const;

  // The event pump. Returns None with `event` filled (NeedData when nothing is
  // due), or an error:
  //   peer faults, sticky (repeated by every later call; one GOAWAY written):
  //     ProtocolError, FrameSizeError, CompressionError, FlowControlError,
  //     EnhanceYourCalm, MessageTooLong;
  //   write faults during delivery (also sticky, GOAWAY ENHANCE_YOUR_CALM):
  //     OutOfMemory, LocalProtocol.
  [[nodiscard]] Error next_event(H2Event& event);
  bool failed() const;

  // Writes the client preface (client) and the local SETTINGS if not yet
  // written; idempotent. OutOfMemory.
  [[nodiscard]] Error initiate_connection();
  // Writes GOAWAY (after the preface and SETTINGS if needed); changes no
  // state. `last_stream_id` absent: the highest peer stream processed.
  [[nodiscard]] Error close(uint32_t error_code, std::optional<uint32_t> last_stream_id);

  // --- Output ---

  // Bytes written and not yet drained.
  size_t output_size() const;
  // Copies the pending output (output_size() bytes) to `dest` and empties
  // it; from then on released_owners() lists the body owners no longer used.
  void drain_output(uint8_t* dest);
  // Body owners (see queue_data) the connection no longer uses, to be
  // released by the caller; forget_released_owners() empties the list.
  std::span<const BodyOwner> released_owners() const;
  void forget_released_owners();
  // Before destruction: moves every owner still held to released_owners().
  void release_all_owners();

  // --- Streams ---

  // Client only: opens a request stream and writes its head (pseudo-headers
  // :method, :scheme ("https" unless a :scheme field chooses), :authority
  // from host/:authority fields, :path). Errors: ConflictingAuthority,
  // InvalidRequestTarget (empty or non-token method, empty target),
  // PeerStreamLimit (as many streams open as the peer's
  // SETTINGS_MAX_CONCURRENT_STREAMS allows), LocalProtocol (not a client,
  // ids exhausted, forbidden connection-specific field), InvalidField (also a
  // malformed or repeated :scheme), OutOfMemory.
  [[nodiscard]] Result<uint32_t> open_request(Slice method, Slice target, const Field* headers, size_t count);
  // A response or informational head on a live stream the peer opened.
  // Errors: LocalProtocol (status outside 100..599, forbidden field, a
  // client connection, a stream that is not live: never opened by the peer,
  // or ended and forgotten),
  // InvalidField, HeadAlreadySent (a final head
  // already went out on this live stream, or its message has ended),
  // OutOfMemory.
  [[nodiscard]] Error send_head(uint32_t stream_id, int status, const Field* headers, size_t count, bool end_stream);
  // Parks `data` (and the end of the message when `end_stream`) and flushes
  // what the windows allow. With a non-zero `owner` the bytes may be framed
  // and parked by reference instead of copied: the caller keeps them alive
  // and unchanged until the connection lists `owner` in released_owners()
  // (once, after a later drain). `owner_taken` says whether it took the
  // owner; it does on every path except an allocation failure before
  // anything was done. Errors: LocalProtocol (a stream that cannot be live),
  // NoBodyAllowed (no final head was sent on the stream yet),
  // MessageAlreadyEnded (the message on this stream was already ended),
  // OutOfMemory.
  [[nodiscard]] Error queue_data(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream,
                                 BodyOwner owner = 0, bool* owner_taken = nullptr);
  // Ends the message with trailers: a HEADERS frame with END_STREAM once the
  // parked body has gone out (RFC 9113 §8.1). No trailers: as queue_data
  // with end_stream. Errors: those of queue_data, and InvalidTrailer (a
  // pseudo-header or a field that may not be a trailer), InvalidField,
  // LocalProtocol (a connection-specific field).
  [[nodiscard]] Error end_message(uint32_t stream_id, const Field* trailers, size_t count);
  // Manual flow control: hands back `length` DATA bytes of the stream the
  // caller has consumed (at most what was delivered and not yet handed
  // back); their credit goes to the peer, batched. No effect without manual
  // flow control or for a stream that is not live. OutOfMemory.
  [[nodiscard]] Error consume_data(uint32_t stream_id, uint64_t length);
  // Writes RST_STREAM whether or not the stream is live; forgets the stream.
  [[nodiscard]] Error reset_stream(uint32_t stream_id, uint32_t error_code);

  std::optional<int64_t> stream_send_window(uint32_t stream_id) const;  // absent: not live
  std::optional<uint64_t> stream_pending_bytes(uint32_t stream_id) const;
  int64_t send_window() const;  // the connection-level send window (may be negative)
  bool has_pending_send() const;

  // --- Cleartext upgrade (RFC 9113 §3.2 of RFC 7540 heritage) ---

  // Seeds stream 1 from an already parsed HTTP/1.1 request on a fresh server
  // connection, applying the decoded HTTP2-Settings payload first, and queues
  // its Request event. Errors: AlreadyStarted, ConflictingAuthority,
  // InvalidSettingsPayload, InvalidUpgradeRequest, OutOfMemory. Writes nothing.
  [[nodiscard]] Error initiate_upgrade(Slice method, Slice target, const Field* headers, size_t count,
                                       std::span<const uint8_t> settings_payload);

 private:
  std::unique_ptr<H2ConnectionState> state_;
};

// Decodes an HTTP2-Settings header value (base64url without padding, RFC 4648
// §5) into `out`. Errors: InvalidBase64 (length mod 4 == 1, a byte outside the
// alphabet, non-zero trailing bits), SettingsHeaderTooLarge (decoded length
// above 256 bytes; checked after the length rule), OutOfMemory.
[[nodiscard]] Error decode_http2_settings(Slice value, ByteBuffer& out);

}  // namespace wirl::h2
