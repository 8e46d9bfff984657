// The server side of the TLS 1.3 handshake carried in QUIC CRYPTO frames
// (RFC 8446 §2, RFC 9001 §4): it checks the ClientHello, decides whether a
// pre-shared key is resumed and early data accepted, composes its whole
// first flight at once and installs the Handshake and 1-RTT keys, then
// completes when the client Finished verifies. TLS 1.3 with
// TLS_AES_128_GCM_SHA256; CertificateVerify is signed with the first scheme
// of the server's key (server_signature.h) that the client offers; no client
// certificates.
//
// Key exchange: the client's share is taken when it is x25519 or secp256r1
// (x25519 when it sent both). When its supported_groups names one of them
// but no share does, the server answers with a HelloRetryRequest selecting
// it (x25519 first) and keeps its state (RFC 8446 §4.1.4; no cookie); the
// second ClientHello must repeat the first apart from what a retry may
// change (RFC 8446 §4.1.2) and carry exactly one share, of that group.
//
// Stages: 0 waiting for the ClientHello (the second one too, after a
// HelloRetryRequest), 1 flight sent, 2 client Finished verified. Any failure
// is final: later calls repeat the error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/transport_parameters.h"
#include "tls/client_hello.h"
#include "tls/credentials.h"
#include "tls/crypto_hash.h"
#include "tls/key_share.h"
#include "tls/handshake.h"
#include "tls/handshake_framing.h"
#include "tls/key_schedule.h"
#include "tls/new_session_ticket.h"
#include "tls/signature_scheme.h"

namespace wirl::tls {

// A PSK configured on the server itself: resumed without an age check, and
// never with early data.
struct ServerResumption {
  std::span<const uint8_t> identity;
  Secret psk{};
};

// A stored session ticket that matches an offered identity and passed its
// age check (RFC 8446 §4.2.11.1, §4.6.1).
struct StoredTicketMatch {
  Secret psk{};
  // The ticket allows early data (a non-zero max_early_data_size) and has not
  // carried any yet.
  bool early_data_allowed = false;
  uint64_t entry = 0;  // the store's own handle, handed back to claim_early_data
};

// Where the server looks up session tickets it issued on earlier
// connections. The handshake asks only when the configured resumption pair
// does not match; the store decides which entries it searches, in which
// order, and the age check.
class SessionTicketLookup {
 public:
  virtual ~SessionTicketLookup() = default;
  // The first entry matching `identity` whose age check passes.
  virtual std::optional<StoredTicketMatch> find(std::span<const uint8_t> identity,
                                                uint32_t obfuscated_ticket_age) = 0;
  // The handshake accepted early data with this entry: it must never again
  // allow early data (RFC 8446 §8 replay protection, per ticket key).
  virtual void claim_early_data(uint64_t entry) = 0;
};

struct ServerHandshakeConfig {
  const ServerCredentials* credentials = nullptr;  // borrowed; outlives the handshake
  std::array<uint8_t, 32> random{};
  // The X25519 private key, used as given; a P-256 key is drawn from it
  // (KeyShareKey).
  std::array<uint8_t, 32> ephemeral_seed{};
  // The groups accepted, in order of preference: each one of
  // kKeyExchangeGroups, none twice; empty means kKeyExchangeGroups. A
  // client share of an accepted group is taken (the preferred one when it
  // sent several); a HelloRetryRequest asks for the preferred group among
  // those the client supports.
  std::span<const uint16_t> key_exchange_groups;
  std::span<const uint8_t> alpn;             // the one protocol served, at most 255 bytes; none when empty
  // The encoded local transport parameters, without connection-ID
  // parameters (those are added from io.ids).
  std::span<const uint8_t> transport_parameters;
  std::optional<ServerResumption> resumption;
  // Issued tickets; null when the server resumes none but `resumption`.
  // Borrowed; outlives the handshake.
  SessionTicketLookup* tickets = nullptr;
};

class ServerHandshake {
 public:
  // Copies the configuration (the credentials and the ticket lookup stay
  // borrowed). Errors: LocalProtocol without credentials or with an empty
  // chain, for groups that are not a list of distinct kKeyExchangeGroups,
  // or when already started; EncodingError for an ALPN name over 255
  // bytes; OutOfMemory.
  [[nodiscard]] Error start(const ServerHandshakeConfig& config);

  // Consumes whole handshake messages from the front of the contiguous
  // CRYPTO data of `level` and returns how many bytes it used; 0 means more
  // data is needed (nothing used). Only ClientHello (stage 0, Initial level)
  // and Finished (stage 1, Handshake level) are accepted. A ClientHello
  // without an acceptable key share is answered with a HelloRetryRequest
  // appended to io.crypto_out[Initial] (stage 0 again); otherwise at
  // once: ServerHello appended to io.crypto_out[Initial], the rest of the
  // flight (EncryptedExtensions, Certificate and CertificateVerify unless a
  // PSK was resumed, Finished) to io.crypto_out[Handshake], the Handshake
  // and 1-RTT keys (and
  // the 0-RTT receive keys when early data is accepted) installed. The
  // client Finished completes the handshake. Errors: ProtocolViolation for
  // anything the peer got wrong (the handshake is then over; see
  // failure_alert()); OutOfMemory.
  HandshakeProgress process(EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io);

