// The HTTP/3 layer of one connection (RFC 9114): it reads the QUIC streams
// the peer sent data on, turns them into events, and frames what the
// application sends. One object per connection, on top of the QUIC
// connection it borrows.
//
// Where each concern lives:
//   layer.cc            streams dispatch, events, connection errors, the
//                       locally opened unidirectional streams
//   uni_streams.cc      the peer's unidirectional streams: types, QPACK
//                       instruction streams, push and unknown streams
//   control_stream.cc   both control streams: SETTINGS, GOAWAY, MAX_PUSH_ID
//   request_receive.cc  request and response streams, receive side
//   request_send.cc     request and response streams, send side
//
// Errors. A connection error closes the QUIC connection with an application
// CONNECTION_CLOSE (code and reason phrase kept in failure()) and returns
// Error::H3Error; the layer then refuses everything the same way. A stream
// error resets the stream in both directions and is not reported: the
// peer learns it from the reset. Send-side refusals return an error and
// change nothing.
//
// Bounds. Events wait in a queue the receive path stops feeding at
// kMaxQueuedEvents (the caller drains it); every frame the layer must hold
// whole before acting on it has a size limit; DATA payloads stream through
// as they arrive; per-stream records exist only for streams QUIC holds open
// (its stream limits bound them) or whose delivered DATA the application
// has not yet consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/field_rules.h"
#include "common/pod_array.h"
#include "common/received_fields.h"
#include "common/slice.h"
#include "h3/events.h"
#include "h3/frame.h"
#include "h3/qpack/decoder.h"
#include "h3/qpack/encoder.h"
#include "h3/qpack/field_list.h"
#include "quic/connection.h"
#include "quic/role.h"

namespace wirl::h3 {

// HTTP/3 error codes (RFC 9114 §8.1).
inline constexpr uint64_t kH3NoError = 0x100;
inline constexpr uint64_t kH3StreamCreationError = 0x103;
inline constexpr uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr uint64_t kH3FrameUnexpected = 0x105;
inline constexpr uint64_t kH3FrameError = 0x106;
inline constexpr uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr uint64_t kH3IdError = 0x108;
inline constexpr uint64_t kH3SettingsError = 0x109;
inline constexpr uint64_t kH3MissingSettings = 0x10a;
inline constexpr uint64_t kH3RequestRejected = 0x10b;
inline constexpr uint64_t kH3RequestCancelled = 0x10c;
inline constexpr uint64_t kH3RequestIncomplete = 0x10d;
inline constexpr uint64_t kH3MessageError = 0x10e;

// Events queued at once, at most; receiving stops until the caller drains.
inline constexpr size_t kMaxQueuedEvents = 1024;
// Frames held whole before they are acted on: control frames (SETTINGS,
// GOAWAY, MAX_PUSH_ID, CANCEL_PUSH, and the push id of a PUSH_PROMISE), and
// HEADERS, whose field section we advertise a limit for.
inline constexpr uint64_t kMaxControlFramePayload = 16384;
inline constexpr uint64_t kMaxHeadersFramePayload = kMaxFieldSectionSize;
// Bytes of our QPACK decoder stream written and not yet acknowledged. Each
// request the peer sends may owe it a Section Acknowledgment or a Stream
// Cancellation (RFC 9204 §4.4); a peer that keeps sending requests while it
// does not let that stream drain (no credit, no acknowledgements) makes
// them pile up, and past this the connection closes with H3_EXCESSIVE_LOAD
// (RFC 9114 §10.5).
inline constexpr size_t kMaxDecoderStreamBacklog = 16384;
// The flood budget of a server (RFC 9114 §10.5): requests that cost us work
// and gave nothing back (cancelled by the client before we answered them,
// or ended by a stream error of the client's), less the requests completed
// normally since. A loop of requests opened only to be cancelled (the
// rapid-reset shape) gets its stream credit back as soon as each stream is
// cancelled, whatever the application is still doing for it; past this the
// connection closes with H3_EXCESSIVE_LOAD.
inline constexpr uint64_t kMaxUnproductiveRequests = 256;
// SETTINGS pairs accepted in one frame.
inline constexpr size_t kMaxSettingsPairs = 128;
// The local SETTINGS (RFC 9114 §7.2.4.1, RFC 9204 §5).
inline constexpr uint64_t kLocalMaxFieldSectionSize = kMaxFieldSectionSize;

struct PeerSettings {
  uint64_t qpack_max_table_capacity = 0;
  uint64_t max_field_section_size = UINT64_MAX;
  uint64_t qpack_blocked_streams = 0;
};

// The connection error the layer closed with.
struct H3Failure {
  uint64_t code = 0;
  std::string_view reason;
  bool failed() const { return code != 0; }
};

class H3Layer {
 public:
  H3Layer(quic::QuicConnection& quic, quic::Role role);
  H3Layer(const H3Layer&) = delete;
  H3Layer& operator=(const H3Layer&) = delete;

