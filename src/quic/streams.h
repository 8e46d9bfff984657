// QUIC streams and flow control (RFC 9000 §2 to §4): which streams exist and
// who may open what, the send side of each stream (queued data, the ranges to
// send again, FIN and reset), the receive side (reassembly and final size),
// connection- and stream-level credit in both directions, the blocked
// signals, STOP_SENDING and RESET_STREAM, and the history of retired streams.
//
// The connection feeds received frames in and lets the scheduler write the
// stream-related frames out through a PacketSink; the HTTP/3 layer (or a
// caller using raw streams) opens streams, queues bytes, reads what arrived
// and consumes it, which is what returns receive credit to the peer.
//
// Every table a peer can grow is bounded: out-of-order chunks per stream,
// streams reset at the peer's request, streams the peer reports blocked, and
// the ranges of retired stream indices. The first three refuse with the
// errors the connection turns into CONNECTION_CLOSE; the tables that close
// the connection with a reason of their own leave it in close_reason().
//
// Receive windows tune themselves (RFC 9000 §4.2 leaves the sizes to the
// receiver): the initial windows are the transport parameters, and a window
// whose credit runs out within a couple of round trips grows, up to the caps
// below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/pod_array.h"
#include "quic/frame.h"
#include "quic/packet_sink.h"
#include "quic/reassembly.h"
#include "quic/role.h"
#include "quic/sent_frame.h"
#include "quic/time.h"
#include "quic/transport_parameters.h"

namespace wirl::quic {

inline constexpr size_t kMaxStreamChunks = 1024;
inline constexpr size_t kMaxResetRequestedStreams = 256;
inline constexpr size_t kMaxPeerBlockedStreams = 256;
inline constexpr size_t kMaxRetiredRanges = 256;

// Receive-window auto-tuning. Every byte a peer makes us hold (received,
// not yet consumed by the application, in order or not) counts against the
// connection window, so its cap is the most one connection ever buffers
// for its peer. A stream window may grow to half of it; the connection
// window keeps at least twice the largest stream window, so one fast
// stream is never held back by the connection's credit alone. Windows
// configured larger than the caps keep their size and do not grow.
inline constexpr uint64_t kMaxConnectionReceiveWindow = uint64_t{8} << 20;
inline constexpr uint64_t kMaxStreamReceiveWindow = kMaxConnectionReceiveWindow / 2;
// A credit update due sooner than this many smoothed RTTs after the
// previous one for the same window doubles the window.
inline constexpr uint64_t kWindowTuningRoundTrips = 2;

// The size of a receive window whose credit update is sent at `now`, the
// previous update of the same window (or its first advertisement) having
// been sent at `previous`: twice `window`, at most `maximum`, when less
// than kWindowTuningRoundTrips smoothed RTTs passed; else `window`. Never
// smaller than `window`.
uint64_t tuned_receive_window(uint64_t window, Time previous, Time now, Time smoothed_rtt, uint64_t maximum);

// The fixed reasons of the closes the stream tables cause themselves.
inline constexpr const char* kResetStreamLimitReason = "peer reset stream limit";
inline constexpr const char* kStreamBlockedLimitReason = "peer stream blocked limit";
inline constexpr const char* kRetiredHistoryLimitReason = "retired stream history limit";

// Stream identifiers (RFC 9000 §2.1): bit 0 is the initiator (0 client, 1
// server), bit 1 is set for unidirectional streams.
constexpr bool is_unidirectional_stream(uint64_t id) { return (id & 2) != 0; }
constexpr bool is_server_initiated_stream(uint64_t id) { return (id & 1) != 0; }
constexpr uint64_t stream_index(uint64_t id) { return id >> 2; }

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t end() const { return offset + length; }
};

// Adds [offset, offset + length) to a sorted list of disjoint ranges, merging
// with the ranges it overlaps or touches. False on allocation failure (the
// list is then unchanged).
[[nodiscard]] bool add_byte_range(PodArray<ByteRange>& ranges, uint64_t offset, uint64_t length);