  int stage() const { return stage_; }
  bool complete() const { return stage_ == 2; }

  // The client's transport parameters, decoded and authenticated: returned
  // once, after the call that took the ClientHello.
  std::optional<quic::TransportParameters> take_peer_transport_parameters();

  // True exactly once, after the call in which the client Finished verified;
  // the connection then sends HANDSHAKE_DONE and discards its Initial and
  // Handshake keys (RFC 9001 §4.9.2).
  bool take_completion();

  // Appends a NewSessionTicket to io.crypto_out[Application] (RFC 8446
  // §4.6.1) and returns the PSK that resumes it, derived from the
  // resumption master secret and the nonce. Only once the client Finished
  // has verified. Errors: LocalProtocol before that or for fields a server
  // may not send (check_new_session_ticket); OutOfMemory. Nothing is
  // queued on error.
  Result<Secret> issue_session_ticket(const NewSessionTicketFields& fields, HandshakeIo io);

  // The TLS alert (RFC 8446 §6.2) a failed handshake names, where a failure
  // has a more precise one than the connection's PROTOCOL_VIOLATION:
  // HandshakeFailure when the client offers no signature scheme the
  // server's key can sign with or no group the server accepts;
  // IllegalParameter for a key share that breaks RFC 8446 §4.2.8 or is not
  // a valid key, and for a second ClientHello that differs from the first
  // beyond what a retry may change; UnexpectedMessage for a message out of
  // place; NoApplicationProtocol. None otherwise.
  TlsAlert failure_alert() const { return failure_alert_; }

  bool early_data_accepted() const { return early_data_accepted_; }
  // Whether a HelloRetryRequest was sent, and the group of the key exchange
  // (0 until the ServerHello is composed).
  bool hello_retry_requested() const { return retry_group_ != 0; }
  uint16_t key_exchange_group() const { return key_.group(); }
  bool psk_accepted() const { return psk_accepted_; }
  // Derived when the client Finished verifies (RFC 8446 §7.1).
  const std::optional<Secret>& resumption_master_secret() const { return resumption_master_secret_; }

 private:
  struct PskChoice {
    Secret psk{};
    bool early_data = false;
    std::optional<uint64_t> ticket_entry;
  };

  Result<size_t> process_messages(EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io);
  [[nodiscard]] Error on_client_hello(const HandshakeMessage& message, HandshakeIo io);
  // A second ClientHello against the first (RFC 8446 §4.1.2, §4.2.8).
  [[nodiscard]] Error check_second_client_hello(const ParsedClientHello& hello);
  // Appends a HelloRetryRequest selecting `group` and restarts the
  // transcript from the first ClientHello's hash (RFC 8446 §4.4.1).
  [[nodiscard]] Error send_hello_retry_request(const HandshakeMessage& client_hello, uint16_t group, HandshakeIo io);
  // Records `alert` for failure_alert() and returns ProtocolViolation.
  Error refuse(TlsAlert alert);
  // Picks the PSK to resume, checking its binder; nullopt for a full handshake.
  Result<std::optional<PskChoice>> choose_psk(const ParsedClientHello& hello, const HandshakeMessage& message);
  // `scheme` signs CertificateVerify; unused when a PSK is resumed.
  // `client_random` names the key log lines.
  [[nodiscard]] Error compose_flight(const ParsedClientHello::Share& share,
                                     const std::optional<PskChoice>& psk, SignatureScheme scheme,
                                     std::span<const uint8_t> client_random, HandshakeIo io);
  [[nodiscard]] Error on_client_finished(const HandshakeMessage& message);

  int stage_ = 0;
  Error failure_ = Error::None;
  TlsAlert failure_alert_ = TlsAlert::None;
  const ServerCredentials* credentials_ = nullptr;
  SessionTicketLookup* tickets_ = nullptr;
  std::array<uint8_t, 32> random_{};
  std::array<uint8_t, 32> ephemeral_seed_{};
  KeyShareKey key_;
  KeyExchangeGroups groups_;
  // The group a HelloRetryRequest selected (0: none sent), and the first
  // ClientHello's body, which the second is compared with.
  uint16_t retry_group_ = 0;
  ByteBuffer first_client_hello_;
  std::array<uint8_t, kMaxAlpnSize> alpn_{};
  size_t alpn_size_ = 0;
  ByteBuffer transport_parameters_;
  ByteBuffer resumption_identity_;
  std::optional<Secret> resumption_psk_;
  bool early_data_accepted_ = false;
  bool psk_accepted_ = false;
  bool completion_pending_ = false;
  TranscriptHash transcript_;
  HandshakeSecrets handshake_secrets_{};
  // The whole flight, built in one piece, then split between the Initial and
  // Handshake CRYPTO streams and released.
  ByteBuffer flight_;
  std::optional<quic::TransportParameters> peer_transport_parameters_;
  std::optional<Secret> resumption_master_secret_;
};

}  // namespace wirl::tls
