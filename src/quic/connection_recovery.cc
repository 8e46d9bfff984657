// Loss detection and the probe timeout of the QUIC connection (RFC 9002
// §6): the RTT sample each ACK gives, packets declared lost by the packet
// and time thresholds with what they carried queued again, the congestion
// reaction (persistent congestion included), and the probes that keep a
// connection going when acknowledgements stop.
#include <algorithm>

#include "quic/connection.h"

namespace wirl::quic {

void QuicConnection::leave_flight(PacketNumberSpace which, const SentPacket& packet) {
  if (!packet.in_flight) return;
  bytes_in_flight_ -= std::min<uint64_t>(bytes_in_flight_, packet.size);
  Space& s = space(which);
  if (packet.ack_eliciting && s.ack_eliciting_in_flight > 0) --s.ack_eliciting_in_flight;
}

void QuicConnection::set_clock(Time now) {
  now_ = now;
  streams_.set_clock(now, rtt_.smoothed());
  if (clock_known_) return;
  clock_known_ = true;
  // A first flight built before the caller's clock was known is stamped 0:
  // its probe deadline, one timeout after the clock's origin, would be due
  // at the first reading, sending the ClientHello twice more at once and
  // spending a backoff step before any round trip (RFC 9002 §6.2). It
  // counts as sent at the first reading instead; still without an RTT
  // sample, as its real send time is unknown.
  for (Space& s : spaces_) {
    s.sent.remove_if([&](SentPacket& packet) {
      if (packet.untimed) packet.time_sent = now;
      return false;
    });
    if (s.last_ack_eliciting_sent) s.last_ack_eliciting_sent = now;
  }
  // The idle timer that sending the first flight started is counted from
  // the first reading too; from 0, any clock later than the idle timeout
  // would close the connection at its first timer.
  if (idle_deadline_) restart_idle_timer(now);
}

bool QuicConnection::requeue(const SentFrame& frame) {
  switch (frame.kind) {
    case SentFrameKind::Crypto: {
      Space& s = spaces_[std::min<size_t>(frame.id, kPacketNumberSpaceCount - 1)];
      return !s.discarded && add_byte_range(s.crypto_retransmit, frame.offset, frame.length);
    }
    case SentFrameKind::HandshakeDone: handshake_done_pending_ = true; return true;
    case SentFrameKind::NewConnectionId:
    case SentFrameKind::RetireConnectionId:
    case SentFrameKind::PathChallenge:
    case SentFrameKind::NewToken: requeue_path_frame(frame); return true;
    case SentFrameKind::None:
    case SentFrameKind::Ping: return false;
    default: return streams_.on_frame_lost(frame);
  }
}

Time QuicConnection::ack_delay_of(PacketNumberSpace which, const AckFrame& frame) const {
  // RFC 9002 §5.3: the delay counts in the application space only, and once
  // the handshake is confirmed no more than the peer's max_ack_delay.
  if (which != PacketNumberSpace::Application) return 0;
  const uint64_t exponent = peer_parameters_.ack_delay_exponent.value_or(kDefaultAckDelayExponent);
  Time delay = frame.ack_delay << exponent;  // on_ack checked that this cannot overflow
  if (handshake_confirmed_)
    delay = std::min<Time>(delay, peer_parameters_.max_ack_delay.value_or(kDefaultMaxAckDelay) * 1000);
  return delay;
}

void QuicConnection::on_ack_ecn(PacketNumberSpace which, const AckFrame& frame, uint64_t marked,
                                std::optional<Time> largest_sent) {
  Space& s = space(which);
  if (marked > 0 && ecn_state_ != EcnState::Failed) {
    // RFC 9000 §13.4.2.1: an ACK of marked packets must carry counts that
    // grew by at least as many ECT(0) and CE marks; otherwise something on
    // the path strips them and marking stops.
    const EcnCounts before = s.peer_ecn.value_or(EcnCounts{});
    const bool valid = frame.ecn && frame.ecn->ect0 >= before.ect0 && frame.ecn->ecn_ce >= before.ecn_ce &&
                       (frame.ecn->ect0 - before.ect0) + (frame.ecn->ecn_ce - before.ecn_ce) >= marked;
    ecn_state_ = valid ? EcnState::Capable : EcnState::Failed;
  }
  if (!frame.ecn) return;
  // Counts never go down; a report that does is stale and ignored.
  if (s.peer_ecn && (frame.ecn->ect0 < s.peer_ecn->ect0 || frame.ecn->ect1 < s.peer_ecn->ect1 ||
                     frame.ecn->ecn_ce < s.peer_ecn->ecn_ce))
    return;
  const uint64_t previous_ce = s.peer_ecn ? s.peer_ecn->ecn_ce : 0;
  s.peer_ecn = *frame.ecn;
  // RFC 9002 §7.1: a new CE mark is a congestion signal, like a loss of the
  // largest packet acknowledged.
  if (frame.ecn->ecn_ce > previous_ce && ecn_state_ != EcnState::Failed)
    congestion_.on_congestion_event(largest_sent.value_or(now_), now_);
}

void QuicConnection::after_ack(PacketNumberSpace which, std::optional<Time> largest_sent, bool newly_ack_eliciting,
                               Time ack_delay) {
  Space& s = space(which);
  // RFC 9002 §5.1: a sample needs the largest acknowledged packet newly
  // acknowledged and something ack-eliciting among what was.
  if (largest_sent && newly_ack_eliciting && now_ >= *largest_sent) {
    rtt_.update(now_ - *largest_sent, ack_delay);
    streams_.set_clock(now_, rtt_.smoothed());
  }
  // An acknowledgement resets the backoff, except an Initial one at a client
  // that cannot yet know whether the server validated its address: a server
  // slow to answer would otherwise be probed again and again (RFC 9002
  // §6.2.1).
  if (!(role_ == Role::Client && which == PacketNumberSpace::Initial)) probe_count_ = 0;
  if (s.ack_eliciting_in_flight == 0) {
    s.loss_time.reset();
    s.last_ack_eliciting_sent.reset();
  }
  detect_lost(which);
}

void QuicConnection::detect_lost(PacketNumberSpace which) {
  Space& s = space(which);
  s.loss_time.reset();
  if (!s.largest_acked) return;
  const uint64_t largest = *s.largest_acked;
  const Time delay = rtt_.loss_delay();
  // The newest lost in-flight packet (for the congestion reaction) and the
  // longest run of consecutive packet numbers lost here, with the first and
  // last ack-eliciting send times in it: a run spanning the persistent
  // congestion period with nothing acknowledged inside it (RFC 9002 §7.6).
  std::optional<Time> newest_lost_sent;
  bool in_run = false;
  uint64_t run_end = 0;  // packet number after the current run
  bool run_eliciting = false;  // the run has an ack-eliciting packet, the first sent at run_first
  Time run_first = 0;
  Time longest_span = 0;
  s.sent.remove_if([&](SentPacket& packet) {
    if (packet.packet_number > largest) return false;
    const bool by_count = packet.packet_number + kPacketThreshold <= largest;
    const bool by_time = now_ >= packet.time_sent + delay;
    if (!by_count && !by_time) {
      const Time deadline = packet.time_sent + delay;
      if (!s.loss_time || deadline < *s.loss_time) s.loss_time = deadline;
      in_run = false;
      return false;
    }
    if (packet.in_flight) {
      if (!newest_lost_sent || packet.time_sent > *newest_lost_sent) newest_lost_sent = packet.time_sent;
    }
    if (!in_run || run_end != packet.packet_number) run_eliciting = false;
    in_run = true;
    run_end = packet.packet_number + 1;
    if (packet.ack_eliciting) {
      if (!run_eliciting) run_first = packet.time_sent;
      run_eliciting = true;
      longest_span = std::max(longest_span, packet.time_sent - run_first);
    }
    if (packet.ecn_marked && ecn_state_ == EcnState::Testing && ++ecn_testing_lost_ >= kEcnTestingLosses)
      ecn_state_ = EcnState::Failed;  // marked packets vanish: the path may drop them
    leave_flight(which, packet);
    on_packet_lost(packet);
    return true;
  });
  if (!newest_lost_sent) return;
  // The window shrinks at once; one packet may still go before the
  // reduction applies, which speeds the repair when it carries the lost
  // data (RFC 9002 §7.3.2).
  if (congestion_.on_congestion_event(*newest_lost_sent, now_))
    beyond_window_allowance_ = std::max(beyond_window_allowance_, kMaxDatagramSize);
  if (rtt_.has_sample()) {
    Time period = rtt_.probe_timeout();
    if (which == PacketNumberSpace::Application)
      period += peer_parameters_.max_ack_delay.value_or(kDefaultMaxAckDelay) * 1000;
    if (longest_span >= period * kPersistentCongestionThreshold) congestion_.on_persistent_congestion();
  }
}

bool QuicConnection::peer_completed_address_validation() const {
  // RFC 9002 §6.2.2.1: a server's address is validated by the handshake it
  // started; the client knows the server has its address once a Handshake
  // packet is acknowledged or the handshake is confirmed.
  if (role_ == Role::Server) return true;
  return handshake_confirmed_ || space(PacketNumberSpace::Handshake).largest_acked.has_value();
}

bool QuicConnection::space_has_keys(PacketNumberSpace which) const {
  if (space(which).discarded) return false;
  switch (which) {
    case PacketNumberSpace::Initial: return keys_.initial_send.installed();
    case PacketNumberSpace::Handshake: return keys_.handshake_send.installed();
    case PacketNumberSpace::Application:
      // RFC 9002 §6.2.1: no application-space probe before the handshake is
      // confirmed.
      return keys_.one_rtt.installed() && handshake_confirmed_;
  }
  return false;
}

std::optional<Time> QuicConnection::probe_deadline(PacketNumberSpace which) const {
  const Space& s = space(which);
  if (!space_has_keys(which) || probe_count_ > kMaxProbeCount) return std::nullopt;
  Time base = 0;
  if (s.ack_eliciting_in_flight > 0 && s.last_ack_eliciting_sent) {
    base = *s.last_ack_eliciting_sent;
  } else if (!peer_completed_address_validation() && which != PacketNumberSpace::Application) {
    // The client probes even with nothing in flight, or a server held back
    // by its amplification limit would wait for a packet that never comes:
    // in the Handshake space once it has those keys, else the Initial space.
    const bool handshake_keys = space_has_keys(PacketNumberSpace::Handshake);
    if ((which == PacketNumberSpace::Handshake) != handshake_keys) return std::nullopt;
    base = s.last_ack_eliciting_sent ? std::max(*s.last_ack_eliciting_sent, last_received_) : last_received_;
  } else {
    return std::nullopt;
  }
  Time timeout = rtt_.probe_timeout();
  if (which == PacketNumberSpace::Application)
    timeout += peer_parameters_.max_ack_delay.value_or(kDefaultMaxAckDelay) * 1000;
  return base + (timeout << probe_count_);
}

std::optional<Time> QuicConnection::recovery_deadline() const {
  std::optional<Time> earliest;
  auto consider = [&](std::optional<Time> deadline) {
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
  };
  for (size_t i = 0; i < kPacketNumberSpaceCount; ++i) {
    const auto which = static_cast<PacketNumberSpace>(i);
    consider(space(which).loss_time);
    consider(probe_deadline(which));
  }
  return earliest;
}

Error QuicConnection::on_recovery_timers(Time now) {
  for (size_t i = 0; i < kPacketNumberSpaceCount; ++i) {
    const auto which = static_cast<PacketNumberSpace>(i);
    const Space& s = space(which);
    if (s.loss_time && now >= *s.loss_time) detect_lost(which);
  }
  for (size_t i = 0; i < kPacketNumberSpaceCount; ++i) {
    const auto which = static_cast<PacketNumberSpace>(i);
    std::optional<Time> deadline = probe_deadline(which);
    if (!deadline || now < *deadline) continue;
    // Each expiry backs the timer off, whether or not the probe could be
    // sent (an amplification-limited server sends nothing), so the deadline
    // always moves forward. One expiry probes one space: the earliest.
    ++probe_count_;
    Error error = send_probe(which);
    if (error != Error::None && error != Error::AmplificationLimited) return error;
    break;
  }
  return Error::None;
}

bool QuicConnection::requeue_handshake_crypto() {
  bool any = false;
  for (PacketNumberSpace which : {PacketNumberSpace::Initial, PacketNumberSpace::Handshake}) {
    Space& s = space(which);
    if (s.discarded) continue;
    s.sent.remove_if([&](SentPacket& packet) {
      if (packet.in_flight && packet.frame.kind == SentFrameKind::Crypto) {
        requeue(packet.frame);
        any = true;
      }
      return false;
    });
  }
  return any;
}

Error QuicConnection::send_probe(PacketNumberSpace which) {
  // RFC 9002 §6.2.4: a probe carries data the peer has not acknowledged if
  // there is any, else a PING; it is not held back by the congestion
  // window, and up to two datagrams may go.
  beyond_window_allowance_ = 2 * kMaxDatagramSize;
  // PING and padding: a packet big enough to carry a header protection
  // sample however short its packet number.
  static constexpr uint8_t kPing[20] = {0x01};
  // The frames of up to `wanted` of the oldest in-flight application
  // packets go again, each at most once (the scheduler sends them). A
  // packet already probed, or whose bytes another copy delivered, is passed
  // over: choosing the oldest packet at every timeout would send the same
  // bytes again and again when only their acknowledgements are lost, while
  // data really lost waits behind them. Returns how many were queued.
  auto requeue_oldest_application = [&](size_t wanted) {
    size_t requeued = 0;
    space(PacketNumberSpace::Application).sent.remove_if([&](SentPacket& packet) {
      if (requeued == wanted || !packet.ack_eliciting || !packet.in_flight || packet.probed) return false;
      packet.probed = true;
      if (requeue(packet.frame)) ++requeued;
      return false;
    });
    return requeued;
  };
  size_t carrying_data = 0;  // probe datagrams that carry data rather than a PING
  if (which != PacketNumberSpace::Application) {
    // Both handshake flights go again together: probing one space alone
    // would leave a loss in the other to the next, doubled, timeout.
    carrying_data = requeue_handshake_crypto() ? 1 : 0;
    Error error = send_crypto(PacketNumberSpace::Initial);
    if (error == Error::None) error = send_crypto(PacketNumberSpace::Handshake);
    if (error != Error::None) return error;
    // RFC 9002 §6.2.4: what is in flight in the application space goes
    // with it. A server that completed its handshake has discarded its
    // Handshake keys and ignores the probe's Handshake packets; only
    // 1-RTT packets reach it, and their acknowledgements are what shows
    // it a lost HANDSHAKE_DONE, without which a client never confirms the
    // handshake nor probes its own lost 1-RTT data.
    const Space& application = space(PacketNumberSpace::Application);
    if (keys_.one_rtt.installed() && !application.discarded && application.ack_eliciting_in_flight > 0 &&
        requeue_oldest_application(1) == 0) {
      error = send_single_frame(PacketNumberSpace::Application, SentFrame{SentFrameKind::Ping}, true, kPing,
                                sizeof kPing);
      if (error != Error::None) return error;
    }
  } else {
    carrying_data = requeue_oldest_application(2);
    // A path challenge still unanswered goes again with every probe (RFC
    // 9000 §8.2.1 paces challenges like Initials, which is this timer). A
    // peer whose NAT rebinding left our data going to its old address
    // hears from us only through the challenge: were a lost one not sent
    // again until its loss was detected, nothing would ever be acknowledged
    // to detect it, and the connection would wait for ever.
    for (PendingChallenge& challenge : paths_.challenges()) challenge.sent = false;
    Error error = send_path_challenges();
    if (error != Error::None && error != Error::AmplificationLimited) return error;
  }
  // Two ack-eliciting datagrams in all, PINGs where there is no data: one
  // lost probe then does not cost another doubling of the timer.
  for (size_t i = carrying_data; i < 2; ++i) {
    Error error = send_single_frame(which, SentFrame{SentFrameKind::Ping}, true, kPing, sizeof kPing);
    if (error != Error::None) return error;
  }
  return Error::None;
}

}  // namespace wirl::quic
