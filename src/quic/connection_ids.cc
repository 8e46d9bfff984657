// Connection-ID bookkeeping: issuing and retiring local IDs, storing,
// retiring and switching peer IDs, and recognising a stateless reset token.
#include "quic/connection_ids.h"

#include <algorithm>

namespace wirl::quic {

// --- Local IDs

Error LocalConnectionIds::issue(uint64_t sequence_number, const ConnectionId& id, const ResetToken& token,
                                uint64_t retire_prior_to, uint64_t peer_limit) {
  // RFC 9000 §5.1.1: sequence numbers grow by issue, 0 is the handshake's,
  // and an ID is never issued twice, under any number.
  if (sequence_number == 0 || sequence_number < retire_prior_to || sequence_number <= highest_issued_)
    return Error::LocalProtocol;
  if (id.empty() || id == initial_) return Error::LocalProtocol;
  uint64_t active = 1;  // the new one
  if (!initial_retired_ && retire_prior_to == 0) ++active;
  size_t unretired = 0;
  for (const Entry& entry : entries()) {
    if (entry.id == id) return Error::LocalProtocol;
    if (entry.retired) continue;
    ++unretired;
    if (entry.sequence >= retire_prior_to) ++active;
  }
  // RFC 9000 §5.1.1: never more active IDs than the peer said it keeps.
  if (active > peer_limit || unretired >= kMaxLocalConnectionIds) return Error::LocalProtocol;

  Entry entry;
  entry.sequence = sequence_number;
  entry.id = id;
  entry.token = token;
  entry.retire_prior_to = retire_prior_to;
  entry.announce = true;
  if (!entries_.push_back(entry)) return Error::OutOfMemory;
  highest_issued_ = sequence_number;
  ++generation_;
  return Error::None;
}

std::optional<LocalConnectionIds::Match> LocalConnectionIds::match(std::span<const uint8_t> destination) const {
  auto starts_with = [&](const ConnectionId& id) {
    return !id.empty() && destination.size() >= id.size() &&
           std::equal(id.view().begin(), id.view().end(), destination.begin());
  };
  if (starts_with(initial_) || (initial_.empty() && entries_.empty())) return Match{0, initial_.size()};
  for (const Entry& entry : entries())
    if (starts_with(entry.id)) return Match{entry.sequence, entry.id.size()};
  return std::nullopt;
}

LocalConnectionIds::Entry* LocalConnectionIds::find(uint64_t sequence_number) {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].sequence == sequence_number) return &entries_[i];
  return nullptr;
}

Result<bool> LocalConnectionIds::retire(uint64_t sequence_number, uint64_t packet_sequence) {
  // RFC 9000 §19.16: a number never issued, or the ID that carried the
  // frame, is a protocol violation.
  if (sequence_number > highest_issued_ || sequence_number == packet_sequence) return Error::ProtocolViolation;
  if (sequence_number == 0) {
    if (initial_retired_) return false;
    initial_retired_ = true;
    ++generation_;
    return true;
  }
  Entry* entry = find(sequence_number);
  if (entry == nullptr) {
    // Skipped numbers were never issued; forgotten ones were retired.
    if (forgotten_through_ && sequence_number <= *forgotten_through_) return false;
    return Error::ProtocolViolation;
  }
  if (entry->retired) return false;
  entry->retired = true;
  entry->announce = false;
  ++generation_;
  if (++retired_count_ > kMaxRetiredLocalConnectionIds) forget_oldest_retired();
  return true;
}

void LocalConnectionIds::forget_oldest_retired() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].retired) continue;
    forgotten_through_ = std::max(forgotten_through_.value_or(0), entries_[i].sequence);
    entries_.erase(i);
    --retired_count_;
    return;
  }
}

const LocalConnectionIds::Entry* LocalConnectionIds::next_announcement() const {
  for (const Entry& entry : entries())
    if (entry.announce) return &entry;
  return nullptr;
}

void LocalConnectionIds::set_announce(uint64_t sequence_number, bool announce) {
  Entry* entry = find(sequence_number);
  if (entry != nullptr && !entry->retired) entry->announce = announce;
}

// --- Peer IDs

const PeerConnectionIds::Entry* PeerConnectionIds::find(uint64_t sequence_number) const {
  for (const Entry& entry : entries())
    if (entry.sequence == sequence_number) return &entry;
  return nullptr;
}

namespace {

bool remove_value(PodArray<uint64_t>& values, uint64_t value) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == value) {
      values.erase(i);
      return true;
    }
  }
  return false;
}

}  // namespace

Error PeerConnectionIds::queue_retirement(uint64_t sequence_number, bool limited) {
  for (size_t i = 0; i < retirements_.size(); ++i)
    if (retirements_[i] == sequence_number) return Error::None;
  // On its way already: it goes again only if that copy is lost.
  for (size_t i = 0; i < unacknowledged_retirements_.size(); ++i)
    if (unacknowledged_retirements_[i] == sequence_number) return Error::None;
  // RFC 9000 §5.1.2: retirements count until the peer acknowledges them. A
  // peer that keeps retiring IDs and does not acknowledge the frames that
  // say so is breaking its connection-ID limit; counting them only until
  // sent would let it keep one packet of ours in flight per ID, without
  // end. A retirement sent and lost was counted when it was first queued.
  // RFC 9000 §5.1.2 names the error: CONNECTION_ID_LIMIT_ERROR.
  if (limited && retirements_.size() + unacknowledged_retirements_.size() >= kMaxPendingRetirements)
    return Error::ConnectionIdLimitError;
  return retirements_.push_back(sequence_number) ? Error::None : Error::OutOfMemory;
}

