// The QuicTransportParameters dictionary: defaults, checks and encoding.
#include "quic/transport_parameters_input.h"

namespace wirl::quic {

namespace messages = transport_parameter_messages;

// Indexed by TransportParameterKey, so the order here must match that enum and the integers array
// of the input.
const std::array<const char*, kTransportParameterIntegerKeys> kTransportParameterKeyNames = {
    "max_idle_timeout",
    "max_udp_payload_size",
    "initial_max_data",
    "initial_max_stream_data_bidi_local",
    "initial_max_stream_data_bidi_remote",
    "initial_max_stream_data_uni",
    "initial_max_streams_bidi",
    "initial_max_streams_uni",
    "ack_delay_exponent",
    "max_ack_delay",
    "active_connection_id_limit",
};

namespace {

constexpr TransportParametersStatus type_error(const char* message) {
  return {TransportParametersErrorKind::TypeError, message};
}
constexpr TransportParametersStatus value_error(const char* message) {
  return {TransportParametersErrorKind::ValueError, message};
}

// Returns a reference into the record, so the caller can assign through it. A new key needs a case
// here as well as a name in the table above.
std::optional<uint64_t>& field(TransportParameters& parameters, TransportParameterKey key) {
  switch (key) {
    case TransportParameterKey::MaxIdleTimeout: return parameters.max_idle_timeout;
    case TransportParameterKey::MaxUdpPayloadSize: return parameters.max_udp_payload_size;
    case TransportParameterKey::InitialMaxData: return parameters.initial_max_data;
    case TransportParameterKey::InitialMaxStreamDataBidiLocal: return parameters.initial_max_stream_data_bidi_local;
    case TransportParameterKey::InitialMaxStreamDataBidiRemote: return parameters.initial_max_stream_data_bidi_remote;
    case TransportParameterKey::InitialMaxStreamDataUni: return parameters.initial_max_stream_data_uni;
    case TransportParameterKey::InitialMaxStreamsBidi: return parameters.initial_max_streams_bidi;
    case TransportParameterKey::InitialMaxStreamsUni: return parameters.initial_max_streams_uni;
    case TransportParameterKey::AckDelayExponent: return parameters.ack_delay_exponent;
    case TransportParameterKey::MaxAckDelay: return parameters.max_ack_delay;
    case TransportParameterKey::ActiveConnectionIdLimit: return parameters.active_connection_id_limit;
  }
  return parameters.max_idle_timeout;
}

}  // namespace

TransportParametersStatus read_transport_parameters(Role role, const TransportParametersInput& input,
                                                    TransportParameters& out, ByteBuffer& encoded) {
  if (!input.is_dict) return type_error(messages::kNotADictionary);
  // Starting from the defaults means that a key missing from the dictionary keeps the role's
  // value, while a present one replaces it below.
  out = role_default_transport_parameters(role);
  // Counts the entries matched to a known key, to be compared with the dictionary's size once all
  // known keys are read.
  size_t recognised = 0;
  // The first bad value in key order decides the message, whatever the order of the dictionary.
  for (size_t i = 0; i < kTransportParameterIntegerKeys; ++i) {
    const TransportParameterInteger& value = input.integers[i];
    if (!value.present) continue;
    if (!value.is_int) return value_error(messages::kNotAnInteger);
    if (!value.fits) return value_error(messages::kNotUnsigned64);
    // The cast relies on index i and the enumerator of the same number meaning the same key.
    field(out, static_cast<TransportParameterKey>(i)) = value.value;
    ++recognised;
  }
  if (input.stateless_reset_token.present) {
    // The token lets a peer recognise our stateless resets; only a server's
    // is sent (RFC 9000 §18.2).
    if (role == Role::Client) return value_error(messages::kTokenOnClient);
    // The length is checked before the copy below, which writes into a fixed array of that size.
    if (!input.stateless_reset_token.is_bytes || input.stateless_reset_token.bytes.size() != kStatelessResetTokenLength)
      return value_error(messages::kTokenLength);
    std::array<uint8_t, kStatelessResetTokenLength> token{};
    std::copy(input.stateless_reset_token.bytes.begin(), input.stateless_reset_token.bytes.end(), token.begin());
    out.stateless_reset_token = token;
    ++recognised;
  }
  if (input.disable_active_migration.present) {
    if (!input.disable_active_migration.is_bool) return value_error(messages::kMigrationNotBool);
    out.disable_active_migration = input.disable_active_migration.value;
    // An explicit false counts as a recognised entry too, although the encoder sends nothing for
    // it.
    ++recognised;
  }
  // With three entries and only two recognised, one key is unknown. Since this runs after the
  // value checks, a bad value under a known key is reported first.
  if (recognised != input.entry_count) return value_error(messages::kUnknownField);
  size_t before = encoded.size();
  // Ranges are enforced here: an ack_delay_exponent of 21 fits in 64 bits and passes the loop
  // above, but the encoder refuses it as over 20.
  Error error = encode_transport_parameters(out, encoded);
  if (error == Error::OutOfMemory) return {TransportParametersErrorKind::OutOfMemory, nullptr};
  if (error != Error::None) {
    encoded.truncate(before);
    return value_error(messages::kOutOfRange);
  }
  return {};
}

Error default_transport_parameters(Role role, TransportParameters& out, ByteBuffer& encoded) {
  out = role_default_transport_parameters(role);
  // The bytes can differ from those of an empty dictionary: for a server this order is 0x04, 0x08,
  // 0x09, 0x06, 0x07, while read_transport_parameters encodes the same values in identifier order.
  return append_role_default_transport_parameters(role, encoded);
}

}  // namespace wirl::quic
