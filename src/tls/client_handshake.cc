// The client handshake engine: ClientHello, ServerHello, the server's flight,
// the client Finished, and tickets afterwards.
#include "tls/client_handshake.h"

#include <algorithm>

#include "tls/certificate_verify.h"
#include "tls/crypto_memory.h"
#include "tls/key_log.h"
#include "tls/leaf_public_key.h"
#include "tls/server_messages.h"
#include "tls/signature_scheme.h"

namespace wirl::tls {
namespace {

// Drives the client side of one handshake through stage_: 0 before start, 1 awaiting ServerHello,
// 2 awaiting the server's flight, 3 complete and taking tickets. start validates and copies the
// configuration and queues the ClientHello; process then feeds received bytes to the handler for
// the current stage. The handlers share one running transcript, and each digest must be taken at
// an exact point in the message order, so updates and digests cannot be reordered. Refusals of
// peer data go through refuse, which records an alert and a reason, and process makes a failure
// permanent.
constexpr Error kRefused = Error::ProtocolViolation;

// A failure of a derivation or check on the peer's data refuses the
// handshake; only an allocation failure keeps its own name.
Error refusal(Error error) { return error == Error::OutOfMemory ? error : kRefused; }

// Expands a traffic secret into packet keys and installs them in one direction's protection. If
// the derivation fails, keys is not touched and the derivation's own error is passed on.
Error install_keys(PacketProtection& keys, const Secret& secret) {
  Result<PacketKeys> derived = derive_packet_keys(secret);
  if (!derived.ok()) return derived.error();
  return keys.install(derived.value());
}

}  // namespace

// Checks that need only the configuration come first, before any of it is copied into members. The
// call is accepted only in stage 0 with no recorded failure, so a handshake in progress cannot
// have its random, key or transcript replaced. Success is marked by the last assignment, stage_ =
// 1.
Error ClientHandshake::start(const ClientHandshakeConfig& config, HandshakeIo io) {
  if (stage_ != 0 || failure_ != Error::None) return Error::LocalProtocol;
  if (config.alpn.size() > kMaxAlpnSize) return Error::EncodingError;
  // The identity's length travels in a 16-bit field, so 65535 bytes is the largest that can be
  // encoded and 65536 gives EncodingError. An empty identity is refused as well, while having no
  // PSK at all is fine.
  if (config.psk && (config.psk->identity.empty() || config.psk->identity.size() > 0xffff))
    return Error::EncodingError;
  // A PSK that records where its ticket came from is used only if that origin fits this
  // connection. The comparison takes requested_server_name, not the server_name written into the
  // ClientHello. A PSK without an origin skips this check.
  if (config.psk && config.psk->origin &&
      check_ticket_origin(*config.psk->origin, config.requested_server_name, config.server_certificate,
                          config.pinned_public_key.has_value()) !=
          TicketOriginCheck::Matches)
    return Error::LocalProtocol;
  if (Error error = configure_key_exchange_groups(config.key_exchange_groups, groups_); error != Error::None)
    return error;

  std::copy(config.alpn.begin(), config.alpn.end(), alpn_.begin());
  alpn_size_ = config.alpn.size();
  // Only the hash of the pinned certificate is kept, since check_certificate_trust later compares
  // hashes. The configured certificate bytes are not needed after this call.
  if (config.server_certificate) {
    Result<Digest> pin = sha256(*config.server_certificate);
    if (!pin.ok()) return pin.error();
    pinned_leaf_hash_ = pin.value();
  }
  pinned_public_key_ = config.pinned_public_key;
  trust_anchors_ = config.trust_anchors;
  skip_verification_ = config.skip_verification;
  verification_time_ = config.server_identity.time;
  server_name_is_ip_ = config.server_identity.is_ip_address;
  if (!server_name_.append(config.server_identity.name)) return Error::OutOfMemory;
  if (config.psk) {
    psk_ = config.psk->psk;
    early_data_offered_ = config.psk->early_data;
  }
  if (config.remembered_transport_parameters != nullptr) remembered_ = *config.remembered_transport_parameters;
  ephemeral_seed_ = config.ephemeral_seed;
  Error error = Error::None;
  // Without an initial share, key_ stays ungenerated and the server has to name a group in a
  // HelloRetryRequest, which on_hello_retry_request then generates. With one, the first configured
  // group is used.
  if (config.initial_key_share && (error = key_.generate(groups_.groups[0], ephemeral_seed_)) != Error::None)
    return error;

  // A second ClientHello repeats these (RFC 8446 §4.1.2).
  random_ = config.random;
  // The fields sit in one buffer in the order server name, transport parameters, PSK identity.
  // With sizes 11, 50 and 32 they start at offsets 0, 11 and 61. Only the first two sizes are
  // stored, because the identity is whatever remains. send_client_hello splits the buffer in the
  // same order, so the two must change together.
  hello_fields_.clear();
  if (config.server_name) sent_server_name_size_ = config.server_name->size();
  transport_parameters_size_ = config.transport_parameters.size();
  if ((config.server_name && !hello_fields_.append(*config.server_name)) ||
      !hello_fields_.append(config.transport_parameters) ||
      (config.psk && !hello_fields_.append(config.psk->identity)))
    return Error::OutOfMemory;
  if (config.psk) obfuscated_ticket_age_ = config.psk->obfuscated_ticket_age;

  ByteBuffer& out = io.crypto_out[static_cast<size_t>(EncryptionLevel::Initial)];
  // The Initial buffer may already hold bytes, so the start is remembered and a failure below
  // removes only what this call added.
  const size_t start = out.size();
  error = send_client_hello(io, {});
  if (error == Error::None && early_data_offered_) {
    // RFC 8446 §7.1: the early traffic secret hashes the ClientHello alone.
    Result<Digest> hello_hash = transcript_.digest();
    Result<Secret> early = hello_hash.ok() ? derive_client_early_traffic_secret(*psk_, hello_hash.value())
                                           : Result<Secret>(hello_hash.error());
    error = early.ok() ? install_keys(io.keys.zero_rtt, early.value()) : early.error();
    if (error == Error::None && !append_key_log_line(io.key_log, KeyLogLabel::ClientEarlyTrafficSecret,
                                                     random_, early.value()))
      error = Error::OutOfMemory;
  }
  // A failure after the ClientHello was written, such as in deriving the early keys, must take the
  // message back out of the buffer and out of the transcript. Otherwise a hello could be sent for
  // a handshake that stays in stage 0.
  if (error != Error::None) {
    out.truncate(start);
    transcript_.reset();
    return error;
  }
  stage_ = 1;
  return Error::None;
}

// Builds both the first ClientHello and the one answering a HelloRetryRequest. The differences
// come from state: the current key_, the cookie, and retried_, which selects the binder transcript
// and drops early data. The caller must have brought these up to date before the call.
Error ClientHandshake::send_client_hello(HandshakeIo io, std::span<const uint8_t> cookie) {
  std::span<const uint8_t> stored = hello_fields_.view();
  ClientHelloFields fields;
  fields.random = random_;
  fields.groups = groups_.view();
  fields.key_share_group = key_.group();
  fields.key_share = key_.public_key();
  fields.cookie = cookie;
  // After a HelloRetryRequest the transcript holds it, and the binder covers
  // it (RFC 8446 §4.2.11.2).
  if (retried_) fields.binder_transcript = &transcript_;
  // The size is optional so that a name that was not configured differs from an empty one. When it
  // is present, the name is cut off the front, leaving the transport parameters first in stored in
  // both cases.
  if (sent_server_name_size_) {
    fields.server_name = stored.first(*sent_server_name_size_);
    stored = stored.subspan(*sent_server_name_size_);
  }
  fields.alpn = std::span<const uint8_t>(alpn_.data(), alpn_size_);
  fields.transport_parameters = stored.first(transport_parameters_size_);
  fields.initial_source_connection_id = io.ids.client_source;
  if (psk_) {
    // RFC 8446 §4.1.2: early data is not permitted after a HelloRetryRequest.
    fields.psk = ClientHelloPsk{stored.subspan(transport_parameters_size_), &*psk_, obfuscated_ticket_age_,
                                early_data_offered_ && !retried_};
  }
  ByteBuffer& out = io.crypto_out[static_cast<size_t>(EncryptionLevel::Initial)];
  const size_t start = out.size();
  Error error = write_client_hello(fields, out);
  if (error != Error::None) return error;
  // Only the bytes from start onwards are hashed, since anything before them in the buffer is not
  // part of this message. If hashing fails, the message is removed again so that buffer and
  // transcript agree.
  error = transcript_.update(out.view().subspan(start));
  if (error != Error::None) out.truncate(start);
  return error;
}

// Returns how many bytes were used, so the caller has to offer the rest again together with later
// data. After a failure, later calls return that same error without looking at their data, which
// matters because a handler may have left the transcript or keys half updated.
HandshakeProgress ClientHandshake::process(EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
  if (failure_ != Error::None) return failure_;
  Result<size_t> result = process_messages(level, data, io);
  if (!result.ok()) {
    failure_ = result.error();
    server_leaf_hash_.reset();  // only a successful handshake authenticated anyone
  }
  return result;
}

Result<size_t> ClientHandshake::process_messages(EncryptionLevel level, std::span<const uint8_t> data,
                                                 HandshakeIo io) {
  size_t consumed = 0;
  // The stage is read afresh on each round because a handler may advance it. After a ServerHello
  // at the Initial level, for instance, the next round is in stage 2 and returns, leaving the
  // remaining Initial bytes unconsumed. The loop condition also guarantees that rest[0] exists.
  while (consumed < data.size()) {
    std::span<const uint8_t> rest = data.subspan(consumed);
    if (stage_ == 2) {
      // The Initial level may still hold bytes after the ServerHello, and
      // NewSessionTicket may come early; both wait until they are valid.
      if (level != EncryptionLevel::Handshake) return consumed;
      Result<size_t> used = on_server_flight(rest, io);
      if (!used.ok()) return used.error();
      if (used.value() == 0) return consumed;
      consumed += used.value();
      continue;
    }
    // Stage 1 expects ServerHello at Initial, stage 3 NewSessionTicket at
    // the application level; anything else is refused, as soon as its type
    // byte shows.
    HandshakeType expected;
    EncryptionLevel expected_level;
    if (stage_ == 1) {
      expected = HandshakeType::ServerHello;
      expected_level = EncryptionLevel::Initial;
    } else if (stage_ == 3) {
      expected = HandshakeType::NewSessionTicket;
      expected_level = EncryptionLevel::Application;
    } else {
      return Error::LocalProtocol;  // not started
    }
    // RFC 8446 §6.2, RFC 9001 §4.1.3: a message of the wrong type, or at
    // the wrong encryption level, is unexpected.
    if (level != expected_level || rest[0] != static_cast<uint8_t>(expected))
      return refuse(TlsAlert::UnexpectedMessage, "the server sent a handshake message out of place");
    HandshakeMessage message;
    Result<bool> complete = read_handshake_message(rest, message);
    if (!complete.ok()) return refuse(TlsAlert::DecodeError, "a server handshake message is too long");
    // An incomplete message is left unconsumed, but complete ones before it still count. With a
    // 90-byte ticket followed by 20 bytes of a longer one, the result is 90.
    if (!complete.value()) return consumed;
    Error error = stage_ == 1 ? on_server_hello(message, io) : on_new_session_ticket(message);
    if (error != Error::None) return error;
    consumed += message.whole.size();
  }
  return consumed;
}

Error ClientHandshake::on_server_hello(const HandshakeMessage& message, HandshakeIo io) {
  ParsedServerHello hello;
  Error error = parse_server_hello(message.body, hello);
  if (error != Error::None) return refuse(hello.failure, "the server's ServerHello is malformed or offers nothing the client sent");
  // This branch has to come before the transcript update below, because a HelloRetryRequest must
  // be hashed after the message_hash that replaces the first ClientHello.
  if (hello.hello_retry_request) return on_hello_retry_request(hello, message, io);
  // RFC 8446 §4.2.8: the server's share is of the group the client sent
  // one for (after a HelloRetryRequest, the group it selected).
  if (hello.key_share_group != key_.group())
    return refuse(TlsAlert::IllegalParameter, "the server's key share is not of the group the client sent");
  // One identity is offered at most, so index 0 is the only valid choice. If the server selects
  // none, psk_accepted_ stays false, the key schedule runs without the PSK, and on_server_flight
  // expects a certificate.
  if (hello.selected_identity) {
    // RFC 8446 §4.2.11: the server may only pick an identity that was offered.
    if (*hello.selected_identity != 0 || !psk_)
      return refuse(TlsAlert::IllegalParameter, "the server selected a pre-shared key the client did not offer");
    psk_accepted_ = true;
  }
  // The handshake secrets depend on the hash through ServerHello, so the message must be added
  // before the digest is taken.
  error = transcript_.update(message.whole);
  if (error != Error::None) return error;
  Result<Secret> shared = key_.shared_secret(hello.key_share);
  if (!shared.ok()) {
    if (shared.error() == Error::OutOfMemory) return shared.error();
    return refuse(TlsAlert::IllegalParameter, "the server's key share is not a valid key of its group");
  }
  Result<Digest> hello_hash = transcript_.digest();
  if (!hello_hash.ok()) return hello_hash.error();
  Result<HandshakeSecrets> secrets =
      derive_handshake_secrets(psk_accepted_ ? &*psk_ : nullptr, shared.value(), hello_hash.value());
  if (!secrets.ok()) return secrets.error();
  handshake_secrets_ = secrets.value();
  // The private key and seed have no further use once the shared secret exists. They cannot be
  // wiped sooner, because a HelloRetryRequest generates its new key from the same seed.
  key_.wipe();
  wipe_secret(ephemeral_seed_);

  // The directions follow from this being the client: it sends under the client secret and
  // receives under the server secret. The stage moves to 2 only after both are installed and
  // logged.
  error = install_keys(io.keys.handshake_send, handshake_secrets_.client_handshake_traffic_secret);
  if (error == Error::None)
    error = install_keys(io.keys.handshake_receive, handshake_secrets_.server_handshake_traffic_secret);
  if (error != Error::None) return error;
  if (!append_key_log_line(io.key_log, KeyLogLabel::ClientHandshakeTrafficSecret, random_,
                           handshake_secrets_.client_handshake_traffic_secret) ||
      !append_key_log_line(io.key_log, KeyLogLabel::ServerHandshakeTrafficSecret, random_,
                           handshake_secrets_.server_handshake_traffic_secret))
    return Error::OutOfMemory;
  stage_ = 2;
  return Error::None;
}

// Replaces the key share if asked, rewrites the transcript and sends a second ClientHello. stage_
// remains 1, so the answer comes back through on_server_hello, where retried_ makes another
// request an error.
Error ClientHandshake::on_hello_retry_request(const ParsedServerHello& request, const HandshakeMessage& message,
                                              HandshakeIo io) {
  // RFC 8446 §4.1.4: one HelloRetryRequest at most, and it must ask for
  // something the client can give: a group it offered without a share.
  if (retried_) return refuse(TlsAlert::UnexpectedMessage, "the server sent a second HelloRetryRequest");
  if (request.key_share_group != 0 && !groups_.contains(request.key_share_group))
    return refuse(TlsAlert::IllegalParameter, "the server asked for a group the client did not offer");
  // A request for the group already shared would change nothing, so it is refused. For example, if
  // the client offered groups A and B and sent a share for A, only B is a useful request.
  if (request.key_share_group == key_.group())
    return refuse(TlsAlert::IllegalParameter, "the server asked for the key share the client already sent");
  // A request carrying only a cookie must leave a share to answer with.
  if (request.key_share_group == 0 && key_.group() == 0)
    return refuse(TlsAlert::IllegalParameter, "the server asked for no key share where the client sent none");
  retried_ = true;

  // RFC 8446 §4.4.1: the transcript goes on from a message_hash standing in
  // for the first ClientHello, then the HelloRetryRequest itself.
  Result<Digest> first_hello_hash = transcript_.digest();
  if (!first_hello_hash.ok()) return first_hello_hash.error();
  std::array<uint8_t, kHandshakeHeaderSize + kSha256Size> message_hash{
      static_cast<uint8_t>(HandshakeType::MessageHash), 0, 0, static_cast<uint8_t>(kSha256Size)};
  std::copy(first_hello_hash.value().begin(), first_hello_hash.value().end(),
            message_hash.begin() + kHandshakeHeaderSize);
  transcript_.reset();
  Error error = transcript_.update(message_hash);
  if (error == Error::None) error = transcript_.update(message.whole);
  if (error != Error::None) return error;

  // A request carrying only a cookie keeps the share already sent.
  if (request.key_share_group != 0) {
    // The old private key is dropped before the new one is generated. From here key_.group() is
    // the requested group, which is what on_server_hello will compare the server's share with.
    key_.wipe();
    if ((error = key_.generate(request.key_share_group, ephemeral_seed_)) != Error::None) return error;
  }
  // RFC 8446 §4.1.2, RFC 9001 §4.6.2: no early data after a HelloRetryRequest;
  // whatever went in 0-RTT packets is sent again once 1-RTT keys exist.
  io.keys.zero_rtt.clear();
  // This call comes last because the new hello takes its share from key_, computes its binder over
  // the transcript rebuilt above, and leaves out early data because retried_ is set.
  return send_client_hello(io, request.cookie);
}

// The flight is taken whole or not at all. Until the Finished is complete the result is 0 and no
// state changes, so the caller must keep presenting the same bytes from their start. If
// EncryptedExtensions is complete but Certificate is cut short, even the first message is offered
// again.
Result<size_t> ClientHandshake::on_server_flight(std::span<const uint8_t> data, HandshakeIo io) {
  // RFC 8446 §2.2, §4.4.2: a resumed handshake is authenticated by the PSK,
  // so its flight has no Certificate and no CertificateVerify.
  static constexpr HandshakeType kFullFlight[] = {HandshakeType::EncryptedExtensions, HandshakeType::Certificate,
                                                  HandshakeType::CertificateVerify, HandshakeType::Finished};
  static constexpr HandshakeType kResumedFlight[] = {HandshakeType::EncryptedExtensions, HandshakeType::Finished};
  std::span<const HandshakeType> order = psk_accepted_ ? std::span<const HandshakeType>(kResumedFlight)
                                                       : std::span<const HandshakeType>(kFullFlight);
  HandshakeMessage flight[4];
  size_t offset = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    // Running out of data between messages means waiting for more, and testing for it first keeps
    // the type byte read below in bounds. That byte is checked before the message is complete, so
    // a wrong type is refused without waiting for its body.
    if (offset == data.size()) return size_t{0};
    if (data[offset] != static_cast<uint8_t>(order[i]))
      return refuse(TlsAlert::UnexpectedMessage, "the server's handshake messages are out of order");
    Result<bool> complete = read_handshake_message(data.subspan(offset), flight[i]);
    if (!complete.ok()) return refuse(TlsAlert::DecodeError, "a server handshake message is too long");
    if (!complete.value()) return size_t{0};
    offset += flight[i].whole.size();
  }
  // Nothing may follow the server's Finished at this level: the client
  // sends no more Handshake messages it could answer.
  if (offset != data.size())
    return refuse(TlsAlert::UnexpectedMessage, "the server sent more handshake data after its Finished");
  Error error = verify_server_flight(std::span<const HandshakeMessage>(flight, order.size()), io);
  if (error != Error::None) return error;
  return offset;
}

