// One QUIC version 1 connection (RFC 9000), client or server: the receive
// pipeline that opens packets and applies their frames, the three packet
// number spaces with their acknowledgement state, the CRYPTO streams that
// carry the TLS handshake, the packet builder and the send scheduler, the
// outgoing datagram queue, the idle timer, the anti-amplification limit, and
// closing in both directions.
//
// The connection is split by concern:
//   connection.cc          creation, closing, timers, the error table
//   connection_receive.cc  datagrams, packets and the frames they carry
//   connection_send.cc     building packets, ACKs, CRYPTO data, the scheduler
//   connection_paths.cc    connection IDs, paths and their validation, tokens
//   connection_early_data.cc  session tickets, and 0-RTT refused by the server
//   connection_keys.cc     1-RTT key updates and the AEAD limits
//   streams*.cc            streams and flow control (QuicStreams)
// It never reads a clock: every call that needs the time takes it, and the
// scheduler uses the time of the latest call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/connection_id.h"
#include "quic/connection_ids.h"
#include "quic/datagram_queue.h"
#include "quic/datagram_walk.h"
#include "quic/frame.h"
#include "quic/packet_number.h"
#include "quic/packet_sink.h"
#include "quic/paths.h"
#include "quic/reassembly.h"
#include "quic/received_packets.h"
#include "quic/recovery.h"
#include "quic/role.h"
#include "quic/sent_packets.h"
#include "quic/streams.h"
#include "quic/time.h"
#include "quic/transport_parameters.h"
#include "tls/client_handshake.h"
#include "tls/handshake.h"
#include "tls/packet_protection.h"
#include "tls/server_handshake.h"

namespace wirl::quic {

// CRYPTO reassembly bounds (per encryption level): out-of-order chunks and
// bytes held at once.
inline constexpr size_t kMaxCryptoChunks = 255;
inline constexpr size_t kMaxCryptoChunkBytes = 65536;
// The peer's CONNECTION_CLOSE reason is kept up to this many bytes.
inline constexpr size_t kMaxPeerCloseReason = 1024;
// CRYPTO_ERROR codes: this base plus a TLS alert description (RFC 9001 §4.8).
inline constexpr uint64_t kCryptoErrorBase = 0x100;
// NEW_TOKEN tokens a client keeps for later connections; the oldest goes
// when another arrives.
inline constexpr size_t kMaxValidationTokens = 8;
// NEW_TOKEN tokens a server keeps until acknowledged, to send again if lost;
// beyond this the oldest is no longer retransmitted.
inline constexpr size_t kMaxTokensInFlight = 4;

// The transport error code a failure closes the connection with, and the
// reason phrase it carries (the internal error's name). `close` is false for
// failures that close nothing (a dropped packet, a refused send).
struct TransportErrorMapping {
  bool close = false;
  uint64_t code = 0;
  const char* reason = "";
};
TransportErrorMapping transport_error_for(Error error);

struct PeerClose {
  uint64_t error_code = 0;
  ByteBuffer reason;
  bool is_application = false;
};

// What a client connection is built from. Spans need only live for the call.
struct ClientConnectionConfig {
  tls::ClientHandshakeConfig handshake;
  TransportParameters local_parameters;  // decoded form of handshake.transport_parameters
  ConnectionId connection_id;            // first Destination Connection ID and our Source Connection ID
  std::span<const uint8_t> token;        // Token of our Initial packets (address validation)
  // Server parameters remembered from an earlier connection (0-RTT), or null.
  // Those RFC 9000 §7.4.1 excludes (stateless_reset_token, the ACK delay
  // parameters, the connection IDs) are ignored.
  const TransportParameters* remembered_parameters = nullptr;
  // Keep a key log of the traffic secrets (key_log()).
  bool key_log = false;
  // Whether `now` given to start_client is a reading of the caller's clock.
  // When it is not (the Python constructor takes no time), the first flight
  // has no send time: it gives no RTT sample, which would otherwise measure
  // the distance to an arbitrary origin.
  bool clock_known = true;
};

// What a server connection is built from, besides its first Initial packet.
struct ServerConnectionConfig {
  tls::ServerHandshakeConfig handshake;
  TransportParameters local_parameters;
  // Endpoint context: the connection ID the endpoint chose for us (absent:
  // we use the Destination Connection ID of the client's first Initial), the
  // original Destination Connection ID when the endpoint sent a Retry, and
  // whether the endpoint already validated the client's address.
  std::optional<ConnectionId> server_connection_id;
  std::optional<ConnectionId> original_destination_connection_id;
  bool address_validated = false;
  // Keep a key log of the traffic secrets (key_log()).
  bool key_log = false;
};

class QuicConnection final : private PacketSink {
 public:
  QuicConnection() = default;
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;
  ~QuicConnection() = default;

