// The server handshake engine: ClientHello checks, PSK selection, the first
// flight with its keys, and the client Finished.
#include "tls/server_handshake.h"

#include <algorithm>

#include "tls/crypto_memory.h"
#include "tls/key_log.h"
#include "tls/server_messages.h"
#include "tls/server_signature.h"

namespace wirl::tls {
namespace {

constexpr Error kRefused = Error::ProtocolViolation;

// The flight's bytes besides the certificates, the configured transport
// parameters and the signature: the fixed fields, three connection IDs, an
// ALPN name and a Finished, with room to spare.
constexpr size_t kFlightOverhead = 1024;

Error refusal(Error error) { return error == Error::OutOfMemory ? error : kRefused; }

Error install_keys(PacketProtection& keys, const Secret& secret) {
  Result<PacketKeys> derived = derive_packet_keys(secret);
  if (!derived.ok()) return derived.error();
  return keys.install(derived.value());
}

ByteBuffer& crypto_out(HandshakeIo io, EncryptionLevel level) { return io.crypto_out[static_cast<size_t>(level)]; }

}  // namespace

Error ServerHandshake::start(const ServerHandshakeConfig& config) {
  if (stage_ != 0 || credentials_ != nullptr || failure_ != Error::None) return Error::LocalProtocol;
  if (config.credentials == nullptr || config.credentials->chain.empty()) return Error::LocalProtocol;
  if (config.alpn.size() > kMaxAlpnSize) return Error::EncodingError;
  if (Error error = configure_key_exchange_groups(config.key_exchange_groups, groups_); error != Error::None)
    return error;
  if (!transport_parameters_.append(config.transport_parameters)) return Error::OutOfMemory;
  if (config.resumption) {
    if (!resumption_identity_.append(config.resumption->identity)) {
      transport_parameters_.release();
      return Error::OutOfMemory;
    }
    resumption_psk_ = config.resumption->psk;
  }
  credentials_ = config.credentials;
  tickets_ = config.tickets;
  random_ = config.random;
  ephemeral_seed_ = config.ephemeral_seed;
  std::copy(config.alpn.begin(), config.alpn.end(), alpn_.begin());
  alpn_size_ = config.alpn.size();
  return Error::None;
}

HandshakeProgress ServerHandshake::process(EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
  if (failure_ != Error::None) return failure_;
  if (credentials_ == nullptr) return Error::LocalProtocol;  // not started
  Result<size_t> result = process_messages(level, data, io);
  if (!result.ok()) failure_ = result.error();
  return result;
}

Result<size_t> ServerHandshake::process_messages(EncryptionLevel level, std::span<const uint8_t> data,
                                                 HandshakeIo io) {
  size_t consumed = 0;
  while (consumed < data.size()) {
    std::span<const uint8_t> rest = data.subspan(consumed);
    // RFC 9001 §4.1.3: each message belongs to one encryption level. The
    // server still holds its Initial keys when the client's Finished is
    // due, so a Finished in Initial packets must be refused here.
    const bool client_hello = rest[0] == static_cast<uint8_t>(HandshakeType::ClientHello) && stage_ == 0 &&
                              level == EncryptionLevel::Initial;
    const bool finished = rest[0] == static_cast<uint8_t>(HandshakeType::Finished) && stage_ == 1 &&
                          level == EncryptionLevel::Handshake;
    if (!client_hello && !finished) return refuse(TlsAlert::UnexpectedMessage);
    HandshakeMessage message;
    Result<bool> complete = read_handshake_message(rest, message);
    if (!complete.ok()) return complete.error();
    if (!complete.value()) return consumed;
    Error error = client_hello ? on_client_hello(message, io) : on_client_finished(message);
    if (error != Error::None) return error;
    consumed += message.whole.size();
  }
  return consumed;
}

Error ServerHandshake::refuse(TlsAlert alert) {
  failure_alert_ = alert;
  return kRefused;
}

Error ServerHandshake::on_client_hello(const HandshakeMessage& message, HandshakeIo io) {
  ParsedClientHello hello;
  Error error = parse_client_hello(message.body, hello);
  if (error != Error::None) return refuse(hello.failure);
  if (retry_group_ != 0 && (error = check_second_client_hello(hello)) != Error::None) return error;

  // RFC 9000 §7.3: the client's parameters must name the Source Connection ID
  // of its Initial packets and nothing only a server may send. Failures keep
  // their own error: TRANSPORT_PARAMETER_ERROR (RFC 9000 §7.4).
  Result<quic::TransportParameters> parameters = quic::decode_transport_parameters(hello.transport_parameters);
  if (!parameters.ok()) return parameters.error();
  error = quic::validate_client_transport_parameters(parameters.value(), io.ids.client_source.view());
  if (error != Error::None) return error;
  // A server that sent a Retry must name its Source Connection ID (RFC 9000
  // §7.3); without it the client could not authenticate the Retry.
  if (io.ids.retry_sent && !io.ids.retry_source) return kRefused;

  if (alpn_size_ != 0) {
    // RFC 9001 §8.1: no common application protocol ends the handshake.
    std::span<const uint8_t> served(alpn_.data(), alpn_size_);
    if (!hello.alpn_names || !alpn_list_contains(*hello.alpn_names, served))
      return refuse(TlsAlert::NoApplicationProtocol);
  }

  // The preferred accepted group the client sent a share for.
  std::span<const uint16_t> groups = groups_.view();
  const ParsedClientHello::Share* share = nullptr;
  for (uint16_t group : groups) {
    if ((share = hello.share_of(group)) != nullptr) break;
  }
  if (share == nullptr) {
    // RFC 8446 §4.1.1, §4.2.8: no share the server can use. A group both
    // sides support gets a HelloRetryRequest (one only: a second
    // ClientHello has the share asked for); none ends the handshake.
    for (uint16_t group : groups) {
      if (contains_u16(hello.supported_groups, group)) return send_hello_retry_request(message, group, io);
    }
    return refuse(TlsAlert::HandshakeFailure);
  }

  Result<std::optional<PskChoice>> psk = choose_psk(hello, message);
  if (!psk.ok()) return psk.error();
  if ((error = transcript_.update(message.whole)) != Error::None) return error;
  // RFC 8446 §4.4.2.2: without a scheme the client can verify, the server
  // cannot authenticate itself. A resumed handshake signs nothing.
  SignatureScheme scheme = SignatureScheme::EcdsaSecp256r1Sha256;
  if (!psk.value()) {
    std::optional<SignatureScheme> chosen =
        choose_signature_scheme(credentials_->signature_schemes(), hello.signature_algorithms);
    if (!chosen) return refuse(TlsAlert::HandshakeFailure);
    scheme = *chosen;
  }
  if ((error = compose_flight(*share, psk.value(), scheme, hello.random, io)) != Error::None) return error;
  peer_transport_parameters_ = parameters.value();
  first_client_hello_.release();
  return Error::None;
}

Error ServerHandshake::check_second_client_hello(const ParsedClientHello& hello) {
  // The first one parsed when it arrived; it is kept as it was.
  ParsedClientHello first;
  if (parse_client_hello(first_client_hello_.view(), first) != Error::None) return Error::LocalProtocol;
  // RFC 8446 §4.1.2: everything but what the retry changes is repeated;
  // the key share is the one asked for, alone (§4.2.8); early data is not
  // permitted; and this server sent no cookie to echo (§4.2.2).
  if (!same_client_hello_apart_from_retry(first, hello) || hello.key_share_count != 1 ||
      hello.share_of(retry_group_) == nullptr || hello.early_data || hello.cookie)
    return refuse(TlsAlert::IllegalParameter);
  return Error::None;
}

Error ServerHandshake::send_hello_retry_request(const HandshakeMessage& client_hello, uint16_t group,
                                                HandshakeIo io) {
  // RFC 8446 §4.4.1: the transcript continues from a message_hash standing
  // in for the first ClientHello, then the HelloRetryRequest.
  Result<Digest> first_hello_hash = sha256(client_hello.whole);
  if (!first_hello_hash.ok()) return first_hello_hash.error();
  std::array<uint8_t, kHandshakeHeaderSize + kSha256Size> message_hash{
      static_cast<uint8_t>(HandshakeType::MessageHash), 0, 0, static_cast<uint8_t>(kSha256Size)};
  std::copy(first_hello_hash.value().begin(), first_hello_hash.value().end(),
            message_hash.begin() + kHandshakeHeaderSize);

  ByteBuffer& out = crypto_out(io, EncryptionLevel::Initial);
  const size_t start = out.size();
  HandshakeWriter w(out);
  write_hello_retry_request(w, group);
  Error error = w.error();
  if (error == Error::None) error = transcript_.update(message_hash);
  if (error == Error::None) error = transcript_.update(out.view().subspan(start));
  if (error == Error::None && !first_client_hello_.append(client_hello.body)) error = Error::OutOfMemory;
  if (error != Error::None) {
    out.truncate(start);
    return error;
  }
  retry_group_ = group;
  return Error::None;
}

Result<std::optional<ServerHandshake::PskChoice>> ServerHandshake::choose_psk(const ParsedClientHello& hello,
                                                                              const HandshakeMessage& message) {
  std::optional<PskChoice> choice;
  if (!hello.psk_offered) return choice;
  if (resumption_psk_ && std::ranges::equal(hello.psk_identity, resumption_identity_.view())) {
    choice = PskChoice{*resumption_psk_, false, std::nullopt};
  } else if (tickets_ != nullptr) {
    std::optional<StoredTicketMatch> match = tickets_->find(hello.psk_identity, hello.obfuscated_ticket_age);
    if (match) choice = PskChoice{match->psk, match->early_data_allowed, match->entry};
  }
  if (!choice) return choice;  // unknown identity: a full handshake

  // RFC 8446 §4.2.11.2: the binder covers the ClientHello up to the binders
  // list, which is the last kSingleBindersListSize bytes, after the
  // transcript so far (the HelloRetryRequest and what stands for the first
  // ClientHello, if there was one). A wrong binder ends the handshake rather
  // than falling back to a full one.
  std::span<const uint8_t> truncated = message.whole.first(message.whole.size() - kSingleBindersListSize);
  Result<Digest> truncated_hash = Error::OutOfMemory;
  if (retry_group_ == 0) {
    truncated_hash = sha256(truncated);
  } else {
    TranscriptHash transcript;
    Error error = transcript.copy_from(transcript_);
    if (error == Error::None) error = transcript.update(truncated);
    truncated_hash = error == Error::None ? transcript.digest() : Result<Digest>(error);
  }
  if (!truncated_hash.ok()) return truncated_hash.error();
  Result<Digest> binder = compute_psk_binder(choice->psk, truncated_hash.value());
  if (!binder.ok()) return binder.error();
  if (!constant_time_equal(binder.value(), hello.binder)) return kRefused;
  choice->early_data = choice->early_data && hello.early_data;
  return choice;
}

Error ServerHandshake::compose_flight(const ParsedClientHello::Share& share,
                                      const std::optional<PskChoice>& psk, SignatureScheme scheme,
                                      std::span<const uint8_t> client_random, HandshakeIo io) {
  const Secret* psk_secret = psk ? &psk->psk : nullptr;
  const bool early_data = psk && psk->early_data;
  std::optional<Secret> early_traffic_secret;
  if (early_data) {
    // RFC 8446 §7.1: the early secret hashes the ClientHello alone.
    Result<Digest> hello_hash = transcript_.digest();
    if (!hello_hash.ok()) return hello_hash.error();
    Result<Secret> secret = derive_client_early_traffic_secret(*psk_secret, hello_hash.value());
    if (!secret.ok()) return secret.error();
    early_traffic_secret = secret.value();
  }

  // One allocation for the whole flight: the chain and the transport
  // parameters are its only parts of any size.
  size_t chain_size = 0;
  for (size_t i = 0; i < credentials_->chain.size(); ++i) chain_size += credentials_->chain.entry(i).size() + 5;
  flight_.clear();
  const size_t signature_size = psk ? 0 : credentials_->max_signature_size();
  if (!flight_.reserve_more(kFlightOverhead + chain_size + signature_size + transport_parameters_.size()))
    return Error::OutOfMemory;
  HandshakeWriter w(flight_);
  Error error = key_.generate(share.group, ephemeral_seed_);
  if (error != Error::None) return error;
  ServerHelloFields server_hello{random_, share.group, key_.public_key(), std::nullopt};
  if (psk) server_hello.selected_identity = 0;
  write_server_hello(w, server_hello);
  if (w.error() != Error::None) return w.error();
  const size_t server_hello_end = flight_.size();
  error = transcript_.update(flight_.view());
  if (error != Error::None) return error;

  // RFC 8446 §4.2.8.2, §7.4.2: an invalid point or a low-order X25519 key.
  Result<Secret> shared = key_.shared_secret(share.key);
  if (!shared.ok()) return shared.error() == Error::OutOfMemory ? shared.error() : refuse(TlsAlert::IllegalParameter);
  Result<Digest> hello_hash = transcript_.digest();
  if (!hello_hash.ok()) return hello_hash.error();
  Result<HandshakeSecrets> secrets = derive_handshake_secrets(psk_secret, shared.value(), hello_hash.value());
  if (!secrets.ok()) return secrets.error();
  handshake_secrets_ = secrets.value();
  key_.wipe();
  wipe_secret(ephemeral_seed_);

  // The server's transport parameters: the configured set, then the
  // connection IDs that authenticate this connection (RFC 9000 §7.3).
  const ConnectionIdParameter connection_ids[] = {
      {quic::TransportParameterId::OriginalDestinationConnectionId, &io.ids.original_destination},
      {quic::TransportParameterId::InitialSourceConnectionId, &io.ids.server_source},
      {quic::TransportParameterId::RetrySourceConnectionId, io.ids.retry_sent ? &*io.ids.retry_source : nullptr},
  };
  EncryptedExtensionsFields extensions;
  extensions.transport_parameters = transport_parameters_.view();
  extensions.connection_ids = std::span<const ConnectionIdParameter>(connection_ids, io.ids.retry_sent ? 3 : 2);
  extensions.alpn = std::span<const uint8_t>(alpn_.data(), alpn_size_);
  extensions.early_data = early_data;
  size_t at = flight_.size();
  write_encrypted_extensions(w, extensions);
  // RFC 8446 §4.4.2: a resumed handshake is authenticated by the PSK; the
  // server sends no Certificate and no CertificateVerify.
  if (!psk) write_certificate(w, credentials_->chain);
  if (w.error() != Error::None) return w.error();
  if ((error = transcript_.update(flight_.view().subspan(at))) != Error::None) return error;
  if (!psk) {
    Result<Digest> certificate_hash = transcript_.digest();
    if (!certificate_hash.ok()) return certificate_hash.error();
    at = flight_.size();
    error = write_signed_certificate_verify(w, *credentials_, scheme, certificate_hash.value());
    if (error != Error::None) return refusal(error);
    if (w.error() != Error::None) return w.error();
    if ((error = transcript_.update(flight_.view().subspan(at))) != Error::None) return error;
  }
  Result<Digest> verify_hash = transcript_.digest();
  if (!verify_hash.ok()) return verify_hash.error();

  Result<Digest> verify_data = compute_finished(handshake_secrets_.server_handshake_traffic_secret, verify_hash.value());
  if (!verify_data.ok()) return verify_data.error();
  at = flight_.size();
  write_finished(w, verify_data.value());
  if (w.error() != Error::None) return w.error();
  if ((error = transcript_.update(flight_.view().subspan(at))) != Error::None) return error;
  Result<Digest> finished_hash = transcript_.digest();
  if (!finished_hash.ok()) return finished_hash.error();
  Result<ApplicationSecrets> application =
      derive_application_secrets(handshake_secrets_.master_secret, finished_hash.value());
  if (!application.ok()) return application.error();

  // Commit: keys first (RFC 9001 §4.1.4: the server may send 1-RTT data
  // right after its flight), then the flight split at the ServerHello.
  if ((error = install_keys(io.keys.handshake_send, handshake_secrets_.server_handshake_traffic_secret)) !=
          Error::None ||
      (error = install_keys(io.keys.handshake_receive, handshake_secrets_.client_handshake_traffic_secret)) !=
          Error::None ||
      (error = io.keys.one_rtt.install(application.value().server, application.value().client)) != Error::None)
    return error;
  if (early_traffic_secret && (error = install_keys(io.keys.zero_rtt, *early_traffic_secret)) != Error::None)
    return error;
  // The key log names every secret by the client's random (tls/key_log.h).
  if ((early_traffic_secret && !append_key_log_line(io.key_log, KeyLogLabel::ClientEarlyTrafficSecret, client_random,
                                                    *early_traffic_secret)) ||
      !append_key_log_line(io.key_log, KeyLogLabel::ClientHandshakeTrafficSecret, client_random,
                           handshake_secrets_.client_handshake_traffic_secret) ||
      !append_key_log_line(io.key_log, KeyLogLabel::ServerHandshakeTrafficSecret, client_random,
                           handshake_secrets_.server_handshake_traffic_secret) ||
      !append_key_log_line(io.key_log, KeyLogLabel::ClientTrafficSecret0, client_random, application.value().client) ||
      !append_key_log_line(io.key_log, KeyLogLabel::ServerTrafficSecret0, client_random, application.value().server))
    return Error::OutOfMemory;
  std::span<const uint8_t> flight = flight_.view();
  if (!crypto_out(io, EncryptionLevel::Initial).append(flight.first(server_hello_end)) ||
      !crypto_out(io, EncryptionLevel::Handshake).append(flight.subspan(server_hello_end)))
    return Error::OutOfMemory;
  flight_.release();

  if (early_data && psk->ticket_entry && tickets_ != nullptr) tickets_->claim_early_data(*psk->ticket_entry);
  psk_accepted_ = psk.has_value();
  early_data_accepted_ = early_data;
  stage_ = 1;
  return Error::None;
}

Error ServerHandshake::on_client_finished(const HandshakeMessage& message) {
  if (message.body.size() != kFinishedSize) return kRefused;
  Result<Digest> server_finished_hash = transcript_.digest();
  if (!server_finished_hash.ok()) return server_finished_hash.error();
  Error error =
      verify_finished(handshake_secrets_.client_handshake_traffic_secret, server_finished_hash.value(), message.body);
  if (error != Error::None) return refusal(error);
  if ((error = transcript_.update(message.whole)) != Error::None) return error;
  Result<Digest> client_finished_hash = transcript_.digest();
  if (!client_finished_hash.ok()) return client_finished_hash.error();
  Result<Secret> resumption =
      derive_resumption_master_secret(handshake_secrets_.master_secret, client_finished_hash.value());
  if (!resumption.ok()) return resumption.error();
  resumption_master_secret_ = resumption.value();
  completion_pending_ = true;
  stage_ = 2;
  return Error::None;
}

Result<Secret> ServerHandshake::issue_session_ticket(const NewSessionTicketFields& fields, HandshakeIo io) {
  // RFC 8446 §4.6.1: tickets follow the client Finished, whose transcript
  // the resumption master secret needs.
  if (stage_ != 2 || !resumption_master_secret_) return Error::LocalProtocol;
  if (Error error = check_new_session_ticket(fields); error != Error::None) return error;
  Result<Secret> psk = derive_resumption_psk(*resumption_master_secret_, fields.nonce);
  if (!psk.ok()) return psk.error();
  Error error = write_new_session_ticket(fields, crypto_out(io, EncryptionLevel::Application));
  if (error != Error::None) return error;
  return psk.value();
}

std::optional<quic::TransportParameters> ServerHandshake::take_peer_transport_parameters() {
  std::optional<quic::TransportParameters> taken = std::move(peer_transport_parameters_);
  peer_transport_parameters_.reset();
  return taken;
}

bool ServerHandshake::take_completion() {
  bool pending = completion_pending_;
  completion_pending_ = false;
  return pending;
}

}  // namespace wirl::tls