// Records what to tell the peer and the user, and returns the one error used for refusals.
// Allocation failures are returned directly instead, so they leave alert_ and failure_reason_ as
// they were.
Error ClientHandshake::refuse(TlsAlert alert, const char* reason) {
  alert_ = alert;
  failure_reason_ = reason;
  return kRefused;
}

// The configured checks add up: a certificate hash, trust anchors and a public key pin must each
// pass if set. leaf_key is an output that may still be empty on success, for example when only the
// certificate hash is pinned, and authenticate_server handles that case.
Error ClientHandshake::check_certificate_trust(std::span<const std::span<const uint8_t>> chain,
                                               PeerPublicKey& leaf_key) {
  std::span<const uint8_t> leaf = chain.front();
  bool checked = false;
  if (pinned_leaf_hash_) {
    Result<Digest> leaf_hash = sha256(leaf);
    if (!leaf_hash.ok()) return leaf_hash.error();
    if (!constant_time_equal(leaf_hash.value(), *pinned_leaf_hash_))
      return refuse(TlsAlert::BadCertificate, "the server's certificate is not the pinned one");
    checked = true;
  }
  if (trust_anchors_) {
    ServerIdentityCheck identity{server_name_.view(), server_name_is_ip_, verification_time_};
    CertificateVerdict verdict = verify_server_chain(*trust_anchors_, chain, identity, leaf_key);
    if (!verdict.ok()) {
      // The chain verifier reports through an alert, so InternalError is turned back into
      // OutOfMemory here rather than being treated as a fault of the certificate.
      if (verdict.alert == TlsAlert::InternalError) return Error::OutOfMemory;
      return refuse(verdict.alert, verdict.reason);
    }
    checked = true;
  }
  if (pinned_public_key_) {
    // A raw key in place of a certificate is pinned by the same
    // SubjectPublicKeyInfo hash as a certificate for that key.
    if (leaf_key.empty()) {
      Error error = leaf.size() == 65 ? raw_p256_public_key(leaf, leaf_key) : certificate_public_key(leaf, leaf_key);
      if (error != Error::None)
        return refuse(TlsAlert::BadCertificate, "the server's certificate does not parse");
    }
    Result<Digest> spki_hash = leaf_key.spki_sha256();
    if (!spki_hash.ok()) return spki_hash.error();
    if (!constant_time_equal(spki_hash.value(), *pinned_public_key_))
      return refuse(TlsAlert::BadCertificate, "the server's public key does not match the pinned one");
    checked = true;
  }
  // skip_verification_ matters only when none of the checks above was configured. It does not
  // override one that failed, since those have already returned.
  if (!checked && !skip_verification_)
    return refuse(TlsAlert::CertificateUnknown, "the client has no way to verify the server's certificate");
  return Error::None;
}

