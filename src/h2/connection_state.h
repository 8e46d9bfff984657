// H2ConnectionState, the record behind H2Connection. It is one object with
// its member functions spread over files by concern:
//   connection.cc          the event pump, delivery of events and the frames
//                          they owe, input held in place, sticky failure
//   connection_receive.cc  the parse loop, connection-level frames, the
//                          flood budget
//   header_blocks.cc       HEADERS/CONTINUATION assembly, admitting peer
//                          streams, received heads
//   stream_receive.cc      DATA, stream WINDOW_UPDATE, stream errors
//   flow_control.cc        send windows, parked bodies, receive-window credit
//   send.cc                request and response heads, trailers, RST_STREAM,
//                          HPACK table size updates
//   upgrade.cc             seeding stream 1 from an HTTP/1.1 upgrade
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/field_rules.h"
#include "h2/connection.h"
#include "h2/event_queue.h"
#include "h2/frame.h"
#include "h2/frame_parser.h"
#include "h2/hpack/decoder.h"
#include "h2/hpack/header_list.h"
#include "h2/output_queue.h"
#include "h2/parked_body.h"
#include "h2/pod_array.h"
#include "common/received_fields.h"
#include "h2/settings.h"
#include "h2/stream_table.h"

namespace wirl::h2 {

// The initial flow-control window of RFC 9113 §6.9.2. This endpoint never
// sends INITIAL_WINDOW_SIZE, so it is also every receive window here.
inline constexpr int32_t kDefaultInitialWindow = 65535;

// A header block being collected from HEADERS and CONTINUATION frames
// (RFC 9113 §4.3), and what to do with it once complete.
struct HeaderBlockAssembly {
  ByteBuffer bytes;
  uint32_t stream_id = 0;
  uint32_t continuation_count = 0;
  bool open = false;
  bool end_stream = false;   // END_STREAM was set on the HEADERS frame
  bool is_trailers = false;  // the block follows the stream's head
  bool refused = false;      // over the concurrency limit: decoded, then refused
  bool discard = false;      // for a stream already forgotten: decoded, then dropped
};

class H2ConnectionState {
 public:
  H2ConnectionState(bool is_client, H2Options options);

  // --- connection.cc ---
  Error receive(std::span<const uint8_t> data, bool may_hold);
  // The unparsed input: the rest of the held bytes, or of the owned buffer.
  std::span<const uint8_t> unparsed_input() const {
    return holding ? std::span<const uint8_t>(held + consumed, held_size - consumed)
                   : std::span<const uint8_t>(input.data() + consumed, input.size() - consumed);
  }
  Error next_event(H2Event& event);
  // Frames the event owes the peer, written as the caller takes it.
  Error write_owed_frames(const H2Event& event);
  // A frame this engine writes on its own account (an acknowledgement or a
  // reset) is about to be owed: EnhanceYourCalm once too many wait undrained.
  Error owe_control_frame();
  void drain_output(uint8_t* dest);
  // Writes the client preface (client) and the local SETTINGS, once.
  Error write_preface_and_settings_once();
  // Fails the connection with a peer fault: stores it, writes the GOAWAY
  // once, and returns the stored kind.
  Error fail(Error kind);
  Error queue_event(const H2Event& event);
  // The last stream id a GOAWAY of ours reports: the highest peer stream
  // processed, or, once the graceful GOAWAY went out, the id it named (a
  // later GOAWAY may not raise it, RFC 9113 §6.8).
  uint32_t goaway_last_stream_id() const { return draining ? last_admitted_stream_id : highest_peer_stream_id; }

  // --- connection_receive.cc ---
  Error parse_until_event();
  Error handle_frame(const Frame& frame);
  Error on_settings(const Frame& frame);
  Error on_connection_window_update(uint32_t increment);
  Error on_rst_stream(const Frame& frame);
  // A stream ended without doing useful work: counts against the flood
  // budget, less the streams completed normally since the last count.
  // EnhanceYourCalm once the budget is spent.
  Error count_unproductive_stream();
  // An id above every stream either side has opened names an idle stream.
  bool is_idle(uint32_t stream_id) const {
    return stream_id > highest_peer_stream_id && stream_id > highest_local_stream_id;
  }

  // --- header_blocks.cc ---
  Error on_headers(const Frame& frame);
  // Whether a new stream from the peer may be created now; sends the
  // graceful GOAWAY when the lifetime cap is reached.
  Error admit_peer_stream(uint32_t stream_id, bool& admitted);
  Error on_continuation(const Frame& frame);
  Error append_fragment(std::span<const uint8_t> fragment);
  Error complete_header_block();
  Error on_request_head(uint32_t stream_id, bool end_stream);
  Error on_response_head(uint32_t stream_id, bool end_stream);
  Error on_trailers(uint32_t stream_id, bool end_stream);
  // Queues the Request event of a validated head whose fields are in event_fields.
  Error queue_request(uint32_t stream_id, const RequestHead& head, bool end_stream);

  // --- stream_receive.cc ---
  Error on_data(const Frame& frame);
  Error on_stream_window_update(uint32_t stream_id, uint32_t increment);
  // Creates a stream record with the current send window. `peer_initiated`
  // counts it against the lifetime limit. nullptr on allocation failure.
  H2StreamState* create_stream(uint32_t stream_id, bool peer_initiated);
  // A stream error (RFC 9113 §5.4.2): removes the stream, counts it against
  // the flood budget when `counted`, and reports RstStream(code), whose
  // delivery writes the RST_STREAM. EnhanceYourCalm once the budget is spent.
  Error stream_error(uint32_t stream_id, uint32_t error_code, bool counted = true);
  // Forgets a stream, dropping its parked body (owners go to retired_owners).
  void forget_stream(uint32_t stream_id);
  // END_STREAM has been received; checks the body against the head.
  Error finish_message(uint32_t stream_id, const Field* trailers, size_t trailer_count);

