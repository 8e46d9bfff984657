// The client side of the TLS 1.3 handshake carried in QUIC CRYPTO frames
// (RFC 8446 §2, RFC 9001 §4): it builds the ClientHello, reads the server's
// ServerHello and first flight as the connection delivers them per
// encryption level, authenticates the server by an exact match of its leaf
// certificate against a pinned one (or, when the server resumed the offered
// PSK, by the PSK alone), derives and installs every key set, and
// answers with its Finished. Afterwards it keeps the NewSessionTicket
// messages the server sends.
//
// Key exchange: supported_groups names x25519 then secp256r1, and the first
// ClientHello carries an x25519 share. A HelloRetryRequest (RFC 8446
// §4.1.4) for secp256r1 is answered with a second ClientHello carrying a
// P-256 share, any cookie echoed, early_data dropped and the PSK binder
// recomputed over the new transcript; a second request, or one for a group
// not offered or already shared, is refused.
//
// Stages: 0 before start(), 1 once the ClientHello is out (the second one
// too, after a HelloRetryRequest), 2 after a valid ServerHello, 3 once the
// server is verified and the client Finished queued.
// Any failure is final: later calls repeat the error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/transport_parameters.h"
#include "tls/client_hello.h"
#include "tls/crypto_hash.h"
#include "tls/key_share.h"
#include "tls/crypto_x509.h"
#include "tls/handshake.h"
#include "tls/handshake_framing.h"
#include "tls/key_schedule.h"
#include "tls/new_session_ticket.h"

namespace wirl::tls {

// What a client recorded of the server a ticket came from: the server name
// it connected to (absent: none was sent) and the SHA-256 of the leaf
// certificate that authenticated the server in the full handshake the
// session began with.
struct TicketOrigin {
  std::optional<std::span<const uint8_t>> server_name;
  Digest server_leaf_hash{};
};

enum class TicketOriginCheck : uint8_t { Matches, OtherServerName, OtherCertificate };

// RFC 8446 §4.6.1: a ticket is offered only to the server name it was
// issued under (the name as the caller gave it: a host name or an address
// literal), and a resumed handshake authenticates the server only as the
// original one did. A client that pins a leaf may offer only a session that
// leaf authenticated; one that pins a public key cannot tell (a session
// records the leaf, not its key) and offers none; one that verifies chains
// for the name relies on the name, which the original handshake verified.
TicketOriginCheck check_ticket_origin(const TicketOrigin& origin,
                                      const std::optional<std::span<const uint8_t>>& server_name,
                                      const std::optional<std::span<const uint8_t>>& server_certificate,
                                      bool pins_public_key);

// A pre-shared key to offer: a ticket received on an earlier connection and
// its PSK (RFC 8446 §4.2.11).
struct ClientPsk {
  std::span<const uint8_t> identity;  // 1 to 65535 bytes
  Secret psk{};
  uint32_t obfuscated_ticket_age = 0;
  bool early_data = false;  // also offer 0-RTT
  // Where the ticket came from, when recorded; the ticket is then offered
  // only to the same server (check_ticket_origin). Absent: the caller
  // vouches for the ticket.
  std::optional<TicketOrigin> origin;
};

struct ClientHandshakeConfig {
  std::array<uint8_t, 32> random{};
  // The X25519 private key, used as given; a P-256 key, when a
  // HelloRetryRequest asks for one, is drawn from it (KeyShareKey).
  std::array<uint8_t, 32> ephemeral_seed{};
  // The groups offered in supported_groups, in order of preference: each
  // one of kKeyExchangeGroups, none twice; empty means kKeyExchangeGroups.
  // The first ClientHello carries a share for the first of them, or none
  // when `initial_key_share` is false (the server then chooses, with a
  // HelloRetryRequest; RFC 8446 §4.2.8).
  std::span<const uint16_t> key_exchange_groups;
  bool initial_key_share = true;
  std::span<const uint8_t> alpn;             // the one protocol offered, at most 255 bytes; none when empty
  // The server_name extension (a host name; never an address, RFC 6066 §3).
  std::optional<std::span<const uint8_t>> server_name;
  // The name the caller asked for, as given (a host name or an address
  // literal): what sessions are bound to.
  std::optional<std::span<const uint8_t>> requested_server_name;
  // How the server is authenticated. Each check that is configured must
  // pass: the pinned leaf, byte for byte; the pinned public key (SHA-256 of
  // the leaf's SubjectPublicKeyInfo); a chain to `trust_anchors` that is
  // valid for `server_identity` at its time. With none of them configured
  // every full handshake fails, unless `skip_verification` says to accept
  // any certificate (the CertificateVerify signature is still checked
  // against the leaf's key, so the peer holds that key; who it is stays
  // unknown).
  std::optional<std::span<const uint8_t>> server_certificate;
  std::optional<Digest> pinned_public_key;
  std::shared_ptr<const TrustAnchors> trust_anchors;
  // The host name (or IP address) the certificate must be valid for, and
  // the verification time. The name is copied.
  ServerIdentityCheck server_identity;
  bool skip_verification = false;
  std::optional<ClientPsk> psk;
  // The encoded local transport parameters, without connection-ID
  // parameters (initial_source_connection_id is added from io.ids).
  std::span<const uint8_t> transport_parameters;
  // The server's parameters remembered with the ticket: when the server
  // accepts early data, its new limits must not be below these
  // (RFC 9000 §7.4.1).
  const quic::TransportParameters* remembered_transport_parameters = nullptr;
};

struct ParsedServerHello;

class ClientHandshake {
 public:
  // Builds the ClientHello and appends it to io.crypto_out[Initial]; when a
  // PSK with early data is offered, installs the 0-RTT send keys into
  // io.keys.zero_rtt. Everything needed later is copied from `config`.
  // Errors: EncodingError when a configured value does not fit the message
  // (an ALPN name over 255 bytes, an empty or over-long PSK identity or server
  // name, transport parameters too long for their extension); LocalProtocol
  // when already started, or for a PSK whose recorded origin is another
  // server name or certificate (check_ticket_origin), or for groups that
  // are not a list of distinct kKeyExchangeGroups; OutOfMemory. Nothing
  // is queued on error.
  [[nodiscard]] Error start(const ClientHandshakeConfig& config, HandshakeIo io);