  // --- Receive: called after QUIC processed a datagram (or fired timers).
  // Reads every stream QUIC reported touched: the peer's unidirectional
  // streams first, then request streams. H3Error after a connection error;
  // OutOfMemory.
  [[nodiscard]] Error process_streams();

  // --- Events.
  size_t pending_events() const { return events_.pending(); }
  size_t stored_event_bytes() const { return events_.stored_bytes(); }
  // Streams whose reading stopped because the event queue was full: their
  // bytes stay in QUIC (holding their credit) until resume_paused() reads
  // on, which the caller does once it has drained the queue.
  bool has_paused_streams() const { return !paused_.empty(); }
  [[nodiscard]] Error resume_paused();
  // True with the next event, false when none is pending; OutOfMemory.
  Result<bool> next_event(H3Event& event) { return events_.next(event); }

  // --- Control stream.
  // Opens the local control stream with SETTINGS once. H3Error, OutOfMemory.
  [[nodiscard]] Error ensure_settings_sent();
  // Sends GOAWAY carrying `id` (RFC 9114 §5.2). H3Error for an id the role
  // may not send or one above an earlier GOAWAY's.
  [[nodiscard]] Error shutdown(uint64_t id);
  std::optional<uint64_t> goaway_received() const { return goaway_received_; }
  // Null until the peer's SETTINGS arrived.
  const PeerSettings* peer_settings() const { return settings_received_ ? &peer_settings_ : nullptr; }

  // --- Requests and responses.
  // Client: opens a request stream and sends its head. Errors:
  // ConflictingAuthority; LocalProtocol (not a client, ids exhausted, after
  // a GOAWAY that excludes the stream, a bad method or authority, an invalid
  // field, a section above the peer's limit); StreamLimitError (the peer's
  // stream limit, or its transport parameters not known yet); H3Error after
  // a connection error; OutOfMemory.
  Result<uint64_t> send_request(Slice method, Slice target, const Field* headers, size_t count);
  // Server: the final response head. H3Error for every refusal.
  [[nodiscard]] Error send_response(uint64_t stream_id, int status, const Field* headers, size_t count,
                                    bool end_stream);
  // Server: an interim (1xx) head. H3Error.
  [[nodiscard]] Error send_informational(uint64_t stream_id, int status, const Field* headers, size_t count);
  // Either role: body bytes as one DATA frame. H3Error.
  [[nodiscard]] Error send_data(uint64_t stream_id, std::span<const uint8_t> data);
  // Either role: ends the message, with trailers when `count` > 0. H3Error.
  [[nodiscard]] Error end_message(uint64_t stream_id, const Field* trailers, size_t count);
  // Either role: abandons the stream in both directions with `code`.
  // H3Error for an id that is not a request stream.
  [[nodiscard]] Error reset(uint64_t stream_id, uint64_t code);
  // Gives back the flow-control credit of `length` DATA bytes delivered on
  // the stream. LocalProtocol when the stream is unknown or fewer bytes are
  // unconsumed.
  [[nodiscard]] Error consume_data(uint64_t stream_id, uint64_t length);

  // The stream's remaining send credit, or nullopt if it is not live.
  std::optional<uint64_t> send_credit(uint64_t stream_id);
  // Bytes queued on the stream and not yet sent, or nullopt.
  std::optional<uint64_t> pending_bytes(uint64_t stream_id);

  const H3Failure& failure() const { return failure_; }
  size_t request_stream_count() const { return requests_.size(); }
  const QpackDecoder& qpack_decoder() const { return decoder_; }

 private:
  enum class ReceiveState : uint8_t { AwaitingHead, HeadReceived, TrailersReceived, Done, Reset };
  enum class SendState : uint8_t { None, HeadSent, Ended, Reset };

  // One request stream (a client-initiated bidirectional stream), both
  // directions.
  struct RequestStream {
    uint64_t id;
    // Receive side.
    ReceiveState state;
    bool has_content_length;
    bool ended_with_head;
    bool blocked;            // waiting for QPACK inserts
    bool bodyless_receive;   // the message we receive carries no body
    bool head_ends_stream;   // the blocked HEADERS frame ended the stream
    bool reset_reported;     // a RstStream event was queued (the peer reset or stopped the stream)
    bool unproductive;       // counted against the flood budget
    uint64_t content_length;
    uint64_t body_received;
    uint64_t unconsumed;     // delivered DATA bytes not yet consumed
    uint64_t data_remaining;  // payload bytes left of the DATA frame being read
    uint64_t skip_remaining;  // payload bytes left of an unknown frame being skipped
    // Send side.
    SendState send_state;
    bool bodyless_send;      // the message we send carries no body
    bool has_send_length;
    uint64_t send_length;
    uint64_t bytes_sent;

    // The end of the peer's message was delivered: an EndOfMessage event
    // was queued, or the head's Request event said the stream ended.
    bool end_delivered() const {
      return state == ReceiveState::TrailersReceived || state == ReceiveState::Done ||
             (state == ReceiveState::HeadReceived && ended_with_head);
    }
  };

