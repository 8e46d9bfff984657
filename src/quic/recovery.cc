// RTT samples and the NewReno window (RFC 9002 §5.3, §7.3).
#include "quic/recovery.h"

namespace wirl::quic {

void RttEstimator::update(Time latest, Time ack_delay) {
  latest_ = latest;
  minimum_ = std::min(minimum_, latest);
  if (!has_sample_) {
    has_sample_ = true;
    smoothed_ = latest;
    variation_ = latest / 2;
    return;
  }
  // The peer's delay is taken off only when that leaves at least the
  // minimum RTT: a sample can never claim a path faster than ever seen.
  const Time adjusted = latest >= minimum_ + ack_delay ? latest - ack_delay : latest;
  const Time difference = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  variation_ = (3 * variation_ + difference) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

void CongestionController::on_acked(Time sent, uint64_t size) {
  // Packets sent before the recovery period began do not grow the window;
  // the first packet sent within it ends the period.
  if (in_recovery_ && sent <= recovery_start_) return;
  in_recovery_ = false;
  if (window_ < slow_start_threshold_) {
    window_ += size;
    return;
  }
  // Congestion avoidance: one datagram per window acknowledged, counted in
  // bytes so that small packets add up exactly.
  acked_in_avoidance_ += size;
  if (acked_in_avoidance_ >= window_) {
    acked_in_avoidance_ -= window_;
    window_ += kMaxDatagramSize;
  }
}

bool CongestionController::on_congestion_event(Time sent, Time now) {
  if (in_recovery_ && sent <= recovery_start_) return false;
  in_recovery_ = true;
  recovery_start_ = now;
  slow_start_threshold_ = window_ / 2;
  window_ = std::max(kMinimumCongestionWindow, slow_start_threshold_);
  acked_in_avoidance_ = 0;
  return true;
}

void CongestionController::on_persistent_congestion() {
  window_ = kMinimumCongestionWindow;
  in_recovery_ = false;
  acked_in_avoidance_ = 0;
}

}  // namespace wirl::quic