  // Consumes whole handshake messages from the front of the contiguous
  // CRYPTO data of `level` and returns how many bytes it used; 0 means more
  // data is needed (nothing used). Stage 1 takes the ServerHello at the
  // Initial level and installs the Handshake keys; a HelloRetryRequest
  // there instead appends the second ClientHello to io.crypto_out[Initial]
  // and clears the 0-RTT keys (RFC 9001 §4.6.2: early data is then
  // refused). Stage 2 leaves data of other levels in place and takes the
  // server's EncryptedExtensions, Certificate, CertificateVerify and
  // Finished (EncryptedExtensions and Finished alone when the PSK was
  // resumed) at the Handshake level only together, once the Finished ends
  // the data; it then installs the 1-RTT keys, clears the 0-RTT keys and
  // appends the client Finished to io.crypto_out[Handshake]. Stage 3 takes
  // NewSessionTicket messages at the application level. Errors:
  // ProtocolViolation for anything the peer got wrong (the handshake is then
  // over); OutOfMemory.
  HandshakeProgress process(EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io);

  int stage() const { return stage_; }
  bool complete() const { return stage_ == 3; }

  // After a failure: the alert that names what the server got wrong
  // (None when the failure has none, such as running out of memory) and a
  // short reason in words (static text, empty when there is none).
  TlsAlert alert() const { return alert_; }
  const char* failure_reason() const { return failure_reason_; }

  // SHA-256 of the leaf certificate a full handshake authenticated; nullopt
  // before that and after a resumed handshake (which presents none).
  const std::optional<Digest>& server_leaf_hash() const { return server_leaf_hash_; }
  // The signature scheme of the server's CertificateVerify (full handshakes).
  uint16_t peer_signature_scheme() const { return peer_signature_scheme_; }

  // The server's transport parameters, decoded and authenticated: returned
  // once, after the call that verified the server's flight.
  std::optional<quic::TransportParameters> take_peer_transport_parameters();