struct StreamSendSide {
  // Queued bytes not yet acknowledged: data[start..] holds the stream bytes
  // from `acked_offset` on (everything below it is acknowledged).
  ByteBuffer data;
  size_t start = 0;
  uint64_t acked_offset = 0;
  uint64_t send_offset = 0;  // bytes below it were sent at least once
  PodArray<ByteRange> retransmit;  // sorted, disjoint
  PodArray<ByteRange> acked;       // acknowledged ranges above acked_offset, sorted, disjoint
  uint64_t peer_limit = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool fin_acked = false;
  bool reset_requested = false;
  bool reset_sent = false;
  bool reset_acked = false;
  uint64_t reset_error_code = 0;
  uint64_t reset_final_size = 0;
  // STREAM_DATA_BLOCKED to send (once per value).
  std::optional<uint64_t> blocked_value;
  bool blocked_sent = false;

  uint64_t write_end() const { return acked_offset + (data.size() - start); }
  bool finished() const { return reset_acked || (fin_acked && acked_offset == write_end()); }
};

struct StreamReceiveSide {
  Reassembly data;
  uint64_t highest_offset = 0;
  std::optional<uint64_t> final_size;
  uint64_t limit = 0;   // the MAX_STREAM_DATA value advertised
  uint64_t window = 0;  // the size of each credit extension (grows by tuning)
  Time credit_sent_at = 0;  // when the limit was last extended, or the stream opened
  uint64_t consumed = 0;
  bool needs_max_stream_data = false;
  bool reset_received = false;
  bool reset_reported = false;
  uint64_t reset_error_code = 0;

  bool finished() const {
    return reset_reported || (!reset_received && final_size && consumed == *final_size);
  }
};

struct QuicStream {
  uint64_t id = 0;
  bool has_send = false;
  bool has_receive = false;
  StreamSendSide send;
  StreamReceiveSide receive;
  // STOP_SENDING we were asked to send.
  bool stop_sending_requested = false;
  bool stop_sending_sent = false;
  uint64_t stop_sending_error_code = 0;
  bool counted_reset_requested = false;  // holds a place in the reset-requested table
  std::optional<uint64_t> peer_blocked_offset;
  bool touched = false;  // in the list of streams touched by this datagram
};

class QuicStreams {
 public:
  QuicStreams() = default;
  QuicStreams(const QuicStreams&) = delete;
  QuicStreams& operator=(const QuicStreams&) = delete;
  ~QuicStreams();

  // Sets the role and the local limits (receive windows and stream credit)
  // from the local transport parameters. Called once, before anything else.
  void configure(Role role, const TransportParameters& local);
  // The connection's clock and smoothed RTT, which receive-window tuning
  // reads. Called whenever either changes; the first reading dates the
  // initial connection window.
  void set_clock(Time now, Time smoothed_rtt);
  // Takes the peer's limits (send credit for the connection and new streams,
  // stream limits for local streams). Called when its transport parameters
  // (or remembered ones) are applied; raises limits, never lowers them.
  void apply_peer_parameters(const TransportParameters& peer);
  // Replaces the peer's limits by `peer`, lower ones included: after the
  // server refused 0-RTT, its fresh parameters are all that hold (RFC 9001
  // §4.6.2). False when what was already sent under the remembered limits
  // (streams opened, bytes on the connection or on a stream) does not fit
  // the new ones, so it could not be sent again.
  [[nodiscard]] bool reset_peer_parameters(const TransportParameters& peer);

  // --- Received frames (after frame admission). Errors are the transport
  // errors the connection closes with.
  [[nodiscard]] Error on_stream(const StreamFrame& frame);
  [[nodiscard]] Error on_reset_stream(const ResetStreamFrame& frame);
  [[nodiscard]] Error on_stop_sending(const StopSendingFrame& frame);
  void on_max_data(uint64_t maximum);
  [[nodiscard]] Error on_max_stream_data(const MaxStreamDataFrame& frame);
  [[nodiscard]] Error on_max_streams(const MaxStreamsFrame& frame);
  void on_data_blocked(uint64_t maximum);
  [[nodiscard]] Error on_stream_data_blocked(const StreamDataBlockedFrame& frame);
  [[nodiscard]] Error on_streams_blocked(const StreamsBlockedFrame& frame);