Error PeerConnectionIds::on_new_connection_id(const NewConnectionIdFrame& frame, ConnectionId& current,
                                              uint64_t local_limit) {
  ConnectionId id;
  if (frame.connection_id.empty() || !ConnectionId::from_bytes(frame.connection_id, id) ||
      frame.stateless_reset_token.size() != kStatelessResetTokenLength)
    return Error::ProtocolViolation;

  if (frame.retire_prior_to > largest_retire_prior_to_) {
    // RFC 9000 §5.1.2: every ID numbered below Retire Prior To is retired,
    // the handshake's (number 0) first of all.
    if (largest_retire_prior_to_ == 0) {
      if (Error error = queue_retirement(0); error != Error::None) return error;
    }
    largest_retire_prior_to_ = frame.retire_prior_to;
    for (size_t i = 0; i < entries_.size();) {
      if (entries_[i].sequence >= largest_retire_prior_to_) {
        ++i;
        continue;
      }
      if (Error error = queue_retirement(entries_[i].sequence); error != Error::None) return error;
      entries_.erase(i);
    }
  }

  if (frame.sequence_number < largest_retire_prior_to_) {
    // RFC 9000 §19.15: an ID that arrives already retired is retired at
    // once (a repeat of one retired earlier is retired again, harmlessly).
    return queue_retirement(frame.sequence_number);
  }
  if (frame.sequence_number == 0) {
    // Number 0 is the handshake's: a frame may only repeat it.
    return id == handshake_id_ ? Error::None : Error::ProtocolViolation;
  }
  if (const Entry* stored = find(frame.sequence_number)) {
    // A retransmission carries the same ID and token.
    bool same = stored->id == id && std::equal(stored->token.begin(), stored->token.end(),
                                               frame.stateless_reset_token.begin());
    if (!same) return Error::ProtocolViolation;
  } else {
    if (id == current || id == handshake_id_) return Error::ProtocolViolation;
    for (const Entry& entry : entries())
      if (entry.id == id) return Error::ProtocolViolation;
    // RFC 9000 §5.1.1: the peer keeps within our active_connection_id_limit,
    // the handshake ID counting until Retire Prior To has retired it.
    uint64_t active = entries_.size() + (largest_retire_prior_to_ == 0 ? 1 : 0);
    if (active >= local_limit) return Error::ConnectionIdLimitError;
    if (entries_.size() >= kMaxPeerConnectionIds) {
      // More than we keep: retired at once, which RFC 9000 §5.1.2 allows.
      if (Error error = queue_retirement(frame.sequence_number); error != Error::None) return error;
    } else {
      Entry entry;
      entry.sequence = frame.sequence_number;
      entry.id = id;
      std::copy(frame.stateless_reset_token.begin(), frame.stateless_reset_token.end(), entry.token.begin());
      if (!entries_.push_back(entry)) return Error::OutOfMemory;
    }
  }

  if (current_sequence_ < largest_retire_prior_to_) {
    // The ID in use is retired: move to the oldest one still valid.
    const Entry* next = nullptr;
    for (const Entry& entry : entries())
      if (next == nullptr || entry.sequence < next->sequence) next = &entry;
    if (next != nullptr) {
      current = next->id;
      current_sequence_ = next->sequence;
    }
  }
  return Error::None;
}

Error PeerConnectionIds::use(uint64_t sequence_number, ConnectionId& current) {
  if (sequence_number < largest_retire_prior_to_) return Error::LocalProtocol;
  if (sequence_number == 0) {
    if (handshake_id_.empty()) return Error::LocalProtocol;  // the handshake has not named it yet
    current = handshake_id_;
    current_sequence_ = 0;
    return Error::None;
  }
  const Entry* entry = find(sequence_number);
  if (entry == nullptr) return Error::LocalProtocol;
  current = entry->id;
  current_sequence_ = sequence_number;
  return Error::None;
}

std::optional<uint64_t> PeerConnectionIds::next_retirement() const {
  if (retirements_.empty()) return std::nullopt;
  return retirements_[0];
}

void PeerConnectionIds::retirement_sent(uint64_t sequence_number) {
  if (!remove_value(retirements_, sequence_number)) return;
  // Out of memory, it simply counts no more (the bound is on the peer).
  (void)unacknowledged_retirements_.push_back(sequence_number);
}

void PeerConnectionIds::retirement_acked(uint64_t sequence_number) {
  remove_value(unacknowledged_retirements_, sequence_number);
  // A copy queued again by a probe need not go.
  remove_value(retirements_, sequence_number);
}

Error PeerConnectionIds::retirement_lost(uint64_t sequence_number) {
  remove_value(unacknowledged_retirements_, sequence_number);
  return queue_retirement(sequence_number, false);
}

bool PeerConnectionIds::matches_reset_token(std::span<const uint8_t, kStatelessResetTokenLength> tail,
                                            const std::optional<ResetToken>& parameter_token) const {
  auto differs = [&](const ResetToken& token) {
    uint8_t difference = 0;
    for (size_t i = 0; i < kStatelessResetTokenLength; ++i) difference |= static_cast<uint8_t>(tail[i] ^ token[i]);
    return difference;
  };
  // Every token is compared in full and the outcomes are combined without
  // an early exit.
  uint8_t any_match = 0;
  if (parameter_token) any_match |= static_cast<uint8_t>(differs(*parameter_token) == 0);
  for (const Entry& entry : entries()) any_match |= static_cast<uint8_t>(differs(entry.token) == 0);
  return any_match != 0;
}

}  // namespace wirl::quic