// Decides first whether the certificate is acceptable and then whether the server holds its
// private key. Both messages are added to the transcript here, one on each side of the signature
// check, so the caller must have added EncryptedExtensions already and must not add these two.
Error ClientHandshake::authenticate_server(const HandshakeMessage& certificate,
                                           const HandshakeMessage& certificate_verify) {
  ParsedCertificate parsed;
  if (parse_certificate(certificate.body, parsed) != Error::None)
    return refuse(parsed.failure, "the server's Certificate message is malformed");
  uint16_t scheme = 0;
  std::span<const uint8_t> signature;
  TlsAlert verify_failure = TlsAlert::None;
  if (parse_certificate_verify(certificate_verify.body, scheme, signature, verify_failure) != Error::None)
    return refuse(verify_failure, "the server's CertificateVerify uses a scheme the client did not offer");

  PeerPublicKey leaf_key;
  Error error = check_certificate_trust(parsed.chain(), leaf_key);
  if (error != Error::None) return error;
  std::span<const uint8_t> leaf = parsed.chain().front();
  Result<Digest> leaf_hash = sha256(leaf);
  if (!leaf_hash.ok()) return leaf_hash.error();

  // The signature covers the transcript through Certificate, so the digest is taken after adding
  // that message and before adding CertificateVerify at the end.
  if ((error = transcript_.update(certificate.whole)) != Error::None) return error;
  Result<Digest> certificate_hash = transcript_.digest();
  if (!certificate_hash.ok()) return certificate_hash.error();
  static constexpr const char* kBadSignature = "the server's CertificateVerify signature does not verify";
  if (leaf_key.empty() && scheme == static_cast<uint16_t>(SignatureScheme::EcdsaSecp256r1Sha256)) {
    // The common pinned P-256 case needs no X.509 parse: the key is found in
    // place and checked with the library's own P-256 code.
    Result<P256Point> key = extract_leaf_public_key(leaf);
    if (!key.ok()) {
      if (key.error() == Error::OutOfMemory) return key.error();
      return refuse(TlsAlert::BadCertificate, "the server's certificate holds no P-256 key for its signature");
    }
    error = verify_certificate_verify(key.value(), certificate_hash.value(), signature);
  } else {
    // Reached either with a key already extracted or with a scheme other than P-256 ECDSA. The
    // scheme and the key are independent inputs from the server, so verify may find that they do
    // not fit. That gets its own alert, unlike a signature that is merely wrong.
    if (leaf_key.empty()) {
      error = leaf.size() == 65 ? raw_p256_public_key(leaf, leaf_key) : certificate_public_key(leaf, leaf_key);
      if (error != Error::None) return refuse(TlsAlert::BadCertificate, "the server's certificate does not parse");
    }
    error = leaf_key.verify(scheme, certificate_verify_content(certificate_hash.value()), signature);
    if (error == Error::ProtocolViolation)
      return refuse(TlsAlert::IllegalParameter, "the server's signature scheme does not fit its key");
  }
  if (error == Error::OutOfMemory) return error;
  if (error != Error::None) return refuse(TlsAlert::DecryptError, kBadSignature);
  // Recorded before the server's Finished has been checked, so it is provisional: if a later step
  // fails, process clears it.
  server_leaf_hash_ = leaf_hash.value();
  peer_signature_scheme_ = scheme;
  return transcript_.update(certificate_verify.whole);
}