  // Builds the ClientHello and queues the first Initial datagram. On error
  // the connection is unusable (ProtocolViolation when the ClientHello
  // cannot be encoded, OutOfMemory).
  [[nodiscard]] Error start_client(const ClientConnectionConfig& config, Time now);
  // Creates the server side from the first Initial's connection IDs; the
  // datagram itself is then given to receive_datagram.
  [[nodiscard]] Error start_server(const ServerConnectionConfig& config, std::span<const uint8_t> initial_destination_id,
                                   std::span<const uint8_t> initial_source_id, Time now);

  // Processes one received datagram from `address_key` (empty: unknown).
  // Garbage, duplicates and undecryptable packets are dropped silently. A
  // protocol error queues a CONNECTION_CLOSE (transport_error_for) and is
  // returned; a peer's close is recorded and returns None.
  // `ecn` is the datagram's ECN codepoint as the caller read it from the IP
  // header (0 Not-ECT, 1 ECT(1), 2 ECT(0), 3 CE): counted per packet number
  // space and reported back in ACK frames (RFC 9000 §13.4.1).
  // Initial and Handshake packets are acknowledged at once, and so are
  // packets from an address other than the peer's current one; the other
  // 1-RTT and 0-RTT packets by the next flush() or handle_timeout(), so the
  // datagrams received between two sends share one ACK frame.
  [[nodiscard]] Error receive_datagram(std::span<const uint8_t> datagram, Time now,
                                       std::span<const uint8_t> address_key = {}, uint8_t ecn = 0);
  // Fires the timers due at `now`, then runs the scheduler.
  [[nodiscard]] Error handle_timeout(Time now);
  // The earliest armed deadline, or nullopt (none, closed, failed).
  std::optional<Time> next_timeout() const;
  // Runs the send scheduler at the time of the latest call.
  [[nodiscard]] Error flush();
  // Advances the 1-RTT send keys one generation (RFC 9001 §6.1): the next
  // packet carries the other key phase. LocalProtocol when
  // key_update_refusal() names a reason.
  [[nodiscard]] Error request_key_update();
  // Why a key update cannot start now (RFC 9001 §6.1), or None: no 1-RTT
  // keys yet, the handshake not confirmed, or the packets sent with the
  // current keys (after our update or our answer to the peer's) not yet
  // acknowledged.
  enum class KeyUpdateRefusal : uint8_t { None, NoKeys, NotConfirmed, Unacknowledged };
  KeyUpdateRefusal key_update_refusal() const;
  // The AEAD limits applied (RFC 9001 §6.6); those of the one cipher suite
  // until a test lowers them to reach them in a few packets.
  void set_aead_limits(const tls::AeadLimits& limits) { aead_limits_ = limits; }
  // 1-RTT packets sealed with the current send keys; send-key generations
  // since the handshake; received packets that failed to open, all levels.
  uint64_t packets_sealed_with_current_key() const { return packets_sealed_with_key_; }
  uint64_t send_key_generation() const { return send_key_generation_; }
  uint64_t authentication_failures() const { return authentication_failures_; }
  // Sends `frames` verbatim in one ack-eliciting 1-RTT packet, recorded as
  // carrying nothing to retransmit. For tests and fuzzing: it puts on the
  // wire frames the connection would never write itself, and with
  // `reserved_bits` (of kShortHeaderReservedBits) a header it would never
  // write either, those bits set before the packet is sealed. Errors as for
  // any packet; TooLarge when the frames exceed one packet's budget.
  [[nodiscard]] Error send_frames(std::span<const uint8_t> frames, uint8_t reserved_bits = 0);
  // Server: queues a NewSessionTicket on the application-level CRYPTO
  // stream and sends it (RFC 8446 §4.6.1), returning the PSK that resumes
  // the ticket. Errors: LocalProtocol on a client, before the handshake is
  // confirmed, on a closed connection, or for fields a server may not send;
  // OutOfMemory. When the datagram queue is full the message leaves with
  // the next flush.
  Result<tls::Secret> send_session_ticket(const tls::NewSessionTicketFields& fields);
  // Queues a CONNECTION_CLOSE; nothing on a closed connection. Before the
  // handshake is confirmed it goes in every space with keys (a client with
  // Handshake keys leaves out Initial), and an application close outside
  // 1-RTT becomes APPLICATION_ERROR (0x0c) with no reason (RFC 9000
  // §10.2.3). AmplificationLimited when the server may send none of them
  // yet (not closed then).
  [[nodiscard]] Error close(bool application, uint64_t error_code, std::span<const uint8_t> reason);

