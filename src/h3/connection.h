// The engine behind an H3Connection object: the QUIC connection it owns, the
// server configuration kept until the first datagram creates that
// connection, and the receive pipeline's checks that come before QUIC sees a
// datagram (the event-queue bound, the first Initial of a server).
//
// The HTTP/3 layer (h3/layer.h) reads the streams each datagram touched
// and frames what the application sends. For tests of the transport alone
// the layer can be switched off before anything is received (raw streams):
// the application then opens, writes and reads QUIC streams itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "h3/layer.h"
#include "quic/connection.h"
#include "quic/transport_parameters.h"
#include "tls/credentials.h"
#include "tls/key_schedule.h"
#include "tls/new_session_ticket.h"
#include "tls/ticket_keys.h"

namespace wirl::h3 {

// What a server keeps from its constructor until the first datagram.
struct ServerSetup {
  tls::ServerCredentials credentials;
  // Credentials built once and shared by many connections (an endpoint's),
  // used instead of `credentials` when set. Borrowed: whoever sets it keeps
  // them alive as long as the connection.
  const tls::ServerCredentials* shared_credentials = nullptr;
  quic::TransportParameters local_parameters;
  ByteBuffer transport_parameters;  // their encoding
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> ephemeral_seed{};
  ByteBuffer alpn;
  bool has_resumption = false;
  ByteBuffer resumption_identity;
  tls::Secret resumption_psk{};
  // The keys this server seals its session tickets with and opens them
  // under; without keys it resumes none.
  tls::TicketKeys ticket_keys;
  // Endpoint context (set before the first datagram by an endpoint).
  std::optional<quic::ConnectionId> server_connection_id;
  std::optional<quic::ConnectionId> original_destination_connection_id;
  bool address_validated = false;
  // Keep a key log of the traffic secrets.
  bool key_log = false;
};

// Why receive_datagram refused a datagram before QUIC processed it, or that
// QUIC itself failed (then `error` says how).
enum class ReceiveOutcome : uint8_t {
  Processed,
  EventQueueFull,         // LocalProtocolError: drain events first (kMaxQueuedEvents)
  NotAnInitial,           // RemoteProtocolError: a server's first datagram must be a long-header Initial
  MalformedInitial,       // RemoteProtocolError
  NoServerConfiguration,  // LocalProtocolError
  Failed,                 // QUIC returned `error`
};

struct ReceiveResult {
  ReceiveOutcome outcome = ReceiveOutcome::Processed;
  Error error = Error::None;
};

class H3Connection {
 public:
  explicit H3Connection(quic::Role role) : role_(role), layer_(quic_, role) {}
  H3Connection(const H3Connection&) = delete;
  H3Connection& operator=(const H3Connection&) = delete;

  quic::Role role() const { return role_; }

  // Client: creates the QUIC connection and its first Initial.
  [[nodiscard]] Error start_client(const quic::ClientConnectionConfig& config, quic::Time now);
  // Server: keeps the configuration for the first datagram.
  void set_server_setup(ServerSetup* setup) { setup_ = setup; }
  ServerSetup* server_setup() { return setup_; }

  ReceiveResult receive_datagram(std::span<const uint8_t> datagram, quic::Time now,
                                 std::span<const uint8_t> address_key, uint8_t ecn = 0);

  // The QUIC connection, or null for a server that has received nothing.
  quic::QuicConnection* quic() { return started_ ? &quic_ : nullptr; }
  const quic::QuicConnection* quic() const { return started_ ? &quic_ : nullptr; }

  // The HTTP/3 layer, or null before the QUIC connection exists and in raw
  // stream mode.
  H3Layer* layer() { return started_ && !raw_streams_ ? &layer_ : nullptr; }

  // Server: sends a NewSessionTicket (quic::QuicConnection::send_session_ticket)
  // whose ticket is `fields.ticket` sealed under the current ticket key
  // with the session's PSK, the time of the latest call and what binds it
  // to this server (tls/ticket_keys.h), so that a later connection to a
  // server holding the key can resume it. `seal_nonce` is fresh randomness.
  // A server without ticket keys sends `fields.ticket` as it is. Returns
  // the PSK. Errors: LocalProtocol (also before the QUIC connection exists,
  // and for a ticket over tls::kMaxTicketDataSize bytes); OutOfMemory.
  Result<tls::Secret> send_session_ticket(const tls::NewSessionTicketFields& fields,
                                          std::span<const uint8_t, tls::kGcmNonceSize> seal_nonce);
  // Whether the handshake resumed a session (either role).
  bool session_resumed() const;

  // Fires the timers due at `now`, then sends what is pending.
  [[nodiscard]] Error handle_timeout(quic::Time now);
  // Sends what the application's calls made ready.
  [[nodiscard]] Error flush();

  // Switches the HTTP/3 layer off (tests of the transport). Only before the
  // first datagram; false afterwards.
  bool use_raw_streams();
  bool raw_streams() const { return raw_streams_; }

 private:
  quic::Role role_;
  bool started_ = false;
  bool raw_streams_ = false;
  bool received_ = false;
  ServerSetup* setup_ = nullptr;  // owned by the binding's object until the QUIC connection exists
  // What this server's tickets are bound to, and the server handshake's
  // view of the tickets, from its first datagram on (with ticket keys).
  tls::TicketBinding ticket_binding_;
  std::optional<tls::SealedTicketLookup> ticket_lookup_;
  ByteBuffer sealed_ticket_;  // reused for every ticket sent
  quic::QuicConnection quic_;
  H3Layer layer_;
};

}  // namespace wirl::h3