// Checks the flight in message order, derives the later secrets into locals, and commits to the
// connection only near the end. The transcript advances along the way and is not rolled back,
// which is acceptable because process refuses further work after an error.
Error ClientHandshake::verify_server_flight(std::span<const HandshakeMessage> flight, HandshakeIo io) {
  const HandshakeMessage& encrypted_extensions = flight.front();
  const HandshakeMessage& finished = flight.back();

  ParsedEncryptedExtensions extensions;
  Error error = parse_encrypted_extensions(encrypted_extensions.body, extensions);
  if (error != Error::None)
    return refuse(extensions.failure, "the server's EncryptedExtensions is malformed or answers what was not asked");
  // With no protocol configured the server's answer is not examined. Otherwise it must be present
  // and equal to the offer byte for byte, since only one protocol is stored.
  if (alpn_size_ != 0) {
    // RFC 9001 §8.1: QUIC requires an agreed application protocol; a name
    // the client did not offer is an illegal answer (RFC 7301 §3.2).
    std::span<const uint8_t> offered(alpn_.data(), alpn_size_);
    if (!extensions.alpn)
      return refuse(TlsAlert::NoApplicationProtocol, "the server agreed on no application protocol");
    if (!std::ranges::equal(*extensions.alpn, offered))
      return refuse(TlsAlert::IllegalParameter, "the server chose an application protocol the client did not offer");
  }
  // RFC 8446 §4.2.10: the server may accept only early data we offered,
  // and only with the PSK it was sent under.
  if (extensions.early_data && (!early_data_offered_ || !psk_accepted_ || retried_))
    return refuse(TlsAlert::IllegalParameter, "the server accepted early data the client did not offer");
  early_data_accepted_ = extensions.early_data;

  if ((error = transcript_.update(encrypted_extensions.whole)) != Error::None) return error;
  // A full flight has four messages and a resumed one has two, so the size alone tells whether
  // there is a certificate to check. Indexes 1 and 2 exist only in the full case.
  if (flight.size() == 4 && (error = authenticate_server(flight[1], flight[2])) != Error::None) return error;
  // The server's Finished covers the messages before it, so this digest is taken before the
  // Finished itself is added.
  Result<Digest> verify_hash = transcript_.digest();
  if (!verify_hash.ok()) return verify_hash.error();
  if (finished.body.size() != kFinishedSize) return refuse(TlsAlert::DecodeError, "the server's Finished is malformed");
  error = verify_finished(handshake_secrets_.server_handshake_traffic_secret, verify_hash.value(), finished.body);
  if (error == Error::OutOfMemory) return error;
  if (error != Error::None) return refuse(TlsAlert::DecryptError, "the server's Finished does not verify");

  if ((error = transcript_.update(finished.whole)) != Error::None) return error;
  // One digest through the server's Finished serves twice: for the application traffic secrets and
  // for the client's own Finished.
  Result<Digest> server_finished_hash = transcript_.digest();
  if (!server_finished_hash.ok()) return server_finished_hash.error();
  Result<ApplicationSecrets> application =
      derive_application_secrets(handshake_secrets_.master_secret, server_finished_hash.value());
  if (!application.ok()) return application.error();
  Result<Digest> verify_data =
      compute_finished(handshake_secrets_.client_handshake_traffic_secret, server_finished_hash.value());
  if (!verify_data.ok()) return verify_data.error();
  std::array<uint8_t, kHandshakeHeaderSize + kFinishedSize> client_finished{
      static_cast<uint8_t>(HandshakeType::Finished), 0, 0, static_cast<uint8_t>(kFinishedSize)};
  std::copy(verify_data.value().begin(), verify_data.value().end(), client_finished.begin() + kHandshakeHeaderSize);

  // The resumption secret covers the client's Finished too, so the message is hashed here although
  // it is not queued for sending until the commit below.
  if ((error = transcript_.update(client_finished)) != Error::None) return error;
  Result<Digest> client_finished_hash = transcript_.digest();
  if (!client_finished_hash.ok()) return client_finished_hash.error();
  Result<Secret> resumption =
      derive_resumption_master_secret(handshake_secrets_.master_secret, client_finished_hash.value());
  if (!resumption.ok()) return resumption.error();

  // RFC 9001 §8.2, RFC 9000 §7.3: decode and authenticate the server's
  // parameters, the connection IDs proving it saw our Initial (and Retry).
  // Their failures keep their own error: TRANSPORT_PARAMETER_ERROR (RFC 9000 §7.4).
  Result<quic::TransportParameters> parameters = quic::decode_transport_parameters(extensions.transport_parameters);
  if (!parameters.ok()) return parameters.error();
  // The comparison applies only when the server accepted early data. If it declined, nothing sent
  // under the remembered limits counts, and lower fresh limits are allowed.
  if (extensions.early_data && remembered_) {
    if ((error = check_remembered_limits(parameters.value())) != Error::None) return error;
  }
  std::optional<std::span<const uint8_t>> retry_source;
  if (io.ids.retry_source) retry_source = io.ids.retry_source->view();
  error = quic::validate_server_transport_parameters(parameters.value(), io.ids.original_destination.view(),
                                                     io.ids.server_source.view(), retry_source);
  if (error != Error::None) return error;

  // Everything checked: commit. Keys first, so that nothing is queued
  // without the keys to send it.
  if ((error = io.keys.one_rtt.install(application.value().client, application.value().server)) != Error::None)
    return error;
  if (!append_key_log_line(io.key_log, KeyLogLabel::ClientTrafficSecret0, random_, application.value().client) ||
      !append_key_log_line(io.key_log, KeyLogLabel::ServerTrafficSecret0, random_, application.value().server))
    return Error::OutOfMemory;
  io.keys.zero_rtt.clear();
  if (!io.crypto_out[static_cast<size_t>(EncryptionLevel::Handshake)].append(client_finished) ||
      !peer_parameters_encoded_.append(extensions.transport_parameters))
    return Error::OutOfMemory;
  resumption_master_secret_ = resumption.value();
  peer_transport_parameters_ = parameters.value();
  // Set last, so that tickets are processed only once the resumption secret they need has been
  // stored. Until then, bytes at the Application level stay unconsumed.
  stage_ = 3;
  return Error::None;
}