  // --- Connection IDs, paths and tokens (connection_paths.cc)

  // Issues a local connection ID and runs the scheduler, which announces it
  // with NEW_CONNECTION_ID (rules: LocalConnectionIds::issue against the
  // peer's active_connection_id_limit). LocalProtocol when the rules refuse
  // it; the errors of flush.
  [[nodiscard]] Error issue_connection_id(uint64_t sequence_number, const ConnectionId& id,
                                         const ResetToken& token, uint64_t retire_prior_to);
  // Addresses later packets to the peer's ID `sequence_number`.
  // LocalProtocol when unknown or retired.
  [[nodiscard]] Error use_peer_connection_id(uint64_t sequence_number);
  const LocalConnectionIds& local_connection_ids() const { return local_ids_; }
  const PeerConnectionIds& peer_connection_ids() const { return peer_ids_; }

  // Challenges the path to `address` with `data` (RFC 9000 §8.2) and runs
  // the scheduler. ProtocolViolation when the same data is pending for
  // another address; LocalProtocol when kMaxPendingChallenges wait or the
  // path table is full; the errors of flush.
  [[nodiscard]] Error challenge_path(std::span<const uint8_t> address,
                                     std::span<const uint8_t, kPathDataLength> data);
  // The address bytes queued datagram `index` goes to, or nullopt when its
  // path is unknown. Valid until the next call that changes the connection.
  std::optional<std::span<const uint8_t>> datagram_address(size_t index) const;
  // The address packets go to outside receive_datagram, or nullopt.
  std::optional<std::span<const uint8_t>> default_peer_address() const;
  const Paths& paths() const { return paths_; }
  // Empties the outgoing queue after the caller took its datagrams, and
  // forgets the paths nothing refers to any more.
  void datagrams_drained();

  // Server: sends NEW_TOKEN(token) (RFC 9000 §8.1.3) and runs the scheduler.
  // LocalProtocol on a client, before the handshake is confirmed, or for an
  // empty token; the errors of sending.
  [[nodiscard]] Error send_new_token(std::span<const uint8_t> token);
  // Client: the NEW_TOKEN tokens received, oldest first.
  size_t validation_token_count() const { return token_count_; }
  std::span<const uint8_t> validation_token(size_t index) const;

  // Whether an Initial packet has been processed (an endpoint may route the
  // connection's later datagrams by its own connection ID from then on).
  bool initial_processed() const { return initial_processed_; }

  // State.
  Role role() const { return role_; }
  bool is_closed() const { return closed_; }
  bool idle_timed_out() const { return idle_timed_out_; }
  bool handshake_confirmed() const { return handshake_confirmed_; }
  bool handshake_complete() const;
  Error fatal_error() const { return fatal_error_; }
  // Key log lines (tls/key_log.h) written since the last clear, when the
  // connection was configured to keep them.
  std::span<const uint8_t> key_log() const { return key_log_.view(); }
  void clear_key_log() { key_log_.clear(); }
  // When the handshake failed with a TLS alert: the alert, and the reason in
  // words (static text; empty when there is none).
  tls::TlsAlert handshake_alert() const;
  const char* handshake_failure_reason() const;
  const std::optional<PeerClose>& peer_close() const { return peer_close_; }
  Time last_time() const { return now_; }
  // The handshakes, for what was resumed and accepted and the tickets a
  // client received.
  const tls::ClientHandshake& client_handshake() const { return client_; }
  const tls::ServerHandshake& server_handshake() const { return server_; }

  // The outgoing datagrams; the caller drains them and clears the queue.
  DatagramQueue& datagrams() { return queue_; }