  // A packet carrying `frame` was acknowledged, or declared lost. A lost
  // frame is queued again as far as it still matters; false when nothing
  // of it is left to send (its bytes acknowledged through another copy, a
  // value since superseded).
  void on_frame_acked(const SentFrame& frame);
  bool on_frame_lost(const SentFrame& frame);

  // Writes every pending stream-related frame (the scheduler's steps: blocked
  // signals, MAX_STREAM_DATA, MAX_DATA, MAX_STREAMS, stream data and resets,
  // blocked signals again, STOP_SENDING). Stops quietly on
  // AmplificationLimited; other errors are returned.
  [[nodiscard]] Error flush(PacketSink& sink);

  // --- Application side.
  // Opens the next local stream. StreamLimitError when the peer's limit is
  // reached (a STREAMS_BLOCKED is then queued); OutOfMemory.
  Result<uint64_t> open_stream(bool bidirectional);
  // Queues bytes on a stream we may send on (opened locally, or a peer
  // bidirectional stream), optionally ending it. FinalSizeError after FIN or
  // a reset (an empty write that repeats FIN is accepted); StreamStateError
  // for a stream we cannot send on; OutOfMemory.
  [[nodiscard]] Error write(uint64_t id, std::span<const uint8_t> bytes, bool fin);
  // Abandons sending with RESET_STREAM / asks the peer to stop with
  // STOP_SENDING. StreamStateError for a stream without that direction.
  [[nodiscard]] Error reset(uint64_t id, uint64_t error_code);
  [[nodiscard]] Error stop_sending(uint64_t id, uint64_t error_code);

  // The stream, or null (never opened, or retired).
  QuicStream* find(uint64_t id);
  // Received bytes of a stream ready to read in order; empty when none.
  std::span<const uint8_t> readable(uint64_t id);
  // Releases `count` read bytes (at most readable().size()) and the credit
  // they held. The stream may be retired by this.
  void consume(uint64_t id, size_t count) {
    read(id, count);
    release_credit(id, count);
  }
  // Drops `count` read bytes (at most readable().size()) but keeps their
  // credit: the application still holds them (HTTP/3 DATA payloads until
  // the caller says it is done with them).
  void read(uint64_t id, size_t count);
  // Gives back the credit of `count` bytes dropped by read() (at most what
  // is still held; none once a reset has returned it all). The stream may
  // be retired by this.
  void release_credit(uint64_t id, uint64_t count);
  // Records that the application was told of the peer's reset.
  void reset_reported(uint64_t id);
  // Retires the stream if it is over in every direction. An end that
  // arrives alone (a FIN after every byte was consumed) consumes nothing,
  // so its reader calls this once it has taken the end in.
  void retire_if_finished(uint64_t id);
  // Whether `id` was retired (closed in every direction and forgotten).
  bool is_retired(uint64_t id) const;

  // Streams touched by the last datagram, in the order first touched. The
  // connection clears it before each datagram.
  std::span<const uint64_t> touched() const { return {touched_.data(), touched_.size()}; }
  void clear_touched();

  // Set when a stream table limit made the connection close: the reason
  // phrase the close carries (error code 0x01).
  const char* close_reason() const { return close_reason_; }

  // Flow-control totals, for tests and statistics.
  uint64_t bytes_sent() const { return bytes_sent_; }
  uint64_t local_connection_limit() const { return local_limit_; }
  uint64_t local_connection_window() const { return local_window_; }
  uint64_t peer_connection_limit() const { return peer_limit_; }
  size_t stream_count() const { return streams_.size(); }
  // Ranges of retired stream indices remembered, all types together.
  size_t retired_range_count() const {
    size_t ranges = 0;
    for (const RetiredHistory& history : retired_) ranges += history.ranges.size();
    return ranges;
  }

