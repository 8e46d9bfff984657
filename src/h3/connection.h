// The engine behind an H3Connection object: the QUIC connection it owns, the
// server configuration kept until the first datagram creates that
// connection, and the receive pipeline's checks that come before QUIC sees a
// datagram (the event-queue bound, the first Initial of a server).
//
// The HTTP/3 framing layer sits on top of the QUIC streams. Until it is
// built, the streams are used directly (raw QUIC streams): the application
// opens, writes and reads them, which is what interop tests of the transport
// need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/connection.h"
#include "quic/transport_parameters.h"
#include "tls/credentials.h"
#include "tls/key_schedule.h"

namespace wirl::h3 {

// Events queued for the application at once, at most; receiving stops until
// it drains them.
inline constexpr size_t kMaxQueuedEvents = 1024;

// What a server keeps from its constructor until the first datagram.
struct ServerSetup {
  tls::ServerCredentials credentials;
  quic::TransportParameters local_parameters;
  ByteBuffer transport_parameters;  // their encoding
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> ephemeral_seed{};
  ByteBuffer alpn;
  bool has_resumption = false;
  ByteBuffer resumption_identity;
  tls::Secret resumption_psk{};
  // Endpoint context (set before the first datagram by an endpoint).
  std::optional<quic::ConnectionId> server_connection_id;
  std::optional<quic::ConnectionId> original_destination_connection_id;
  bool address_validated = false;
};

// Why receive_datagram refused a datagram before QUIC processed it, or that
// QUIC itself failed (then `error` says how).
enum class ReceiveOutcome : uint8_t {
  Processed,
  EventQueueFull,         // LocalProtocolError: drain events first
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
  explicit H3Connection(quic::Role role) : role_(role) {}
  H3Connection(const H3Connection&) = delete;
  H3Connection& operator=(const H3Connection&) = delete;

  quic::Role role() const { return role_; }

  // Client: creates the QUIC connection and its first Initial.
  [[nodiscard]] Error start_client(const quic::ClientConnectionConfig& config, quic::Time now);
  // Server: keeps the configuration for the first datagram.
  void set_server_setup(ServerSetup* setup) { setup_ = setup; }
  ServerSetup* server_setup() { return setup_; }

  ReceiveResult receive_datagram(std::span<const uint8_t> datagram, quic::Time now,
                                 std::span<const uint8_t> address_key);

  // The QUIC connection, or null for a server that has received nothing.
  quic::QuicConnection* quic() { return started_ ? &quic_ : nullptr; }
  const quic::QuicConnection* quic() const { return started_ ? &quic_ : nullptr; }

  // Application events waiting (HTTP/3 events once its layer exists).
  size_t queued_events() const { return queued_events_; }

 private:
  quic::Role role_;
  bool started_ = false;
  ServerSetup* setup_ = nullptr;  // owned by the binding's object until the QUIC connection exists
  quic::QuicConnection quic_;
  size_t queued_events_ = 0;
};

}  // namespace wirl::h3