  // Streams and flow control, for the HTTP/3 layer and raw stream users.
  QuicStreams& streams() { return streams_; }
  const TransportParameters& peer_parameters() const { return peer_parameters_; }
  const TransportParameters& local_parameters() const { return local_parameters_; }
  const ConnectionId& local_connection_id() const { return local_connection_id_; }
  const ConnectionId& peer_connection_id() const { return peer_connection_id_; }

  // Sending budget (loss recovery adjusts the window).
  uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  uint64_t congestion_window() const { return congestion_.window(); }
  const RttEstimator& rtt() const { return rtt_; }
  // The ECN codepoint the caller should set on the datagrams it sends now
  // (2: ECT(0), 0: none): ECT(0) while the path is being tested or has
  // proved it carries the marks (RFC 9000 §13.4.2).
  uint8_t ecn_codepoint() const { return ecn_marking() ? 2 : 0; }
  bool ecn_failed() const { return ecn_state_ == EcnState::Failed; }
  const CongestionController& congestion() const { return congestion_; }
  uint64_t total_bytes_sent() const { return bytes_sent_; }
  uint64_t total_bytes_received() const { return bytes_received_; }
  // What a peer can make us keep, for tests that bound it: the sent-packet
  // records of every space (not yet acknowledged nor declared lost), and
  // the packet numbers received in a space as the next ACK reports them.
  size_t sent_packet_records() const {
    size_t records = 0;
    for (const Space& s : spaces_) records += s.sent.size();
    return records;
  }
  std::span<const AckRange> received_ranges(PacketNumberSpace s) const { return space(s).received.ranges(); }

 private:
  struct Space {
    uint64_t next_packet_number = 0;
    std::optional<uint64_t> largest_acked;
    ReceivedPackets received;
    SentPackets sent;
    std::optional<Time> last_ack_eliciting_sent;
    // Loss recovery (RFC 9002 §6): ack-eliciting packets in flight and the
    // time-threshold deadline.
    uint64_t ack_eliciting_in_flight = 0;
    std::optional<Time> loss_time;
    // ECN: the codepoints of the packets received (reported in our ACKs once
    // any was marked), and the counts the peer last reported.
    EcnCounts ecn_received;
    bool ecn_received_any = false;
    std::optional<EcnCounts> peer_ecn;
    Reassembly crypto_receive;
    uint64_t crypto_sent = 0;  // bytes of crypto_out_ sent at least once
    PodArray<ByteRange> crypto_retransmit;
    bool discarded = false;
  };

  // The packet being built (begin_packet .. finish_packet).
  struct PacketInProgress {
    PacketNumberSpace space = PacketNumberSpace::Initial;
    bool long_header = false;
    bool zero_rtt = false;
    bool exempt_from_queue_limit = false;
    // Server: this Initial packet leaves its datagram open for the
    // Handshake packet that follows (set between begin and finish).
    bool coalesce = false;
    uint64_t packet_number = 0;
    size_t packet_number_length = 1;
    size_t start = 0;          // offset of the first byte in the queue buffer
    size_t payload_start = 0;  // short header: offset of the frames in the queue buffer
    size_t budget = 0;
  };

  // --- connection.cc
  [[nodiscard]] Error fail(Error error);
  void store_fatal(Error error);
  // Closes with CRYPTO_ERROR when the failed handshake named an alert;
  // returns the error the receive path reports.
  Error handshake_failed(Error error);
  void restart_idle_timer(Time now);
  uint64_t effective_idle_timeout() const;
  void discard_space(PacketNumberSpace space);
  // --- AEAD limits and key updates (connection_keys.cc)
  // Moves the 1-RTT send keys one generation and starts counting afresh.
  [[nodiscard]] Error advance_send_keys();
  // The send keys moved (our update or our answer to the peer's): the count
  // starts afresh and the next update waits for an acknowledgement.
  void send_keys_advanced();
  // Before a 1-RTT packet is built: updates the keys when the current ones
  // near their confidentiality limit, and closes with AEAD_LIMIT_REACHED
  // when they reach it and cannot be updated (AeadLimitReached).
  [[nodiscard]] Error keep_send_key_within_limit();
  // A received packet failed to open: Dropped, or AeadLimitReached once the
  // integrity limit is passed (the connection is then closed).
  [[nodiscard]] Error on_authentication_failure();
  [[nodiscard]] Error close_for_aead_limit();
  void apply_peer_parameters(const TransportParameters& peer);
  tls::HandshakeIo handshake_io() {
    return tls::HandshakeIo{keys_, crypto_out_, ids_, key_log_enabled_ ? &key_log_ : nullptr};
  }