  // One peer unidirectional stream.
  struct UniStream {
    uint64_t id;
    bool type_known;
    uint64_t type;
    uint64_t skip_remaining;  // control stream: bytes left of an unknown frame
  };

  // --- layer.cc
  Error fail(uint64_t code, std::string_view reason);
  Error fail_from_qpack(const QpackFailure& failure);
  RequestStream* find_request(uint64_t id);
  Result<RequestStream*> add_request(uint64_t id);
  void forget_request_if_done(uint64_t id);
  // The three local unidirectional streams, opened together at fixed ids.
  Error open_local_streams();
  Error write_local(uint64_t stream_id, bool& opened, uint8_t type, std::span<const uint8_t> bytes);
  Error flush_decoder_stream();
  bool is_peer_uni(uint64_t id) const;
  // Whether `id` is one of our control and QPACK streams and the peer asked
  // us to stop sending on it.
  bool local_critical_stream_stopped(uint64_t id);
  // A stream's bytes after the point the layer has read to.
  std::span<const uint8_t> readable(uint64_t id) { return quic_.streams().readable(id); }
  // Whether every byte of the stream has arrived (FIN and no gap), or it was
  // reset, or QUIC already retired it.
  bool all_received(uint64_t id);

  // --- uni_streams.cc
  Error process_uni_stream(uint64_t id);
  Error process_qpack_encoder_stream(uint64_t id, bool ended);
  Error process_qpack_decoder_stream(uint64_t id, bool ended);
  Error resume_unblocked_sections();

  // --- control_stream.cc
  Error process_control_stream(UniStream& stream, bool ended);
  Error on_control_frame(uint64_t type, std::span<const uint8_t> payload);
  Error on_settings(std::span<const uint8_t> payload);

  // --- request_receive.cc
  Error process_request_stream(uint64_t id);
  Error read_request_frames(RequestStream& stream);
  // False when the event queue is full; the stream is then remembered to be
  // read on later.
  Result<bool> room_for_events(uint64_t id);
  Error on_headers(RequestStream& stream, std::span<const uint8_t> payload, bool ends_stream);
  Error on_field_section(RequestStream& stream, const QpackFieldList& fields, bool ends_stream);
  Error finish_received_message(RequestStream& stream);
  Error on_peer_reset(RequestStream& stream, uint64_t code);
  // Server: the request ends without having been answered, at the client's
  // doing; H3Error once the flood budget is spent.
  Error count_unproductive(RequestStream& stream);
  Error stream_error(RequestStream& stream, uint64_t code);
  void discard_unread(uint64_t id);

  // --- request_send.cc
  Error encode_and_write(uint64_t stream_id, std::span<const Field> fields, bool fin);
  // Our head or trailer fields: the HTTP/3 field rule. False when one breaks it.
  Result<bool> fields_sendable(const Field* fields, size_t count);
  // `pseudo` then `fields` into send_fields_.
  Error gather(std::span<const Field> pseudo, const Field* fields, size_t count);
  // The record of a stream whose head has been sent and whose message has
  // not ended yet, or null.
  RequestStream* sendable(uint64_t stream_id);

  quic::QuicConnection& quic_;
  quic::Role role_;
  H3EventQueue events_;
  H3Failure failure_;

  // Records sorted by id.
  PodArray<RequestStream> requests_;
  PodArray<UniStream> uni_streams_;
  PodArray<uint64_t> paused_;  // request streams waiting for room in the event queue
  uint64_t next_request_id_ = 0;

  QpackDecoder decoder_;
  QpackEncoder encoder_;
  QpackFieldList fields_;  // reused for every section decoded
  PodArray<Field> event_fields_;  // validated fields of the section being reported
  PodArray<Field> send_fields_;   // the section being sent
  PodArray<Field> caller_fields_;  // the caller's fields without host and :authority
  PodArray<FieldRef> field_refs_;
  ByteBuffer section_;          // encoded field section being sent
  ByteBuffer encoder_stream_;   // encoder instructions being sent
  ByteBuffer frame_;            // a frame being built

  // Local unidirectional streams.
  bool local_streams_open_ = false;
  bool settings_wanted_ = false;  // asked for before the streams could open
  bool settings_sent_ = false;
  bool decoder_stream_opened_ = false;
  bool encoder_stream_opened_ = false;
  uint64_t control_stream_id_ = 0;
  uint64_t decoder_stream_id_ = 0;
  uint64_t encoder_stream_id_ = 0;

  // The peer's critical streams.
  std::optional<uint64_t> peer_control_stream_;
  std::optional<uint64_t> peer_encoder_stream_;
  std::optional<uint64_t> peer_decoder_stream_;

  // Control state.
  bool settings_received_ = false;
  PeerSettings peer_settings_;
  std::optional<uint64_t> goaway_sent_;
  std::optional<uint64_t> goaway_received_;
  std::optional<uint64_t> max_push_id_received_;

  // The flood budget (kMaxUnproductiveRequests).
  uint64_t unproductive_requests_ = 0;
  uint64_t completed_requests_ = 0;  // since the last count
};

}  // namespace wirl::h3