  // Whether early data was offered, and whether the server accepted it.
  bool early_data_offered() const { return early_data_offered_; }
  bool early_data_accepted() const { return early_data_offered_ && early_data_accepted_; }
  // The server's quic_transport_parameters as they arrived, kept from the
  // call that verified its flight: what a later connection that resumes
  // passes back as remembered parameters (RFC 9000 §7.4.1).
  std::span<const uint8_t> peer_transport_parameters_encoded() const { return peer_parameters_encoded_.view(); }
  // Whether the server selected the offered PSK.
  bool psk_accepted() const { return psk_accepted_; }
  // Whether the server sent a HelloRetryRequest, and the group of the key
  // share the client last sent (the one the handshake used, once past the
  // ServerHello).
  bool hello_retry_requested() const { return retried_; }
  uint16_t key_exchange_group() const { return key_.group(); }
  // Derived when the client Finished is composed (RFC 8446 §7.1).
  const std::optional<Secret>& resumption_master_secret() const { return resumption_master_secret_; }
  // NewSessionTicket messages received since, oldest first.
  const ReceivedSessionTickets& session_tickets() const { return session_tickets_; }

 private:
  Result<size_t> process_messages(EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io);
  [[nodiscard]] Error on_server_hello(const HandshakeMessage& message, HandshakeIo io);
  [[nodiscard]] Error on_hello_retry_request(const ParsedServerHello& request, const HandshakeMessage& message,
                                             HandshakeIo io);
  // Writes a ClientHello with the current key share to io.crypto_out[Initial]
  // and adds it to the transcript; `cookie` is echoed. Nothing stays queued
  // on error.
  [[nodiscard]] Error send_client_hello(HandshakeIo io, std::span<const uint8_t> cookie);
  // Stage 2: the four messages of the server's flight, once all are there.
  Result<size_t> on_server_flight(std::span<const uint8_t> data, HandshakeIo io);
  // EncryptedExtensions, [Certificate, CertificateVerify,] Finished.
  [[nodiscard]] Error verify_server_flight(std::span<const HandshakeMessage> flight, HandshakeIo io);
  // The server's certificate against every configured check, then the
  // signature over the transcript through the Certificate; both messages go
  // into the transcript.
  [[nodiscard]] Error authenticate_server(const HandshakeMessage& certificate,
                                          const HandshakeMessage& certificate_verify);
  // Whether the certificate passes the configured trust checks; fills
  // `leaf_key` when a check had to parse it.
  [[nodiscard]] Error check_certificate_trust(std::span<const std::span<const uint8_t>> chain,
                                              PeerPublicKey& leaf_key);
  // Records why the handshake failed and returns ProtocolViolation.
  Error refuse(TlsAlert alert, const char* reason);
  [[nodiscard]] Error check_remembered_limits(const quic::TransportParameters& fresh) const;
  [[nodiscard]] Error on_new_session_ticket(const HandshakeMessage& message);

  int stage_ = 0;
  Error failure_ = Error::None;
  KeyShareKey key_;  // the share last sent; group 0 when none was
  KeyExchangeGroups groups_;
  std::array<uint8_t, 32> ephemeral_seed_{};  // kept until the ServerHello, for a retry
  bool retried_ = false;
  // What a second ClientHello repeats (RFC 8446 §4.1.2): the random and,
  // in one buffer, the server name, the transport parameters and the PSK
  // identity.
  std::array<uint8_t, 32> random_{};
  ByteBuffer hello_fields_;
  std::optional<size_t> sent_server_name_size_;
  size_t transport_parameters_size_ = 0;
  uint32_t obfuscated_ticket_age_ = 0;
  std::array<uint8_t, kMaxAlpnSize> alpn_{};
  size_t alpn_size_ = 0;
  std::optional<Digest> pinned_leaf_hash_;
  std::optional<Digest> pinned_public_key_;
  std::shared_ptr<const TrustAnchors> trust_anchors_;
  ByteBuffer server_name_;  // what the certificate must be valid for
  bool server_name_is_ip_ = false;
  std::optional<int64_t> verification_time_;
  bool skip_verification_ = false;
  std::optional<Digest> server_leaf_hash_;
  uint16_t peer_signature_scheme_ = 0;
  TlsAlert alert_ = TlsAlert::None;
  const char* failure_reason_ = "";
  std::optional<Secret> psk_;
  bool early_data_offered_ = false;
  bool early_data_accepted_ = false;
  bool psk_accepted_ = false;
  std::optional<quic::TransportParameters> remembered_;
  TranscriptHash transcript_;
  HandshakeSecrets handshake_secrets_{};
  std::optional<quic::TransportParameters> peer_transport_parameters_;
  ByteBuffer peer_parameters_encoded_;
  std::optional<Secret> resumption_master_secret_;
  ReceivedSessionTickets session_tickets_;
};

}  // namespace wirl::tls