 private:
  struct Entry {
    uint64_t id;
    QuicStream* stream;
  };
  // Per direction (0 bidirectional, 1 unidirectional) of peer streams.
  struct PeerCredit {
    uint64_t limit = 0;   // MAX_STREAMS granted
    uint64_t opened = 0;  // highest index opened + 1
    uint64_t window = 0;
    uint64_t retired = 0;
    uint64_t credited = 0;  // retired streams already turned into credit
    bool max_streams_due = false;
    uint64_t peer_blocked_value = 0;
  };
  // Per direction of local streams.
  struct LocalCredit {
    uint64_t limit = 0;  // the peer's MAX_STREAMS
    uint64_t next = 0;   // next index to open
    std::optional<uint64_t> blocked_value;  // STREAMS_BLOCKED to send
    bool blocked_sent = false;
  };
  struct RetiredHistory {
    PodArray<ByteRange> ranges;  // of stream indices, sorted, disjoint
  };

  bool is_local(uint64_t id) const { return is_server_initiated_stream(id) == (role_ == Role::Server); }
  static size_t direction(uint64_t id) { return is_unidirectional_stream(id) ? 1 : 0; }
  static size_t type_of(uint64_t id) { return static_cast<size_t>(id & 3); }

  // Finds or creates the stream a received frame names, applying the
  // opening rules. Null with Error::None when the stream is retired (the
  // frame is ignored).
  Result<QuicStream*> stream_for_frame(uint64_t id);
  Result<QuicStream*> create(uint64_t id);
  size_t lower_bound(uint64_t id) const;
  void touch(QuicStream& stream);
  void init_send_side(QuicStream& stream);
  void init_receive_side(QuicStream& stream);
  [[nodiscard]] Error charge_receive(QuicStream& stream, uint64_t end);
  [[nodiscard]] Error request_peer_reset(QuicStream& stream, uint64_t error_code);
  void check_peer_credit(size_t dir);
  // Retires the stream when every direction it has is finished.
  void maybe_retire(QuicStream& stream);
  void release_stream_at(size_t index);

  // Scheduler steps.
  [[nodiscard]] Error send_blocked_signals(PacketSink& sink);
  [[nodiscard]] Error send_stream_credit(PacketSink& sink);
  [[nodiscard]] Error send_credit(PacketSink& sink);
  [[nodiscard]] Error send_stream(PacketSink& sink, QuicStream& stream);
  [[nodiscard]] Error send_stop_sending(PacketSink& sink);
  [[nodiscard]] Error send_control(PacketSink& sink, SentFrameKind kind, uint64_t value, uint64_t id, bool flag);

  Role role_ = Role::Client;
  PodArray<Entry> streams_;  // sorted by id
  PodArray<uint64_t> touched_;
  std::array<PeerCredit, 2> peer_credit_{};
  std::array<LocalCredit, 2> local_credit_{};
  std::array<RetiredHistory, 4> retired_{};

  Time now_ = 0;
  Time smoothed_rtt_ = 0;

  // Local receive limits.
  uint64_t local_limit_ = 0;   // MAX_DATA advertised
  uint64_t local_window_ = 0;  // local initial_max_data, grown by tuning
  uint64_t advertised_window_ = 0;  // the window local_limit_ was last computed with
  std::optional<Time> max_data_sent_at_;  // the last MAX_DATA, or the first clock reading
  uint64_t bytes_received_ = 0;
  uint64_t bytes_consumed_ = 0;
  bool max_data_due_ = false;
  uint64_t initial_receive_limit_[3] = {};  // bidi local, bidi remote, uni (local parameters)
  // Peer limits.
  uint64_t peer_limit_ = 0;
  uint64_t bytes_sent_ = 0;
  std::optional<uint64_t> data_blocked_value_;
  bool data_blocked_sent_ = false;
  uint64_t peer_data_blocked_ = 0;
  uint64_t initial_send_limit_[3] = {};  // the peer's bidi local, bidi remote, uni

  size_t reset_requested_count_ = 0;
  size_t peer_blocked_count_ = 0;
  bool resend_max_streams_[2] = {false, false};
  const char* close_reason_ = nullptr;
};

}  // namespace wirl::quic