  // --- flow_control.cc ---
  Error apply_initial_window_delta(int64_t delta);
  Error queue_data(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream, BodyOwner owner,
                   bool& owner_taken);
  // queue_data once the owner (if any) is ours: parks or retires it.
  Error queue_owned_data(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream, BodyOwner owner);
  // Hands a body owner to retired_owners (room is always there).
  void retire_owner(BodyOwner owner);
  Error flush_stream(H2StreamState& stream);
  // Writes DATA frames from `body` while both windows allow, END_STREAM on
  // the last frame when `fin` and all of `body` goes out; `by_reference`
  // queues large payloads as references to `body`. Returns the bytes sent;
  // `error` is set if a write failed.
  size_t send_data_frames(H2StreamState& stream, std::span<const uint8_t> body, bool fin, bool by_reference,
                          Error& error);
  // Ends the stream's message after its parked body: trailers or an empty
  // END_STREAM DATA frame.
  Error send_end_of_message(H2StreamState& stream);
  Error consume_data(uint32_t stream_id, uint64_t length);
  // Forgets a stream that is closed with nothing left to send.
  Error remove_if_drained(uint32_t stream_id, const H2StreamState& stream);
  Error flush_all();
  void remove_drained_closed_streams();
  Error write_window_updates();

  // --- send.cc ---
  Result<uint32_t> open_request(Slice method, Slice target, const Field* headers, size_t count);
  Error send_head(uint32_t stream_id, int status, const Field* headers, size_t count, bool end_stream);
  Error end_message(uint32_t stream_id, const Field* trailers, size_t count);
  Error reset_stream(uint32_t stream_id, uint32_t error_code);
  // Writes an encoded header block as HEADERS and CONTINUATION frames,
  // starting it with the HPACK dynamic table size updates the peer's
  // SETTINGS_HEADER_TABLE_SIZE calls for (RFC 7541 §4.2).
  Error write_head_block(uint32_t stream_id, std::span<const uint8_t> block, bool end_stream);
  // Our SETTINGS ACK for the peer's current settings is being written (or,
  // for an upgrade, implied): its header table size now binds our encoder.
  void on_peer_settings_acknowledged();

  // --- upgrade.cc ---
  Error initiate_upgrade(Slice method, Slice target, const Field* headers, size_t count,
                         std::span<const uint8_t> settings_payload);

  // --- state ---
  const bool is_client;
  const bool manual_flow_control;
  FrameParser parser;
  ByteBuffer input;     // received bytes we own
  // Received bytes parsed in place (receive with may_hold): the caller keeps
  // them alive while `holding`; whatever is unparsed is copied into `input`
  // when more bytes arrive.
  const uint8_t* held = nullptr;
  size_t held_size = 0;
  bool holding = false;
  size_t consumed = 0;  // parsed bytes of the held bytes or of `input`
  OutputQueue output;   // frames waiting for the caller to drain
  // Body owners no longer used, released by the caller after the next drain.
  // Its capacity always covers every owner the connection holds, so moving
  // one here never fails.
  PodArray<BodyOwner> retired_owners;
  size_t released_count = 0;  // the first released_count of retired_owners may be released now
  size_t owners_in_streams = 0;
  EventQueue events;
  H2Settings peer_settings;
  HpackDecoder hpack;
  HeaderList header_list;             // the last decoded block (event slices point here)
  PodArray<Field> event_fields;       // headers or trailers of the queued event
  PodArray<SettingsEntry> settings_entries;  // entries of the queued Settings event
  PodArray<Field> send_fields;        // reused by the send operations
  PodArray<FieldRef> send_field_refs;
  ByteBuffer encoded_block;           // reused HPACK output of the send operations
  ByteBuffer framed_block;            // an encoded block behind its table size updates
  HeaderBlockAssembly block;
  StreamTable streams;

  uint64_t peer_streams_opened = 0;
  uint64_t unproductive_streams = 0;
  uint64_t closed_normally_counted = 0;  // streams.closed_normally() at the last count
  size_t undrained_control_frames = 0;
  // The lifetime cap was reached: GOAWAY(NO_ERROR, last_admitted_stream_id)
  // has been written and newer peer streams are refused.
  bool draining = false;
  uint32_t last_admitted_stream_id = 0;
  // HPACK encoder side of the peer's SETTINGS_HEADER_TABLE_SIZE: the size our
  // (never used) dynamic table has in the peer's decoder, and the size
  // updates the next header block must start with (RFC 7541 §4.2).
  uint32_t encoder_table_size = H2Limits::kHeaderTableSize;
  uint32_t smallest_table_size = H2Limits::kHeaderTableSize;
  bool table_size_update_due = false;
  uint32_t highest_peer_stream_id = 0;
  uint32_t highest_local_stream_id = 0;
  uint32_t next_stream_id;
  int32_t conn_send_window = kDefaultInitialWindow;
  uint32_t conn_recv_unacked = 0;
  int64_t conn_recv_window = kDefaultInitialWindow;  // enforced with manual flow control
  // Some stream's recv_unacked reached the threshold since the last delivery,
  // so the next delivery walks the table for stream WINDOW_UPDATEs.
  bool stream_credit_due = false;
  bool preface_written = false;
  bool eof = false;
  Error failure = Error::None;
};

}  // namespace wirl::h2
