// The QUIC connection's life: creating either side, the transport-error
// table, closing in both directions, the idle timer and the timer interface,
// discarding packet number spaces, and taking the peer's transport
// parameters.
#include "quic/connection.h"

#include <algorithm>

#include "quic/frame_writer.h"
#include "quic/packet_size.h"
#include "tls/key_schedule.h"

namespace wirl::quic {

TransportErrorMapping transport_error_for(Error error) {
  // RFC 9000 §20.1. The reason phrase names the internal error, which is
  // what a peer's log can show to whoever debugs the interop.
  switch (error) {
    case Error::FlowControlError: return {true, 0x03, "FlowControlError"};
    case Error::StreamLimitError: return {true, 0x04, "StreamLimitError"};
    case Error::StreamStateError: return {true, 0x05, "StreamStateError"};
    case Error::FinalSizeError: return {true, 0x06, "FinalSizeError"};
    case Error::ProtocolViolation: return {true, 0x0a, "ProtocolViolation"};
    case Error::ReservedBitsSet: return {true, 0x0a, "ReservedBitsSet"};
    case Error::StreamBufferExceeded: return {true, 0x01, "StreamBufferExceeded"};
    // A frame that does not decode, or whose type is unknown (RFC 9000 §12.4).
    case Error::Truncated:
    case Error::FrameEncodingError: return {true, 0x07, "FrameEncodingError"};
    case Error::UnknownFrameType: return {true, 0x07, "UnknownFrameType"};
    case Error::TransportParameterError: return {true, 0x08, "TransportParameterError"};
    case Error::ConnectionIdLimitError: return {true, 0x09, "ConnectionIdLimitError"};
    default: return {};
  }
}

Error QuicConnection::start_client(const ClientConnectionConfig& config, Time now) {
  role_ = Role::Client;
  started_ = true;
  key_log_enabled_ = config.key_log;
  now_ = now;
  clock_known_ = config.clock_known;
  local_parameters_ = config.local_parameters;
  streams_.configure(role_, local_parameters_);
  local_connection_id_ = config.connection_id;
  peer_connection_id_ = config.connection_id;
  local_ids_.start(local_connection_id_);
  ids_.original_destination = config.connection_id;
  ids_.client_source = config.connection_id;
  if (!token_.append(config.token)) return Error::OutOfMemory;

  Result<tls::InitialKeys> initial = tls::derive_initial_keys(config.connection_id.view());
  if (!initial.ok()) return initial.error();
  Error error = keys_.initial_send.install(initial.value().client);
  if (error == Error::None) error = keys_.initial_receive.install(initial.value().server);
  if (error != Error::None) return error;

  error = client_.start(config.handshake, handshake_io());
  if (error != Error::None) return error == Error::OutOfMemory ? error : Error::ProtocolViolation;
  if (config.remembered_parameters != nullptr) {
    // RFC 9000 §7.4.1: what belonged to the earlier connection (its reset
    // token, its connection IDs, its ACK delay settings) is not reused;
    // until the server's new parameters arrive the defaults apply.
    TransportParameters remembered = *config.remembered_parameters;
    remembered.stateless_reset_token.reset();
    remembered.ack_delay_exponent.reset();
    remembered.max_ack_delay.reset();
    remembered.original_destination_connection_id.reset();
    remembered.initial_source_connection_id.reset();
    remembered.retry_source_connection_id.reset();
    remembered.preferred_address = false;
    apply_peer_parameters(remembered);
  }
  error = send_crypto(PacketNumberSpace::Initial);
  return error == Error::AmplificationLimited ? Error::None : error;
}

Error QuicConnection::start_server(const ServerConnectionConfig& config,
                                   std::span<const uint8_t> initial_destination_id,
                                   std::span<const uint8_t> initial_source_id, Time now) {
  role_ = Role::Server;
  started_ = true;
  key_log_enabled_ = config.key_log;
  now_ = now;
  local_parameters_ = config.local_parameters;
  streams_.configure(role_, local_parameters_);
  ConnectionId client_destination;
  ConnectionId client_source;
  if (!ConnectionId::from_bytes(initial_destination_id, client_destination) ||
      !ConnectionId::from_bytes(initial_source_id, client_source))
    return Error::ProtocolViolation;
  local_connection_id_ = config.server_connection_id.value_or(client_destination);
  peer_connection_id_ = client_source;
  peer_connection_id_from_initial_ = true;
  local_ids_.start(local_connection_id_);
  peer_ids_.start(peer_connection_id_);
  address_validated_ = config.address_validated;
  ids_.client_source = client_source;
  ids_.server_source = local_connection_id_;
  if (config.original_destination_connection_id) {
    // The endpoint answered the client's first Initial with a Retry: the
    // client now addresses us by the Retry's Source Connection ID, which
    // keys the Initial packets, and both IDs go into our transport
    // parameters (RFC 9000 §7.3).
    ids_.original_destination = *config.original_destination_connection_id;
    ids_.retry_sent = true;
    ids_.retry_source = config.server_connection_id;
  } else {
    ids_.original_destination = client_destination;
  }

  Result<tls::InitialKeys> initial = tls::derive_initial_keys(client_destination.view());
  if (!initial.ok()) return initial.error();
  Error error = keys_.initial_send.install(initial.value().server);
  if (error == Error::None) error = keys_.initial_receive.install(initial.value().client);
  if (error != Error::None) return error;
  error = server_.start(config.handshake);
  if (error != Error::None) return error == Error::OutOfMemory ? error : Error::ProtocolViolation;
  return Error::None;
}

bool QuicConnection::handshake_complete() const {
  return role_ == Role::Client ? client_.complete() : server_.complete();
}

tls::TlsAlert QuicConnection::handshake_alert() const {
  return role_ == Role::Client ? client_.alert() : server_.failure_alert();
}

const char* QuicConnection::handshake_failure_reason() const {
  const char* reason = role_ == Role::Client ? client_.failure_reason() : "";
  return reason[0] != '\0' ? reason : tls::alert_name(handshake_alert());
}

void QuicConnection::store_fatal(Error error) {
  fatal_error_ = error;
  closed_ = true;
  for (Space& s : spaces_) s.received.ack_needed = false;
  queue_.clear();
}

Error QuicConnection::fail(Error error) {
  if (error == Error::OutOfMemory) {
    store_fatal(error);
    return error;
  }
  if (closed_) return error;
  // A stream table that overflowed closes with its own reason; otherwise
  // the error's transport code and name.
  if (const char* reason = streams_.close_reason()) {
    std::string_view text(reason);
    (void)close(false, 0x01, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    return error;
  }
  TransportErrorMapping mapping = transport_error_for(error);
  if (mapping.close) {
    std::string_view text(mapping.reason);
    Error close_error = close(false, mapping.code, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (close_error == Error::OutOfMemory) return close_error;
  }
  return error;
}

Error QuicConnection::close(bool application, uint64_t error_code, std::span<const uint8_t> reason) {
  if (fatal_error_ != Error::None) return fatal_error_;
  if (closed_) return Error::None;
  // RFC 9000 §10.2.3: the close goes in a packet the peer can read. Once the
  // handshake is confirmed that is a 1-RTT packet alone; before, the peer
  // may not have our newest keys yet, so the close goes in every space we
  // still have keys for, oldest first. A client with Handshake keys knows
  // the server has them too and leaves out the Initial packet.
  const bool confirmed = handshake_confirmed_ || space(PacketNumberSpace::Handshake).discarded;
  bool spaces[kPacketNumberSpaceCount] = {};
  spaces[static_cast<size_t>(PacketNumberSpace::Application)] = keys_.one_rtt.installed();
  if (!confirmed) {
    const bool handshake = keys_.handshake_send.installed();
    spaces[static_cast<size_t>(PacketNumberSpace::Handshake)] = handshake;
    spaces[static_cast<size_t>(PacketNumberSpace::Initial)] =
        keys_.initial_send.installed() && !(role_ == Role::Client && handshake);
  }
  bool sent = false;
  Error error = Error::None;
  for (size_t i = 0; i < kPacketNumberSpaceCount; ++i) {
    const auto which = static_cast<PacketNumberSpace>(i);
    if (!spaces[i] || space(which).discarded) continue;
    // An application close outside 1-RTT would show application state to
    // a peer not yet authenticated: there it is a transport close with
    // APPLICATION_ERROR and no reason; the 1-RTT packet carries the real one.
    const bool one_rtt = which == PacketNumberSpace::Application;
    const bool application_frame = application && one_rtt;
    const uint64_t code = application && !one_rtt ? 0x0c : error_code;
    const std::span<const uint8_t> phrase = application && !one_rtt ? std::span<const uint8_t>() : reason;
    frame_scratch_.clear();
    error = append_connection_close_frame(frame_scratch_, application_frame, code, phrase);
    if (error != Error::None) return error;
    building_.exempt_from_queue_limit = true;
    error = send_single_frame(which, SentFrame{}, false, frame_scratch_.view(), kMinimumFramePayloadLength);
    building_.exempt_from_queue_limit = false;
    if (error == Error::None) {
      sent = true;
    } else if (error != Error::AmplificationLimited) {
      return error;
    }
  }
  // Nothing could go (the server's anti-amplification limit): not closed yet.
  if (!sent) return error == Error::None ? Error::ProtocolViolation : error;
  closed_ = true;
  return Error::None;
}

uint64_t QuicConnection::effective_idle_timeout() const {
  uint64_t local = local_parameters_.max_idle_timeout.value_or(0);
  uint64_t peer = peer_parameters_applied_ ? peer_parameters_.max_idle_timeout.value_or(0) : 0;
  uint64_t timeout = local == 0 ? peer : (peer == 0 ? local : std::min(local, peer));
  return milliseconds(timeout);
}

void QuicConnection::restart_idle_timer(Time now) {
  uint64_t timeout = effective_idle_timeout();
  if (timeout == 0) {
    idle_deadline_.reset();
  } else {
    idle_deadline_ = add_time(now, timeout);
  }
}

std::optional<Time> QuicConnection::next_timeout() const {
  if (!started_ || closed_ || fatal_error_ != Error::None) return std::nullopt;
  std::optional<Time> recovery = recovery_deadline();
  if (!recovery) return idle_deadline_;
  if (!idle_deadline_) return recovery;
  return std::min(*recovery, *idle_deadline_);
}

Error QuicConnection::handle_timeout(Time now) {
  set_clock(now);
  if (fatal_error_ != Error::None) return fatal_error_;
  if (closed_) return Error::ProtocolViolation;
  if (idle_deadline_ && now >= *idle_deadline_) {
    // RFC 9000 §10.1: an idle connection closes silently.
    closed_ = true;
    idle_timed_out_ = true;
    return Error::None;
  }
  if (Error error = on_recovery_timers(now); error != Error::None) return error;
  return flush();
}

void QuicConnection::discard_space(PacketNumberSpace which) {
  Space& s = space(which);
  if (s.discarded) return;
  s.discarded = true;
  s.sent.remove_if([&](SentPacket& packet) {
    leave_flight(which, packet);
    return true;
  });
  s.loss_time.reset();
  // Discarding keys is progress: the probe timer starts afresh (RFC 9002 §6.2.1).
  probe_count_ = 0;
  s.received.ack_needed = false;
  s.crypto_receive.release();
  s.crypto_retransmit.release();
  crypto_out_[static_cast<size_t>(which)].release();
  if (which == PacketNumberSpace::Initial) {
    keys_.initial_send.clear();
    keys_.initial_receive.clear();
  } else if (which == PacketNumberSpace::Handshake) {
    keys_.handshake_send.clear();
    keys_.handshake_receive.clear();
  }
}

void QuicConnection::apply_peer_parameters(const TransportParameters& peer) {
  peer_parameters_ = peer;
  peer_parameters_applied_ = true;
  streams_.apply_peer_parameters(peer);
}

}  // namespace wirl::quic
