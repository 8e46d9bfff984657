// QUIC transport parameters (RFC 9000 §7.4, §18): the record exchanged in the
// TLS quic_transport_parameters extension, the library's defaults for each
// role, the encoder of the local set, and the decoder and checks of a peer's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "quic/connection_id.h"
#include "quic/role.h"

namespace wirl::quic {

// Identifiers of the parameters this library knows (RFC 9000 §18.2).
enum class TransportParameterId : uint64_t {
  OriginalDestinationConnectionId = 0x00,
  MaxIdleTimeout = 0x01,
  StatelessResetToken = 0x02,
  MaxUdpPayloadSize = 0x03,
  InitialMaxData = 0x04,
  InitialMaxStreamDataBidiLocal = 0x05,
  InitialMaxStreamDataBidiRemote = 0x06,
  InitialMaxStreamDataUni = 0x07,
  InitialMaxStreamsBidi = 0x08,
  InitialMaxStreamsUni = 0x09,
  AckDelayExponent = 0x0a,
  MaxAckDelay = 0x0b,
  DisableActiveMigration = 0x0c,
  PreferredAddress = 0x0d,
  ActiveConnectionIdLimit = 0x0e,
  InitialSourceConnectionId = 0x0f,
  RetrySourceConnectionId = 0x10,
};

// Values a peer is assumed to have chosen when it leaves a parameter out
// (RFC 9000 §18.2). Every other absent integer means 0.
inline constexpr uint64_t kDefaultMaxUdpPayloadSize = 65527;
inline constexpr uint64_t kDefaultAckDelayExponent = 3;
inline constexpr uint64_t kDefaultMaxAckDelay = 25;  // milliseconds
inline constexpr uint64_t kDefaultActiveConnectionIdLimit = 2;

// Bounds of the parameter values (RFC 9000 §18.2).
inline constexpr uint64_t kMinMaxUdpPayloadSize = 1200;
inline constexpr uint64_t kMaxMaxUdpPayloadSize = 65527;
inline constexpr uint64_t kMaxStreamsLimit = uint64_t{1} << 60;
inline constexpr uint64_t kMaxAckDelayExponent = 20;
inline constexpr uint64_t kMaxMaxAckDelay = 16383;  // ms: 2^14 and above are invalid, sent or received
inline constexpr uint64_t kMaxIdleTimeoutLimit = uint64_t{1} << 32;  // ms; larger received values are clamped
// A peer's set may hold at most this many distinct identifiers, known or not.
inline constexpr size_t kMaxReceivedTransportParameters = 64;

// One endpoint's transport parameters. An absent (nullopt) field was not sent
// or not received; a peer's absent field means the RFC default above (or 0).
// Milliseconds for max_idle_timeout and max_ack_delay.
struct TransportParameters {
  std::optional<uint64_t> max_idle_timeout;
  std::optional<std::array<uint8_t, kStatelessResetTokenLength>> stateless_reset_token;
  std::optional<uint64_t> max_udp_payload_size;
  std::optional<uint64_t> initial_max_data;
  std::optional<uint64_t> initial_max_stream_data_bidi_local;
  std::optional<uint64_t> initial_max_stream_data_bidi_remote;
  std::optional<uint64_t> initial_max_stream_data_uni;
  std::optional<uint64_t> initial_max_streams_bidi;
  std::optional<uint64_t> initial_max_streams_uni;
  std::optional<uint64_t> ack_delay_exponent;
  std::optional<uint64_t> max_ack_delay;
  bool disable_active_migration = false;
  std::optional<uint64_t> active_connection_id_limit;
  // Connection-ID parameters: only in a decoded peer set. The local set gets
  // them appended to its encoding during the handshake
  // (append_connection_id_parameter), never through this record.
  std::optional<ConnectionId> original_destination_connection_id;
  std::optional<ConnectionId> initial_source_connection_id;
  std::optional<ConnectionId> retry_source_connection_id;
  // Whether a decoded peer set held a well-formed preferred_address. Only a
  // server may send one (the library never moves to it); never sent.
  bool preferred_address = false;
};

// The library's own parameters for `role` when the application configures
// none: flow-control windows and stream limits, nothing else.
TransportParameters role_default_transport_parameters(Role role);

// Appends the encoding of role_default_transport_parameters(role) in the
// library's fixed default order: for a server 0x04, 0x08, 0x09, 0x06, 0x07
// (24 bytes); for a client 0x04 to 0x09 (30 bytes). Fails only with OutOfMemory.
[[nodiscard]] Error append_role_default_transport_parameters(Role role, ByteBuffer& out);

// Appends the present parameters of a local set, each as identifier, length
// and value (integers in their shortest form), in identifier order 0x01 to
// 0x0e; disable_active_migration is sent, empty, only when true.
// Errors (nothing appended): EncodingError when a value is outside what may
// be sent (max_idle_timeout above 2^32, max_udp_payload_size outside
// 1200..65527, a flow-control value at or above 2^62, a stream limit above
// 2^60, ack_delay_exponent above 20, max_ack_delay above 16383,
// active_connection_id_limit below 2 or at or above 2^62) or when the set
// holds a connection-ID parameter or preferred_address; OutOfMemory.
[[nodiscard]] Error encode_transport_parameters(const TransportParameters& parameters, ByteBuffer& out);

// Appends one connection-ID parameter (original_destination_connection_id,
// initial_source_connection_id or retry_source_connection_id) to an encoded
// set. EncodingError for any other identifier; OutOfMemory.
[[nodiscard]] Error append_connection_id_parameter(TransportParameterId id, const ConnectionId& connection_id,
                                                   ByteBuffer& out);

// Decodes a peer's encoded set. Unknown identifiers are skipped, and so is the
// content of a well-formed preferred_address (only its presence is kept); a
// received max_idle_timeout above 2^32 is stored as 2^32.
// TransportParameterError when the set is invalid (RFC 9000 §7.4, §18.2): a
// truncated parameter, an integer that does not fill its length exactly, a
// repeated identifier, more than 64 distinct identifiers, a connection ID
// above 20 bytes, a stateless_reset_token not of 16 bytes,
// max_udp_payload_size below 1200, a stream limit above 2^60,
// ack_delay_exponent above 20, max_ack_delay of 2^14 or more, a non-empty
// disable_active_migration, active_connection_id_limit below 2, or a
// preferred_address whose layout is wrong or whose connection ID is empty.
Result<TransportParameters> decode_transport_parameters(std::span<const uint8_t> encoded);

// Checks a client's set as received by a server (RFC 9000 §7.3, §18.2): no
// server-only parameter (stateless_reset_token, preferred_address,
// original_destination_connection_id, retry_source_connection_id), and
// initial_source_connection_id present and equal to the Source Connection ID
// of the client's Initial packets. TransportParameterError otherwise.
[[nodiscard]] Error validate_client_transport_parameters(const TransportParameters& from_client,
                                                         std::span<const uint8_t> client_source_connection_id);

// Checks a server's set as received by a client (RFC 9000 §7.3):
// original_destination_connection_id equal to the client's first Destination
// Connection ID; initial_source_connection_id equal to the server's Source
// Connection ID; retry_source_connection_id present exactly when the client
// processed a Retry (`retry_source_connection_id` given) and then equal to
// it; no preferred_address from a server that chose a zero-length connection
// ID (RFC 9000 §18.2). TransportParameterError otherwise.
[[nodiscard]] Error validate_server_transport_parameters(
    const TransportParameters& from_server, std::span<const uint8_t> original_destination_connection_id,
    std::span<const uint8_t> server_source_connection_id,
    std::optional<std::span<const uint8_t>> retry_source_connection_id);

}  // namespace wirl::quic
