// Turning the caller's QuicTransportParameters dictionary into the local
// transport parameters and their encoding, with every check and message the
// Python surface reports.
//
// The binding converts the dictionary into a TransportParametersInput (which
// keys are present, what each value's type is, the integer or bytes it
// holds) and raises the exception a TransportParametersStatus names. Nothing
// here touches Python objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "quic/role.h"
#include "quic/transport_parameters.h"

namespace wirl::quic {

namespace transport_parameter_messages {
inline constexpr const char* kNotADictionary = "transport_params must be a QuicTransportParameters dictionary";
inline constexpr const char* kNotAnInteger = "transport parameter integer values must be non-negative integers";
inline constexpr const char* kNotUnsigned64 = "transport parameter integer values must fit in an unsigned 64-bit integer";
inline constexpr const char* kTokenOnClient = "stateless_reset_token is only valid for HTTP/3 servers";
inline constexpr const char* kTokenLength = "stateless_reset_token must be exactly 16 bytes";
inline constexpr const char* kMigrationNotBool = "disable_active_migration must be a bool";
inline constexpr const char* kUnknownField = "transport_params contains an unknown field";
inline constexpr const char* kOutOfRange = "transport_params contains a value outside the QUIC range";
}  // namespace transport_parameter_messages

// The integer keys, in the order they are read (and reported).
enum class TransportParameterKey : uint8_t {
  MaxIdleTimeout,
  MaxUdpPayloadSize,
  InitialMaxData,
  InitialMaxStreamDataBidiLocal,
  InitialMaxStreamDataBidiRemote,
  InitialMaxStreamDataUni,
  InitialMaxStreamsBidi,
  InitialMaxStreamsUni,
  AckDelayExponent,
  MaxAckDelay,
  ActiveConnectionIdLimit,
};
inline constexpr size_t kTransportParameterIntegerKeys = 11;
// The dictionary key of each integer key, in the same order.
extern const std::array<const char*, kTransportParameterIntegerKeys> kTransportParameterKeyNames;

// One integer value as the binding found it.
struct TransportParameterInteger {
  bool present = false;
  bool is_int = false;  // exactly an int (a bool is not)
  bool fits = false;    // within 0..2^64-1
  uint64_t value = 0;
};

struct TransportParametersInput {
  bool is_dict = false;
  size_t entry_count = 0;  // entries in the dictionary, known or not
  std::array<TransportParameterInteger, kTransportParameterIntegerKeys> integers{};
  struct {
    bool present = false;
    bool is_bytes = false;
    std::span<const uint8_t> bytes;
  } stateless_reset_token;
  struct {
    bool present = false;
    bool is_bool = false;
    bool value = false;
  } disable_active_migration;
};

enum class TransportParametersErrorKind : uint8_t { None, TypeError, ValueError, OutOfMemory };

struct TransportParametersStatus {
  TransportParametersErrorKind kind = TransportParametersErrorKind::None;
  const char* message = nullptr;
  bool ok() const { return kind == TransportParametersErrorKind::None; }
};

// Reads the dictionary over the role's defaults, checks it in the documented
// order, and encodes the result into `encoded` (appended). On failure
// nothing is appended and `out` is unspecified.
TransportParametersStatus read_transport_parameters(Role role, const TransportParametersInput& input,
                                                    TransportParameters& out, ByteBuffer& encoded);

// The role's defaults when no dictionary is given: the record and its fixed
// encoding.
[[nodiscard]] Error default_transport_parameters(Role role, TransportParameters& out, ByteBuffer& encoded);

}  // namespace wirl::quic
