// Encoding the local transport parameters (RFC 9000 §18) and the library's
// role defaults.
#include <cstring>

#include "common/varint.h"
#include "quic/transport_parameter_table.h"
#include "quic/transport_parameters.h"

namespace wirl::quic {

namespace {

using detail::find_integer_parameter;
using detail::IntegerParameter;

// Identifier, length, value; the value in `length` bytes of raw data.
Error append_parameter(ByteBuffer& out, TransportParameterId id, std::span<const uint8_t> value) {
  // The three appends are not atomic: if the length or value fails, the identifier is already in
  // the buffer. Callers that promise to append nothing on error therefore note the size first and
  // truncate back to it.
  if (Error error = append_varint(out, static_cast<uint64_t>(id)); error != Error::None) return error;
  if (Error error = append_varint(out, value.size()); error != Error::None) return error;
  return out.append(value) ? Error::None : Error::OutOfMemory;
}

Error append_integer_parameter(ByteBuffer& out, TransportParameterId id, uint64_t value) {
  // Eight bytes hold the longest QUIC varint. The value must be below 2^62, which the sending
  // range checked in append_checked_integer guarantees.
  uint8_t encoded[8];
  size_t length = write_varint(encoded, value);
  return append_parameter(out, id, {encoded, length});
}

// Appends one present integer parameter after checking its sending range.
Error append_checked_integer(ByteBuffer& out, const IntegerParameter& parameter, const TransportParameters& set) {
  // The table entry holds a pointer to member, so this one function serves every integer field. An
  // absent field succeeds without writing anything.
  const std::optional<uint64_t>& value = set.*parameter.field;
  if (!value) return Error::None;
  if (*value < parameter.send_min || *value > parameter.send_max) return Error::EncodingError;
  return append_integer_parameter(out, parameter.id, *value);
}

// Writes straight into the buffer and may stop halfway, for instance when a late parameter is out
// of range after earlier ones were appended. The caller has to undo the partial output.
Error append_all(const TransportParameters& parameters, ByteBuffer& out) {
  if (parameters.original_destination_connection_id || parameters.initial_source_connection_id ||
      parameters.retry_source_connection_id || parameters.preferred_address)
    return Error::EncodingError;
  // Identifier order; the two parameters that are not integers sit at their
  // place in it.
  for (uint64_t raw_id = 0x01; raw_id <= 0x0e; ++raw_id) {
    auto id = static_cast<TransportParameterId>(raw_id);
    Error error = Error::None;
    // Identifiers that match no branch, such as 0x0d or an absent token, leave the error at None
    // and add no bytes.
    if (const IntegerParameter* parameter = find_integer_parameter(id)) {
      error = append_checked_integer(out, *parameter, parameters);
    } else if (id == TransportParameterId::StatelessResetToken && parameters.stateless_reset_token) {
      error = append_parameter(out, id, *parameters.stateless_reset_token);
    } else if (id == TransportParameterId::DisableActiveMigration && parameters.disable_active_migration) {
      // The empty value encodes as identifier and zero length, the two bytes 0x0c 0x00; presence
      // alone carries the meaning.
      error = append_parameter(out, id, {});
    }
    if (error != Error::None) return error;
  }
  return Error::None;
}

}  // namespace

TransportParameters role_default_transport_parameters(Role role) {
  TransportParameters parameters;
  bool server = role == Role::Server;
  parameters.initial_max_data = server ? 1048576 : 65536;
  // This window covers bidirectional streams opened by the endpoint that sends the parameter. A
  // server leaves it absent, which its peer reads as 0.
  if (!server) parameters.initial_max_stream_data_bidi_local = 262144;
  parameters.initial_max_stream_data_bidi_remote = 262144;
  parameters.initial_max_stream_data_uni = 262144;
  parameters.initial_max_streams_bidi = server ? 8 : 16;
  parameters.initial_max_streams_uni = server ? 8 : 16;
  return parameters;
}

Error append_role_default_transport_parameters(Role role, ByteBuffer& out) {
  using Id = TransportParameterId;
  // The default sets are fixed byte strings. The server's lists its stream
  // limits before its stream windows, unlike the identifier order that
  // encode_transport_parameters follows; the peer sees no difference.
  static constexpr Id kServerOrder[] = {Id::InitialMaxData, Id::InitialMaxStreamsBidi, Id::InitialMaxStreamsUni,
                                        Id::InitialMaxStreamDataBidiRemote, Id::InitialMaxStreamDataUni};
  // Each list must name every field the role's defaults set: a field missing here would stay in
  // the record but never reach the peer. For the client, four windows of 6 bytes (identifier,
  // length, 4-byte varint) and two limits of 3 bytes make 30.
  static constexpr Id kClientOrder[] = {Id::InitialMaxData,          Id::InitialMaxStreamDataBidiLocal,
                                        Id::InitialMaxStreamDataBidiRemote, Id::InitialMaxStreamDataUni,
                                        Id::InitialMaxStreamsBidi,   Id::InitialMaxStreamsUni};
  TransportParameters defaults = role_default_transport_parameters(role);
  // The arrays differ in length and so in type; naming the span type on one arm gives the
  // conditional a common type.
  std::span<const Id> order = role == Role::Server ? std::span<const Id>(kServerOrder) : kClientOrder;
  size_t start = out.size();
  for (Id id : order) {
    // The lookup result is dereferenced unchecked, so both order lists may hold only identifiers
    // found in kIntegerParameters.
    if (Error error = append_checked_integer(out, *find_integer_parameter(id), defaults); error != Error::None) {
      out.truncate(start);
      return error;
    }
  }
  return Error::None;
}

Error encode_transport_parameters(const TransportParameters& parameters, ByteBuffer& out) {
  // The buffer may already hold the caller's bytes, so a failure cuts back to this size and does
  // not clear it.
  size_t start = out.size();
  Error error = append_all(parameters, out);
  if (error != Error::None) out.truncate(start);
  return error;
}

Error append_connection_id_parameter(TransportParameterId id, const ConnectionId& connection_id, ByteBuffer& out) {
  if (id != TransportParameterId::OriginalDestinationConnectionId &&
      id != TransportParameterId::InitialSourceConnectionId && id != TransportParameterId::RetrySourceConnectionId)
    return Error::EncodingError;
  size_t start = out.size();
  Error error = append_parameter(out, id, connection_id.view());
  if (error != Error::None) out.truncate(start);
  return error;
}

}  // namespace wirl::quic
