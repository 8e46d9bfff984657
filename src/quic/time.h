// Time in the QUIC connection: an unsigned count of microseconds on the
// caller's clock. The library never reads a clock; every `now` comes in as an
// argument, and every deadline is a point on that same clock.
#pragma once

#include <cstdint>

namespace wirl::quic {

using Time = uint64_t;

// The end of time: additions saturate here, and an absent deadline is never
// compared against it.
inline constexpr Time kTimeInfinite = UINT64_MAX;

// `time` + `duration`, saturating at kTimeInfinite.
constexpr Time add_time(Time time, uint64_t duration) {
  return time > kTimeInfinite - duration ? kTimeInfinite : time + duration;
}

// Milliseconds (as transport parameters carry durations) to microseconds,
// saturating.
constexpr uint64_t milliseconds(uint64_t count) {
  return count > kTimeInfinite / 1000 ? kTimeInfinite : count * 1000;
}

}  // namespace wirl::quic
