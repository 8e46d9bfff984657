// RTT estimation and NewReno congestion control for one QUIC connection
// (RFC 9002 §5, §7): the round-trip estimates that set the loss and probe
// timers, and the congestion window that limits what is in flight. Loss
// detection and the probe timeout, which need the sent-packet records, are
// the connection's (connection_recovery.cc); this is their arithmetic.
// Every time is in microseconds on the caller's clock.
#pragma once

#include <algorithm>
#include <cstdint>

#include "quic/time.h"

namespace wirl::quic {

// RFC 9002 §6.2.2, §A.2.
inline constexpr Time kInitialRtt = 333000;
inline constexpr Time kGranularity = 1000;
inline constexpr uint64_t kMaxDatagramSize = 1200;
inline constexpr uint64_t kInitialCongestionWindow = 10 * kMaxDatagramSize;
inline constexpr uint64_t kMinimumCongestionWindow = 2 * kMaxDatagramSize;
// Packet reordering threshold for declaring a packet lost (RFC 9002 §6.1.1).
inline constexpr uint64_t kPacketThreshold = 3;
inline constexpr uint64_t kPersistentCongestionThreshold = 3;
// Probes without an acknowledgement after which a space stops probing (the
// idle timeout ends the connection); the backoff shift stays far from
// overflow.
inline constexpr uint32_t kMaxProbeCount = 19;

class RttEstimator {
 public:
  // One sample: `latest` from the send of the largest newly acknowledged
  // packet to its acknowledgement; `ack_delay` the delay the peer reported
  // (already limited by its max_ack_delay where that applies).
  void update(Time latest, Time ack_delay);

  bool has_sample() const { return has_sample_; }
  Time latest() const { return latest_; }
  Time smoothed() const { return smoothed_; }
  Time variation() const { return variation_; }
  Time minimum() const { return minimum_; }
  // The time threshold of loss detection: 9/8 of the larger of the latest
  // and smoothed RTT, never below the timer granularity.
  Time loss_delay() const { return std::max<Time>(std::max(latest_, smoothed_) * 9 / 8, kGranularity); }
  // The probe timeout before backoff and the peer's max_ack_delay.
  Time probe_timeout() const { return smoothed_ + std::max<Time>(4 * variation_, kGranularity); }

 private:
  bool has_sample_ = false;
  Time latest_ = 0;
  Time smoothed_ = kInitialRtt;
  Time variation_ = kInitialRtt / 2;
  Time minimum_ = UINT64_MAX;
};

// NewReno (RFC 9002 §7.3): slow start, congestion avoidance and recovery
// periods. A recovery period covers the packets sent before it began, so
// their losses and acknowledgements do not change the window again.
class CongestionController {
 public:
  uint64_t window() const { return window_; }
  uint64_t slow_start_threshold() const { return slow_start_threshold_; }
  bool in_recovery() const { return in_recovery_; }

  // An in-flight packet of `size` bytes sent at `sent` was acknowledged.
  void on_acked(Time sent, uint64_t size);
  // Packets were lost (the newest sent at `sent`), or the peer reported a
  // congestion mark on a packet sent at `sent`; `now` starts the recovery
  // period. No effect for packets sent before the current period began.
  // True when it started a recovery period (and reduced the window).
  bool on_congestion_event(Time sent, Time now);
  // RFC 9002 §7.6.2: the window collapses to the minimum.
  void on_persistent_congestion();

 private:
  uint64_t window_ = kInitialCongestionWindow;
  uint64_t slow_start_threshold_ = UINT64_MAX;
  uint64_t acked_in_avoidance_ = 0;  // bytes acknowledged towards the next increase
  bool in_recovery_ = false;
  Time recovery_start_ = 0;
};

}  // namespace wirl::quic
