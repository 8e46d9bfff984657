// Decoding and checking a peer's transport parameters (RFC 9000 §7.3, §18).
// Every defect makes the whole set invalid, which fails the handshake with
// TRANSPORT_PARAMETER_ERROR (RFC 9000 §7.4); the decoder therefore reports
// one error for all.
#include <algorithm>
#include <array>

#include "common/byte_reader.h"
#include "quic/transport_parameter_table.h"
#include "quic/transport_parameters.h"

namespace wirl::quic {

namespace {

constexpr Error kInvalid = Error::TransportParameterError;

// Identifiers already seen in one set, to refuse repeats (RFC 9000 §7.4) and
// to bound the work a peer can cause.
class SeenIdentifiers {
 public:
  // False when `id` was seen before or the set is full.
  bool insert(uint64_t id) {
    if (std::find(ids_.begin(), ids_.begin() + count_, id) != ids_.begin() + count_) return false;
    if (count_ == ids_.size()) return false;
    ids_[count_++] = id;
    return true;
  }

 private:
  std::array<uint64_t, kMaxReceivedTransportParameters> ids_{};
  size_t count_ = 0;
};

// An integer value must be one varint that fills the parameter exactly.
Error decode_integer(std::span<const uint8_t> value, const detail::IntegerParameter& parameter,
                     TransportParameters& out) {
  Result<DecodedVarint> decoded = decode_varint(value);
  if (!decoded.ok() || decoded.value().length != value.size()) return kInvalid;
  uint64_t number = decoded.value().value;
  if (number < parameter.receive_min || number > parameter.receive_max) return kInvalid;
  out.*parameter.field = std::min(number, parameter.receive_clamp);
  return Error::None;
}

Error decode_connection_id(std::span<const uint8_t> value, std::optional<ConnectionId>& out) {
  ConnectionId id;
  if (!ConnectionId::from_bytes(value, id)) return kInvalid;
  out = id;
  return Error::None;
}

// RFC 9000 §18.2: IPv4 address and port, IPv6 address and port, a
// connection ID of 1..20 bytes with its length, a stateless reset token.
Error decode_preferred_address(std::span<const uint8_t> value, TransportParameters& out) {
  constexpr size_t kAddresses = 4 + 2 + 16 + 2;
  if (value.size() < kAddresses + 1) return kInvalid;
  const size_t id_length = value[kAddresses];
  if (id_length == 0 || id_length > kMaxConnectionIdLength) return kInvalid;
  if (value.size() != kAddresses + 1 + id_length + kStatelessResetTokenLength) return kInvalid;
  out.preferred_address = true;
  return Error::None;
}

Error decode_parameter(uint64_t raw_id, std::span<const uint8_t> value, TransportParameters& out) {
  auto id = static_cast<TransportParameterId>(raw_id);
  if (const detail::IntegerParameter* parameter = detail::find_integer_parameter(id))
    return decode_integer(value, *parameter, out);
  switch (id) {
    case TransportParameterId::OriginalDestinationConnectionId:
      return decode_connection_id(value, out.original_destination_connection_id);
    case TransportParameterId::InitialSourceConnectionId:
      return decode_connection_id(value, out.initial_source_connection_id);
    case TransportParameterId::RetrySourceConnectionId:
      return decode_connection_id(value, out.retry_source_connection_id);
    case TransportParameterId::StatelessResetToken:
      if (value.size() != kStatelessResetTokenLength) return kInvalid;
      out.stateless_reset_token.emplace();
      std::copy(value.begin(), value.end(), out.stateless_reset_token->begin());
      return Error::None;
    case TransportParameterId::DisableActiveMigration:
      if (!value.empty()) return kInvalid;
      out.disable_active_migration = true;
      return Error::None;
    case TransportParameterId::PreferredAddress:
      // Checked, and its presence kept so that a client's can be refused;
      // the library never migrates to a server's preferred address.
      return decode_preferred_address(value, out);
    default:
      // Unknown identifiers, including the reserved 31 * N + 27 ones, must
      // be ignored (RFC 9000 §18.1).
      return Error::None;
  }
}

bool equals(const std::optional<ConnectionId>& id, std::span<const uint8_t> expected) {
  return id.has_value() && *id == expected;
}

}  // namespace

Result<TransportParameters> decode_transport_parameters(std::span<const uint8_t> encoded) {
  TransportParameters parameters;
  SeenIdentifiers seen;
  ByteReader reader(encoded);
  while (!reader.empty()) {
    uint64_t id = 0, length = 0;
    std::span<const uint8_t> value;
    if (!reader.read_varint(id) || !reader.read_varint(length)) return kInvalid;
    if (length > reader.remaining() || !reader.read_bytes(length, value)) return kInvalid;
    if (!seen.insert(id)) return kInvalid;
    if (Error error = decode_parameter(id, value, parameters); error != Error::None) return error;
  }
  return parameters;
}

Error validate_client_transport_parameters(const TransportParameters& from_client,
                                           std::span<const uint8_t> client_source_connection_id) {
  // RFC 9000 §18.2: these four are for servers to send only.
  if (from_client.stateless_reset_token || from_client.preferred_address ||
      from_client.original_destination_connection_id || from_client.retry_source_connection_id)
    return kInvalid;
  // RFC 9000 §7.3: authenticates the connection ID the client chose.
  if (!equals(from_client.initial_source_connection_id, client_source_connection_id)) return kInvalid;
  return Error::None;
}

Error validate_server_transport_parameters(const TransportParameters& from_server,
                                           std::span<const uint8_t> original_destination_connection_id,
                                           std::span<const uint8_t> server_source_connection_id,
                                           std::optional<std::span<const uint8_t>> retry_source_connection_id) {
  // RFC 9000 §7.3: the server proves it saw the client's first Initial (and
  // sent the Retry, if there was one), defeating injected Initial and Retry
  // packets.
  if (!equals(from_server.original_destination_connection_id, original_destination_connection_id)) return kInvalid;
  if (!equals(from_server.initial_source_connection_id, server_source_connection_id)) return kInvalid;
  if (from_server.retry_source_connection_id.has_value() != retry_source_connection_id.has_value()) return kInvalid;
  if (retry_source_connection_id && !(*from_server.retry_source_connection_id == *retry_source_connection_id))
    return kInvalid;
  // RFC 9000 §18.2: a server that chose a zero-length connection ID offers
  // no preferred address.
  if (from_server.preferred_address && server_source_connection_id.empty()) return kInvalid;
  return Error::None;
}

}  // namespace wirl::quic