  // --- connection_receive.cc
  [[nodiscard]] Error process_packet(const WalkedPacket& packet, size_t datagram_size);
  [[nodiscard]] Error process_protected(PacketNumberSpace space, bool zero_rtt, std::span<const uint8_t> bytes,
                                        size_t packet_number_offset, const LongHeader* header);
  [[nodiscard]] Error process_frames(PacketNumberSpace space, bool long_header, std::span<const uint8_t> payload);
  [[nodiscard]] Error apply_frame(PacketNumberSpace space, const Frame& frame);
  [[nodiscard]] Error on_ack(PacketNumberSpace space, const AckFrame& frame);
  [[nodiscard]] Error on_crypto(PacketNumberSpace space, const CryptoFrame& frame);
  [[nodiscard]] Error drive_handshake(tls::EncryptionLevel level);
  [[nodiscard]] Error after_handshake_step();
  void on_packet_acked(const SentPacket& packet);
  void on_packet_lost(const SentPacket& packet);

  // --- connection_early_data.cc
  // Client: the server's parameters arrived with its flight and our 0-RTT
  // was refused. What the 0-RTT packets carried goes again in 1-RTT
  // packets, under the fresh limits alone.
  [[nodiscard]] Error on_early_data_refused(const TransportParameters& fresh);

  // --- connection_recovery.cc
  // A packet leaves the in-flight accounting (acknowledged, lost or
  // discarded).
  void leave_flight(PacketNumberSpace space, const SentPacket& packet);
  // Takes `now` as the current time; the first reading of the caller's
  // clock also dates what was sent before it.
  void set_clock(Time now);
  // Queues again what a packet carried; false when nothing of it is left
  // to send. Never sends: it runs inside walks over the sent-packet
  // records, which a packet sent then would change under the walk.
  bool requeue(const SentFrame& frame);
  // ECN validation and the congestion reaction to CE marks, for an ACK that
  // newly acknowledged `marked` packets we sent marked ECT(0).
  void on_ack_ecn(PacketNumberSpace space, const AckFrame& frame, uint64_t marked, std::optional<Time> largest_sent);
  bool ecn_marking() const { return ecn_state_ == EcnState::Testing || ecn_state_ == EcnState::Capable; }
  // After an ACK frame: the RTT sample, the probe reset, loss detection.
  void after_ack(PacketNumberSpace space, std::optional<Time> largest_sent, bool newly_ack_eliciting,
                 Time ack_delay);
  Time ack_delay_of(PacketNumberSpace space, const AckFrame& frame) const;
  void detect_lost(PacketNumberSpace space);
  bool peer_completed_address_validation() const;
  bool space_has_keys(PacketNumberSpace space) const;
  // The probe deadline of a space, if one is armed.
  std::optional<Time> probe_deadline(PacketNumberSpace space) const;
  std::optional<Time> recovery_deadline() const;
  [[nodiscard]] Error on_recovery_timers(Time now);
  [[nodiscard]] Error send_probe(PacketNumberSpace space);
  // Queues again every CRYPTO range still in flight in the Initial and
  // Handshake spaces (sent by the next send_crypto calls); false when there
  // was none.
  bool requeue_handshake_crypto();
  [[nodiscard]] Error on_retry(const WalkedPacket& packet);
  [[nodiscard]] Error on_version_negotiation(const WalkedPacket& packet);
  [[nodiscard]] Error answer_unsupported_version(const WalkedPacket& packet);
  bool is_stateless_reset(std::span<const uint8_t> datagram) const;
  tls::PacketProtection* receive_keys(PacketNumberSpace space, bool zero_rtt);

  // --- connection_send.cc
  [[nodiscard]] Error begin(PacketNumberSpace space, ByteBuffer*& payload, size_t& budget);
  [[nodiscard]] Error finish(const SentFrame& frame, bool ack_eliciting, size_t min_payload);
  void abandon();
  [[nodiscard]] Error send_ack(PacketNumberSpace space);
  [[nodiscard]] Error send_crypto(PacketNumberSpace space);
  // Whether Handshake CRYPTO data waits to be sent, for the first time or again.
  bool handshake_crypto_pending() const;
  [[nodiscard]] Error send_single_frame(PacketNumberSpace space, const SentFrame& record, bool ack_eliciting,
                                        std::span<const uint8_t> frame, size_t min_payload);
  [[nodiscard]] Error send_handshake_done();
  [[nodiscard]] Error send_path_response(std::span<const uint8_t> data);
  bool amplification_allows(size_t size) const;
  tls::PacketProtection* send_keys(PacketNumberSpace space, bool& zero_rtt);

