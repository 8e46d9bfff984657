// The boundary between the TLS 1.3 handshakes (client_handshake.h,
// server_handshake.h) and the QUIC connection that carries them in CRYPTO
// frames (RFC 9001 §4).
//
// The connection owns every key set and every CRYPTO send buffer; a handshake
// step borrows them through HandshakeIo for the length of one call, installs
// the keys it derives and appends the messages it composes, so the
// connection learns of both simply by looking after the call. Nothing here
// allocates per packet: the key sets reuse their cipher contexts and the
// CRYPTO buffers keep their capacity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/connection_id.h"
#include "quic/transport_parameters.h"
#include "tls/key_update.h"
#include "tls/packet_protection.h"

namespace wirl::tls {

// The encryption levels that carry CRYPTO data (RFC 9001 §4.1.4). 0-RTT
// carries none, so it has no level here; its keys live in HandshakeKeys.
// The values index the per-level arrays below and match the packet number
// spaces (quic::PacketNumberSpace).
enum class EncryptionLevel : uint8_t { Initial = 0, Handshake = 1, Application = 2 };
inline constexpr size_t kEncryptionLevelCount = 3;

// Every packet-protection key set of one connection. The connection installs
// the Initial keys itself (from the client's first Destination Connection ID)
// and discards Initial and Handshake keys when the handshake is confirmed;
// the handshakes install the rest.
struct HandshakeKeys {
  PacketProtection initial_send;
  PacketProtection initial_receive;
  PacketProtection handshake_send;
  PacketProtection handshake_receive;
  // 0-RTT: send keys on a client that offers early data, receive keys on a
  // server that accepts it.
  PacketProtection zero_rtt;
  OneRttKeys one_rtt;
};

// The connection IDs the transport-parameter checks compare against
// (RFC 9000 §7.3). The connection fills them before each handshake call.
struct HandshakeConnectionIds {
  // The Destination Connection ID of the client's first Initial packet.
  quic::ConnectionId original_destination;
  // The Source Connection IDs of the client's and the server's long headers.
  quic::ConnectionId client_source;
  quic::ConnectionId server_source;
  // The Source Connection ID of a Retry: on a client, the Retry it accepted;
  // on a server, the ID it put in the Retry it sent (endpoint context).
  std::optional<quic::ConnectionId> retry_source;
  // Server only: the endpoint sent a Retry for this connection. When set
  // without retry_source the handshake fails (the server cannot authenticate
  // the Retry it claims to have sent).
  bool retry_sent = false;
};

// What one handshake call may read and change on the connection.
struct HandshakeIo {
  HandshakeKeys& keys;
  // The CRYPTO stream of each level from offset 0: the handshake appends its
  // messages in order; the connection frames them and keeps them until the
  // level is discarded, so lost ranges can be sent again.
  std::array<ByteBuffer, kEncryptionLevelCount>& crypto_out;
  const HandshakeConnectionIds& ids;
  // Where the handshake appends a key log line for each traffic secret it
  // derives (tls/key_log.h); null when the caller did not ask for one.
  ByteBuffer* key_log = nullptr;
};

// Result of feeding the contiguous CRYPTO bytes of one level: how many bytes
// from the front were consumed (whole messages only). 0 means nothing could
// be consumed yet (need more data); the caller keeps the bytes and calls
// again when more arrive.
using HandshakeProgress = Result<size_t>;

// Handshake message types (RFC 8446 §4).
enum class HandshakeType : uint8_t {
  ClientHello = 1,
  ServerHello = 2,
  NewSessionTicket = 4,
  EncryptedExtensions = 8,
  Certificate = 11,
  CertificateVerify = 15,
  Finished = 20,
  // The stand-in for the first ClientHello in a transcript that went
  // through a HelloRetryRequest (RFC 8446 §4.4.1); never sent.
  MessageHash = 254,
};

// Every handshake message: type (1 byte), length (3 bytes), body.
inline constexpr size_t kHandshakeHeaderSize = 4;

// The largest handshake message either side accepts. A peer that announces a
// longer one fails the handshake instead of making us buffer it.
inline constexpr size_t kMaxHandshakeMessageSize = 65536;

}  // namespace wirl::tls