Error ClientHandshake::check_remembered_limits(const quic::TransportParameters& fresh) const {
  // RFC 9000 §7.4.1: accepted 0-RTT was sent within the remembered limits, so
  // the server may not lower any of them.
  const quic::TransportParameters& old = *remembered_;
  // An absent parameter counts as its default on either side. If 1000 was remembered for
  // initial_max_data and the server now omits it, the test is 0 >= 1000 and fails; equal or higher
  // values pass.
  auto at_least = [](const std::optional<uint64_t>& now, const std::optional<uint64_t>& before, uint64_t fallback) {
    return now.value_or(fallback) >= before.value_or(fallback);
  };
  bool kept = at_least(fresh.active_connection_id_limit, old.active_connection_id_limit,
                       quic::kDefaultActiveConnectionIdLimit) &&
              at_least(fresh.initial_max_data, old.initial_max_data, 0) &&
              at_least(fresh.initial_max_stream_data_bidi_local, old.initial_max_stream_data_bidi_local, 0) &&
              at_least(fresh.initial_max_stream_data_bidi_remote, old.initial_max_stream_data_bidi_remote, 0) &&
              at_least(fresh.initial_max_stream_data_uni, old.initial_max_stream_data_uni, 0) &&
              at_least(fresh.initial_max_streams_bidi, old.initial_max_streams_bidi, 0) &&
              at_least(fresh.initial_max_streams_uni, old.initial_max_streams_uni, 0);
  return kept ? Error::None : kRefused;
}

