// The client side of the TLS 1.3 handshake carried in QUIC CRYPTO frames
// (RFC 8446 §2, RFC 9001 §4): it builds the ClientHello, reads the server's
// ServerHello and first flight as the connection delivers them per
// encryption level, authenticates the server by an exact match of its leaf
// certificate against a pinned one (or, when the server resumed the offered
// PSK, by the PSK alone), derives and installs every key set, and
// answers with its Finished. Afterwards it keeps the NewSessionTicket
// messages the server sends.
//
// Stages: 0 before start(), 1 once the ClientHello is out, 2 after a valid
// ServerHello, 3 once the server is verified and the client Finished queued.
// Any failure is final: later calls repeat the error.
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
#include "tls/crypto_hash.h"
#include "tls/crypto_x25519.h"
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
// issued under, and a resumed handshake authenticates the server only as
// the original one did, so only a client whose pin is that same leaf
// certificate (a client without a pin matches no certificate) may offer it.
TicketOriginCheck check_ticket_origin(const TicketOrigin& origin,
                                      const std::optional<std::span<const uint8_t>>& server_name,
                                      const std::optional<std::span<const uint8_t>>& server_certificate);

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
  std::array<uint8_t, 32> ephemeral_seed{};  // the X25519 private key, used as given
  std::span<const uint8_t> alpn;             // the one protocol offered, at most 255 bytes; none when empty
  std::optional<std::span<const uint8_t>> server_name;
  // The one leaf certificate accepted, byte for byte. Without it every
  // handshake fails when the server's Certificate arrives.
  std::optional<std::span<const uint8_t>> server_certificate;
  std::optional<ClientPsk> psk;
  // The encoded local transport parameters, without connection-ID
  // parameters (initial_source_connection_id is added from io.ids).
  std::span<const uint8_t> transport_parameters;
  // The server's parameters remembered with the ticket: when the server
  // accepts early data, its new limits must not be below these
  // (RFC 9000 §7.4.1).
  const quic::TransportParameters* remembered_transport_parameters = nullptr;
};

class ClientHandshake {
 public:
  // Builds the ClientHello and appends it to io.crypto_out[Initial]; when a
  // PSK with early data is offered, installs the 0-RTT send keys into
  // io.keys.zero_rtt. Everything needed later is copied from `config`.
  // Errors: EncodingError when a configured value does not fit the message
  // (an ALPN name over 255 bytes, an empty or over-long PSK identity or server
  // name, transport parameters too long for their extension); LocalProtocol
  // when already started, or for a PSK whose recorded origin is another
  // server name or certificate (check_ticket_origin); OutOfMemory. Nothing
  // is queued on error.
  [[nodiscard]] Error start(const ClientHandshakeConfig& config, HandshakeIo io);

  // Consumes whole handshake messages from the front of the contiguous
  // CRYPTO data of `level` and returns how many bytes it used; 0 means more
  // data is needed (nothing used). Stage 1 takes the ServerHello at the
  // Initial level and installs the Handshake keys. Stage 2 leaves data of
  // other levels in place and takes the server's EncryptedExtensions,
  // Certificate, CertificateVerify and Finished (EncryptedExtensions and
  // Finished alone when the PSK was resumed) at the Handshake level only
  // together, once the Finished ends the data; it then installs the 1-RTT
  // keys, clears the 0-RTT keys and appends the client Finished to
  // io.crypto_out[Handshake]. Stage 3 takes NewSessionTicket messages at the
  // application level. Errors: ProtocolViolation for anything the peer got
  // wrong (the handshake is then over); OutOfMemory.
  HandshakeProgress process(EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io);

  int stage() const { return stage_; }
  bool complete() const { return stage_ == 3; }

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
  // The SHA-256 of the leaf certificate that authenticated the server: set
  // after a successful full handshake, absent after a resumed one (the PSK
  // authenticated the server) and before completion.
  const std::optional<Digest>& server_leaf_hash() const { return server_leaf_hash_; }

  // Derived when the client Finished is composed (RFC 8446 §7.1).
  const std::optional<Secret>& resumption_master_secret() const { return resumption_master_secret_; }
  // NewSessionTicket messages received since, oldest first.
  const ReceivedSessionTickets& session_tickets() const { return session_tickets_; }

 private:
  Result<size_t> process_messages(EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io);
  [[nodiscard]] Error on_server_hello(const HandshakeMessage& message, HandshakeIo io);
  // Stage 2: the four messages of the server's flight, once all are there.
  Result<size_t> on_server_flight(std::span<const uint8_t> data, HandshakeIo io);
  // EncryptedExtensions, [Certificate, CertificateVerify,] Finished.
  [[nodiscard]] Error verify_server_flight(std::span<const HandshakeMessage> flight, HandshakeIo io);
  // The pinned leaf and the signature over the transcript through the
  // Certificate; both messages go into the transcript.
  [[nodiscard]] Error authenticate_server(const HandshakeMessage& certificate,
                                          const HandshakeMessage& certificate_verify);
  [[nodiscard]] Error check_remembered_limits(const quic::TransportParameters& fresh) const;
  [[nodiscard]] Error on_new_session_ticket(const HandshakeMessage& message);

  int stage_ = 0;
  Error failure_ = Error::None;
  X25519Key private_key_{};
  X25519Key public_key_{};  // sent in the key share
  std::array<uint8_t, kMaxAlpnSize> alpn_{};
  size_t alpn_size_ = 0;
  std::optional<Digest> pinned_leaf_hash_;
  std::optional<Digest> server_leaf_hash_;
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
