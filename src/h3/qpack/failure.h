// The connection errors QPACK reports (RFC 9204 §6) and the reason phrases
// this library closes the connection with. An engine that hits one records
// it as a QpackFailure, returns Error::H3Error, and refuses every later call
// with the same failure: the HTTP/3 layer closes the connection with the
// recorded code and reason.
#pragma once

#include <cstdint>
#include <string_view>

namespace wirl::h3 {

inline constexpr uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr uint64_t kQpackEncoderStreamError = 0x201;
inline constexpr uint64_t kQpackDecoderStreamError = 0x202;

inline constexpr std::string_view kReasonBadFieldSection = "bad QPACK field section";
inline constexpr std::string_view kReasonTooManyBlockedStreams = "too many blocked QPACK streams";
inline constexpr std::string_view kReasonBadEncoderStream = "bad QPACK encoder stream";
inline constexpr std::string_view kReasonTruncatedEncoderStream =
    "QPACK encoder stream ended with a truncated instruction";
inline constexpr std::string_view kReasonBadDecoderStream = "bad QPACK decoder stream";
inline constexpr std::string_view kReasonTruncatedDecoderStream =
    "QPACK decoder stream ended with a truncated instruction";

// The first connection error an engine hit; code 0 while there is none.
struct QpackFailure {
  uint64_t code = 0;
  std::string_view reason;

  bool failed() const { return code != 0; }
};

}  // namespace wirl::h3