// Only a malformed ticket becomes a refusal with an alert; other parse errors keep their name. The
// resumption secret is handed over with the ticket, or null if there is none.
Error ClientHandshake::on_new_session_ticket(const HandshakeMessage& message) {
  ParsedNewSessionTicket ticket;
  Error error = parse_new_session_ticket(message.body, ticket);
  if (error == Error::ProtocolViolation) return refuse(TlsAlert::DecodeError, "the server's NewSessionTicket is malformed");
  if (error != Error::None) return error;
  return session_tickets_.add(ticket, resumption_master_secret_ ? &*resumption_master_secret_ : nullptr);
}

// The names must be both absent or both present and equal, so a ticket obtained without a name
// does not match a connection that has one. The certificate is compared only after the name
// matches.
TicketOriginCheck check_ticket_origin(const TicketOrigin& origin,
                                      const std::optional<std::span<const uint8_t>>& server_name,
                                      const std::optional<std::span<const uint8_t>>& server_certificate,
                                      bool pins_public_key) {
  if (origin.server_name.has_value() != server_name.has_value() ||
      (server_name && !std::ranges::equal(*origin.server_name, *server_name)))
    return TicketOriginCheck::OtherServerName;
  // With no certificate to compare, a public key pin counts as a mismatch, because the origin is
  // compared by the hash of the whole leaf certificate and that cannot show which key it held.
  // With no pin of either kind the name is enough.
  if (!server_certificate) return pins_public_key ? TicketOriginCheck::OtherCertificate : TicketOriginCheck::Matches;
  Result<Digest> pin = sha256(*server_certificate);
  // Without the hash nothing can be shown to match.
  if (!pin.ok() || !constant_time_equal(pin.value(), origin.server_leaf_hash))
    return TicketOriginCheck::OtherCertificate;
  return TicketOriginCheck::Matches;
}

std::optional<quic::TransportParameters> ClientHandshake::take_peer_transport_parameters() {
  std::optional<quic::TransportParameters> taken = std::move(peer_transport_parameters_);
  // Moving from an optional leaves it engaged with a moved-from value, so the explicit reset is
  // what makes a second call return nothing.
  peer_transport_parameters_.reset();
  return taken;
}

}  // namespace wirl::tls