  // --- connection_paths.cc
  [[nodiscard]] Error on_new_connection_id(const NewConnectionIdFrame& frame);
  [[nodiscard]] Error on_retire_connection_id(const RetireConnectionIdFrame& frame);
  [[nodiscard]] Error on_path_response(const PathResponseFrame& frame);
  [[nodiscard]] Error on_new_token(const NewTokenFrame& frame);
  // Whether a datagram from `address` may be processed at all: a client
  // takes datagrams only from the server's address and the paths it chose
  // itself; a server that disabled active migration takes them only from
  // the default address once the handshake is confirmed.
  bool accepts_datagram_from(AddressKey key, std::span<const uint8_t> address) const;
  // Per-datagram path handling, for the first packet of a datagram that
  // opens (packet number `packet_number`). Dropped refuses the datagram.
  [[nodiscard]] Error on_datagram_path(uint64_t packet_number);
  // A Handshake packet arrived: its address is validated and the default.
  void on_handshake_packet_path();
  void requeue_path_frame(const SentFrame& frame);
  void on_path_frame_acked(const SentFrame& frame);
  // A packet carrying PATH_CHALLENGE or PATH_RESPONSE was acknowledged or
  // declared lost: it leaves the in-flight count of its kind.
  void path_packet_left_flight(const SentFrame& frame);
  // Scheduler steps: NEW_CONNECTION_ID, RETIRE_CONNECTION_ID, the path
  // challenges not yet sent, and NEW_TOKEN retransmissions.
  [[nodiscard]] Error send_connection_id_frames();
  [[nodiscard]] Error send_path_challenges();
  [[nodiscard]] Error send_tokens();
  [[nodiscard]] Error send_new_token_frame(size_t slot);
  // Where the packet being built goes: the challenge's address while one is
  // sent, the datagram's inside receive_datagram, else the default.
  std::optional<AddressKey> destination_key() const;

  // PacketSink, for the streams.
  [[nodiscard]] Error begin_packet(ByteBuffer*& payload, size_t& budget) override;
  [[nodiscard]] Error finish_packet(const SentFrame& frame, bool ack_eliciting, size_t min_payload) override;
  void abandon_packet() override { abandon(); }
  uint64_t congestion_room() const override {
    const uint64_t window = congestion_.window();
    return (bytes_in_flight_ >= window ? 0 : window - bytes_in_flight_) + beyond_window_allowance_;
  }

  Space& space(PacketNumberSpace s) { return spaces_[static_cast<size_t>(s)]; }
  const Space& space(PacketNumberSpace s) const { return spaces_[static_cast<size_t>(s)]; }

  Role role_ = Role::Client;
  bool started_ = false;
  Error fatal_error_ = Error::None;
  bool key_log_enabled_ = false;
  ByteBuffer key_log_;
  bool closed_ = false;
  bool idle_timed_out_ = false;
  std::optional<PeerClose> peer_close_;
  bool address_validated_ = false;
  bool handshake_confirmed_ = false;
  bool retry_processed_ = false;
  bool any_packet_processed_ = false;
  bool peer_parameters_applied_ = false;
  Time now_ = 0;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_sent_ = 0;
  std::optional<Time> idle_deadline_;

  std::array<Space, kPacketNumberSpaceCount> spaces_;
  tls::HandshakeKeys keys_;
  std::array<ByteBuffer, tls::kEncryptionLevelCount> crypto_out_;
  tls::HandshakeConnectionIds ids_;
  tls::ClientHandshake client_;
  tls::ServerHandshake server_;

  ConnectionId local_connection_id_;
  ConnectionId peer_connection_id_;
  bool peer_connection_id_from_initial_ = false;
  ByteBuffer token_;  // client: the Token of our Initial packets
  TransportParameters local_parameters_;
  TransportParameters peer_parameters_;
  QuicStreams streams_;

