// Internal to the transport-parameter encoder and decoder: the integer
// parameters with the ranges this library sends and accepts (RFC 9000
// §18.2), in identifier order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/varint.h"
#include "quic/transport_parameters.h"

namespace wirl::quic::detail {

struct IntegerParameter {
  TransportParameterId id;
  std::optional<uint64_t> TransportParameters::*field;
  uint64_t send_min, send_max;        // a local value outside is refused
  uint64_t receive_min, receive_max;  // a peer value outside makes the set invalid
  uint64_t receive_clamp;             // a peer value above is taken as this
};

inline constexpr uint64_t kAny = kVarintMax;

inline constexpr IntegerParameter kIntegerParameters[] = {
    {TransportParameterId::MaxIdleTimeout, &TransportParameters::max_idle_timeout, 0, kMaxIdleTimeoutLimit, 0, kAny,
     kMaxIdleTimeoutLimit},
    {TransportParameterId::MaxUdpPayloadSize, &TransportParameters::max_udp_payload_size, kMinMaxUdpPayloadSize,
     kMaxMaxUdpPayloadSize, kMinMaxUdpPayloadSize, kAny, kAny},
    {TransportParameterId::InitialMaxData, &TransportParameters::initial_max_data, 0, kAny, 0, kAny, kAny},
    {TransportParameterId::InitialMaxStreamDataBidiLocal, &TransportParameters::initial_max_stream_data_bidi_local,
     0, kAny, 0, kAny, kAny},
    {TransportParameterId::InitialMaxStreamDataBidiRemote, &TransportParameters::initial_max_stream_data_bidi_remote,
     0, kAny, 0, kAny, kAny},
    {TransportParameterId::InitialMaxStreamDataUni, &TransportParameters::initial_max_stream_data_uni, 0, kAny, 0,
     kAny, kAny},
    {TransportParameterId::InitialMaxStreamsBidi, &TransportParameters::initial_max_streams_bidi, 0, kMaxStreamsLimit,
     0, kMaxStreamsLimit, kAny},
    {TransportParameterId::InitialMaxStreamsUni, &TransportParameters::initial_max_streams_uni, 0, kMaxStreamsLimit, 0,
     kMaxStreamsLimit, kAny},
    {TransportParameterId::AckDelayExponent, &TransportParameters::ack_delay_exponent, 0, kMaxAckDelayExponent, 0,
     kMaxAckDelayExponent, kAny},
    // RFC 9000 §18.2: values of 2^14 and above are invalid.
    {TransportParameterId::MaxAckDelay, &TransportParameters::max_ack_delay, 0, kMaxMaxAckDelay, 0, kMaxMaxAckDelay,
     kAny},
    {TransportParameterId::ActiveConnectionIdLimit, &TransportParameters::active_connection_id_limit,
     kDefaultActiveConnectionIdLimit, kAny, kDefaultActiveConnectionIdLimit, kAny, kAny},
};

inline const IntegerParameter* find_integer_parameter(TransportParameterId id) {
  for (const IntegerParameter& parameter : kIntegerParameters)
    if (parameter.id == id) return &parameter;
  return nullptr;
}

}  // namespace wirl::quic::detail
