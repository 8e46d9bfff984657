// The H3Connection engine: creating the QUIC connection (at construction for
// a client, from the first Initial for a server) and the checks made before
// QUIC sees a datagram.
#include "h3/connection.h"

#include "quic/packet_header.h"

namespace wirl::h3 {

Error H3Connection::start_client(const quic::ClientConnectionConfig& config, quic::Time now) {
  started_ = true;
  return quic_.start_client(config, now);
}

ReceiveResult H3Connection::receive_datagram(std::span<const uint8_t> datagram, quic::Time now,
                                             std::span<const uint8_t> address_key, uint8_t ecn) {
  if (!raw_streams_ && layer_.pending_events() >= kMaxQueuedEvents) return {ReceiveOutcome::EventQueueFull};
  if (!started_) {
    // A server's first datagram creates its connection, and only a client's
    // Initial can do that (RFC 9000 §7.2).
    if (datagram.empty() || (datagram[0] & 0x80) == 0) return {ReceiveOutcome::NotAnInitial};
    Result<quic::LongHeader> header = quic::parse_long_header(datagram);
    if (!header.ok()) return {ReceiveOutcome::MalformedInitial};
    if (header.value().type != quic::LongPacketType::Initial) return {ReceiveOutcome::NotAnInitial};
    if (setup_ == nullptr) return {ReceiveOutcome::NoServerConfiguration};
    quic::ServerConnectionConfig config;
    const tls::ServerCredentials& credentials =
        setup_->shared_credentials != nullptr ? *setup_->shared_credentials : setup_->credentials;
    config.handshake.credentials = &credentials;
    config.handshake.random = setup_->random;
    config.handshake.ephemeral_seed = setup_->ephemeral_seed;
    config.handshake.alpn = setup_->alpn.view();
    config.handshake.transport_parameters = setup_->transport_parameters.view();
    if (setup_->has_resumption)
      config.handshake.resumption = tls::ServerResumption{setup_->resumption_identity.view(), setup_->resumption_psk};
    config.local_parameters = setup_->local_parameters;
    config.server_connection_id = setup_->server_connection_id;
    config.original_destination_connection_id = setup_->original_destination_connection_id;
    config.address_validated = setup_->address_validated;
    config.key_log = setup_->key_log;
    if (!setup_->ticket_keys.empty()) {
      // Tickets resume only on a server with this identity and protocol;
      // their ages are judged by the time the handshake starts (ms).
      if (credentials.chain.empty()) return {ReceiveOutcome::Failed, Error::LocalProtocol};
      Result<tls::Digest> identity = tls::sha256(credentials.chain.entry(0));
      if (!identity.ok()) return {ReceiveOutcome::Failed, identity.error()};
      ticket_binding_ = tls::TicketBinding{setup_->alpn.view(), identity.value(),
                                           tls::zero_rtt_limits(setup_->local_parameters)};
      ticket_lookup_.emplace(setup_->ticket_keys, ticket_binding_, now / 1000);
      config.handshake.tickets = &*ticket_lookup_;
    }
    started_ = true;
    Error error = quic_.start_server(config, header.value().destination_connection_id,
                                     header.value().source_connection_id, now);
    if (error != Error::None) return {ReceiveOutcome::Failed, error};
  }
  received_ = true;
  // Streams paused by a full event queue are read on first: their bytes
  // came before this datagram's.
  if (!raw_streams_ && layer_.has_paused_streams()) {
    if (Error error = layer_.resume_paused(); error != Error::None) {
      (void)quic_.flush();
      return {ReceiveOutcome::Failed, error};
    }
  }
  Error error = quic_.receive_datagram(datagram, now, address_key, ecn);
  if (error != Error::None) return {ReceiveOutcome::Failed, error};
  if (!raw_streams_) {
    error = layer_.process_streams();
    if (error != Error::None) {
      // A connection error has queued its CONNECTION_CLOSE; whatever else
      // is ready goes with it.
      (void)quic_.flush();
      return {ReceiveOutcome::Failed, error};
    }
  }
  // What the datagram made possible (acknowledgements, credit, data that
  // waited for either) is built into packets by the next flush(), when the
  // application asks for datagrams: every datagram received before that is
  // acknowledged by one ACK frame, and a response written by several calls
  // leaves in as few packets as its size needs.
  return {};
}

Result<tls::Secret> H3Connection::send_session_ticket(const tls::NewSessionTicketFields& fields,
                                                     std::span<const uint8_t, tls::kGcmNonceSize> seal_nonce) {
  if (!started_) return Error::LocalProtocol;
  if (role_ != quic::Role::Server || setup_ == nullptr || setup_->ticket_keys.empty())
    return quic_.send_session_ticket(fields);
  // The PSK goes inside the ticket, so it is derived first; before the
  // client Finished there is none and nothing is sent.
  const std::optional<tls::Secret>& resumption = quic_.server_handshake().resumption_master_secret();
  if (!resumption || !quic_.handshake_confirmed() || fields.ticket.empty() ||
      fields.ticket.size() > tls::kMaxTicketDataSize || fields.nonce.size() > tls::kMaxTicketNonceSize)
    return Error::LocalProtocol;
  Result<tls::Secret> psk = tls::derive_resumption_psk(*resumption, fields.nonce);
  if (!psk.ok()) return psk.error() == Error::OutOfMemory ? psk.error() : Error::LocalProtocol;
  const tls::TicketState state{psk.value(), quic_.last_time() / 1000, fields.lifetime, fields.age_add,
                               fields.max_early_data_size};
  sealed_ticket_.clear();
  Error error = setup_->ticket_keys.seal(state, ticket_binding_, fields.ticket, seal_nonce, sealed_ticket_);
  if (error != Error::None) return error;
  tls::NewSessionTicketFields sealed = fields;
  sealed.ticket = sealed_ticket_.view();
  return quic_.send_session_ticket(sealed);
}

bool H3Connection::session_resumed() const {
  if (!started_) return false;
  return role_ == quic::Role::Server ? quic_.server_handshake().psk_accepted()
                                     : quic_.client_handshake().psk_accepted();
}

Error H3Connection::handle_timeout(quic::Time now) {
  if (!started_) return Error::None;
  return quic_.handle_timeout(now);
}

Error H3Connection::flush() {
  if (!started_) return Error::None;
  return quic_.flush();
}

bool H3Connection::use_raw_streams() {
  if (received_) return false;
  raw_streams_ = true;
  return true;
}

}  // namespace wirl::h3