  RttEstimator rtt_;
  CongestionController congestion_;
  // ECN validation (RFC 9000 §13.4.2, §A.4): packets go out marked until an
  // ACK shows whether the marks arrive; marking goes on if they do and
  // stops for good when the path bleaches them, or drops marked packets
  // (kEcnTestingLosses lost before any was seen arriving).
  enum class EcnState : uint8_t { Testing, Capable, Failed };
  static constexpr uint32_t kEcnTestingLosses = 10;
  EcnState ecn_state_ = EcnState::Testing;
  uint32_t ecn_testing_lost_ = 0;
  uint8_t current_ecn_ = 0;  // of the datagram being processed
  uint64_t bytes_in_flight_ = 0;
  // Bytes that may be sent beyond the congestion window: a probe's two
  // datagrams (RFC 9002 §6.2.4: probes are not blocked by the congestion
  // controller), and the one packet that may leave as a loss starts a
  // recovery period, before the reduced window applies (RFC 9002 §7.3.2).
  uint64_t beyond_window_allowance_ = 0;
  bool handshake_done_pending_ = false;  // a lost HANDSHAKE_DONE, sent again by flush()
  // The probe backoff exponent, one for all spaces (RFC 9002 §6.2.1): a
  // timeout in one space lengthens the others' too.
  uint32_t probe_count_ = 0;
  bool clock_known_ = true;  // false until the caller's first time reading
  bool handshake_probe_received_ = false;  // in the datagram being processed
  // Client: when the last packet arrived, the base of the probe that keeps
  // an amplification-limited server going (RFC 9002 §6.2.2.1).
  Time last_received_ = 0;

  // Connection IDs (RFC 9000 §5.1).
  LocalConnectionIds local_ids_;
  PeerConnectionIds peer_ids_;
  uint64_t packet_local_sequence_ = 0;  // the local ID the packet being processed was sent to
  bool initial_processed_ = false;

  // Paths (RFC 9000 §8, §9). The address of the datagram being processed
  // (empty outside receive_datagram) and its key; the address of the
  // challenge being sent.
  Paths paths_;
  std::span<const uint8_t> current_address_;
  std::optional<AddressKey> current_key_;
  size_t current_datagram_size_ = 0;
  bool datagram_path_done_ = false;
  bool datagram_refused_ = false;
  std::optional<AddressKey> challenge_destination_;
  // The packet being built carries PATH_CHALLENGE or PATH_RESPONSE: its
  // datagram is expanded to 1200 bytes where the path's budget allows.
  bool expand_datagram_ = false;
  uint64_t challenge_counter_ = 0;
  // Packets in flight that carry PATH_CHALLENGE / PATH_RESPONSE
  // (kMaxPathPacketsInFlight each).
  size_t challenges_in_flight_ = 0;
  size_t responses_in_flight_ = 0;

  // NEW_TOKEN: a client's received tokens (a ring, oldest at token_head_),
  // a server's tokens sent and not yet acknowledged.
  std::array<ByteBuffer, kMaxValidationTokens> tokens_;
  size_t token_head_ = 0;
  size_t token_count_ = 0;
  struct TokenInFlight {
    ByteBuffer token;
    uint64_t id = 0;  // 0: free slot
    bool resend = false;
  };
  std::array<TokenInFlight, kMaxTokensInFlight> tokens_in_flight_;
  uint64_t next_token_id_ = 1;

  // AEAD limits (RFC 9001 §6.6) and key updates (RFC 9001 §6.1).
  tls::AeadLimits aead_limits_ = tls::kAes128GcmLimits;
  uint64_t packets_sealed_with_key_ = 0;
  uint64_t send_key_generation_ = 0;
  uint64_t authentication_failures_ = 0;
  // The first packet sealed with the current send keys, and whether the
  // peer has yet to acknowledge one of them since the keys last moved.
  std::optional<uint64_t> key_phase_first_packet_;
  bool key_update_unacknowledged_ = false;

  DatagramQueue queue_;
  PacketInProgress building_;
  // Server: the pending datagram holds a sealed Initial packet, sent
  // without padding, which the next (Handshake) packet joins and pads to
  // 1200 bytes (RFC 9000 §14.1, §12.2). Never open outside send_crypto.
  bool datagram_open_ = false;
  ByteBuffer long_payload_;   // frames of a long-header packet, until its Length is known
  ByteBuffer opened_packet_;  // private copy of a received packet, opened in place
  ByteBuffer frame_scratch_;  // a single small frame being assembled
};

}  // namespace wirl::quic
