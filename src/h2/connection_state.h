// H2ConnectionState, the record behind H2Connection. It is one object with
// its member functions spread over files by concern:
//   connection.cc          the event pump, delivery of events, sticky failure
//   connection_receive.cc  the parse loop and connection-level frames
//   header_blocks.cc       HEADERS/CONTINUATION assembly and received heads
//   stream_receive.cc      DATA, stream WINDOW_UPDATE, stream errors
//   flow_control.cc        send windows, parked bodies, receive-window credit
//   send.cc                request and response heads, RST_STREAM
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
#include "h2/pod_array.h"
#include "h2/received_fields.h"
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
  explicit H2ConnectionState(bool is_client);

  // --- connection.cc ---
  Error receive(std::span<const uint8_t> data);
  Error next_event(H2Event& event);
  // Writes the client preface (client) and the local SETTINGS, once.
  Error write_preface_and_settings_once();
  // Fails the connection with a peer fault: stores it, writes the GOAWAY
  // once, and returns the stored kind.
  Error fail(Error kind);
  Error queue_event(const H2Event& event);

  // --- connection_receive.cc ---
  Error parse_until_event();
  Error handle_frame(const Frame& frame);
  Error on_settings(const Frame& frame);
  Error on_connection_window_update(uint32_t increment);
  Error on_rst_stream(const Frame& frame);
  // An id above every stream either side has opened names an idle stream.
  bool is_idle(uint32_t stream_id) const {
    return stream_id > highest_peer_stream_id && stream_id > highest_local_stream_id;
  }

  // --- header_blocks.cc ---
  Error on_headers(const Frame& frame);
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
  // Removes the stream, counts the reset, and reports RstStream(code).
  // EnhanceYourCalm once the count passes the limit.
  Error stream_error(uint32_t stream_id, uint32_t error_code);
  // END_STREAM has been received; checks the body against the head.
  Error finish_message(uint32_t stream_id, const Field* trailers, size_t trailer_count);

  // --- flow_control.cc ---
  Error apply_initial_window_delta(int64_t delta);
  Error queue_data(uint32_t stream_id, std::span<const uint8_t> data, bool end_stream);
  Error flush_stream(H2StreamState& stream);
  // Writes DATA frames from `body` while both windows allow, END_STREAM on
  // the last frame when `fin` and all of `body` goes out. Returns the bytes
  // sent; `error` is set if a write failed.
  size_t send_data_frames(H2StreamState& stream, std::span<const uint8_t> body, bool fin, Error& error);
  // Forgets a stream that is closed with nothing left to send.
  Error remove_if_drained(uint32_t stream_id, const H2StreamState& stream);
  Error flush_all();
  void remove_drained_closed_streams();
  Error write_window_updates();

  // --- send.cc ---
  Result<uint32_t> open_request(Slice method, Slice target, const Field* headers, size_t count);
  Error send_head(uint32_t stream_id, int status, const Field* headers, size_t count, bool end_stream);
  Error reset_stream(uint32_t stream_id, uint32_t error_code);
  // The stream a send operation addresses: the live record, a new record for
  // an id above every id seen so far, or nullptr for a stream that is gone
  // (then `error` says OutOfMemory if creation failed, None otherwise).
  H2StreamState* stream_for_send(uint32_t stream_id, Error& error);

  // --- upgrade.cc ---
  Error initiate_upgrade(Slice method, Slice target, const Field* headers, size_t count,
                         std::span<const uint8_t> settings_payload);

  // --- state ---
  const bool is_client;
  FrameParser parser;
  ByteBuffer input;     // received bytes; [consumed, size) is unparsed
  size_t consumed = 0;
  ByteBuffer output;    // frames waiting for the caller to drain
  EventQueue events;
  H2Settings peer_settings;
  HpackDecoder hpack;
  HeaderList header_list;             // the last decoded block (event slices point here)
  PodArray<Field> event_fields;       // headers or trailers of the queued event
  PodArray<SettingsEntry> settings_entries;  // entries of the queued Settings event
  PodArray<Field> send_fields;        // reused by the send operations
  PodArray<FieldRef> send_field_refs;
  ByteBuffer encoded_block;           // reused HPACK output of the send operations
  HeaderBlockAssembly block;
  StreamTable streams;

  uint64_t peer_streams_opened = 0;
  uint64_t stream_resets = 0;
  uint32_t highest_peer_stream_id = 0;
  uint32_t highest_local_stream_id = 0;
  uint32_t next_stream_id;
  int32_t conn_send_window = kDefaultInitialWindow;
  uint32_t conn_recv_unacked = 0;
  // Some stream's recv_unacked reached the threshold since the last delivery,
  // so the next delivery walks the table for stream WINDOW_UPDATEs.
  bool stream_credit_due = false;
  bool preface_written = false;
  bool eof = false;
  Error failure = Error::None;
};

}  // namespace wirl::h2
