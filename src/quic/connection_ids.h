// The connection IDs of one QUIC connection (RFC 9000 §5.1): the set this
// endpoint issued for the peer to address it by, with the rules for issuing
// more and for the peer retiring them, and the set the peer issued to us,
// with the rules for NEW_CONNECTION_ID, Retire Prior To and switching the
// Destination Connection ID. Both sets also hold what waits to be sent
// (NEW_CONNECTION_ID, RETIRE_CONNECTION_ID) and the stateless reset tokens
// that recognise a reset from the peer (RFC 9000 §10.3).
//
// Pure bookkeeping: no packets are built here. The connection asks which
// frames are due, sends them, and reports losses back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "common/pod_array.h"
#include "quic/connection_id.h"
#include "quic/frame.h"

namespace wirl::quic {

using ResetToken = std::array<uint8_t, kStatelessResetTokenLength>;

// Local IDs issued and not yet retired by the peer, the initial one aside.
// The peer's active_connection_id_limit usually binds first; this keeps an
// application asking for a huge limit from growing the set without end.
inline constexpr size_t kMaxLocalConnectionIds = 64;
// Retired local IDs remembered so that a repeated RETIRE_CONNECTION_ID is
// recognised; older ones are forgotten (a repeat below them is ignored).
inline constexpr size_t kMaxRetiredLocalConnectionIds = 64;
// Peer IDs stored at once. A peer that our own active_connection_id_limit
// lets send more has the extra ones retired at once.
inline constexpr size_t kMaxPeerConnectionIds = 16;
// RETIRE_CONNECTION_ID frames not yet acknowledged, waiting to be sent or in
// flight; a peer that makes us owe more breaks the connection-ID limits
// (RFC 9000 §5.1.2).
inline constexpr size_t kMaxPendingRetirements = 32;

// What this endpoint issued.
class LocalConnectionIds {
 public:
  struct Entry {
    uint64_t sequence = 0;
    ConnectionId id;
    ResetToken token{};
    uint64_t retire_prior_to = 0;
    bool retired = false;
    bool announce = false;  // NEW_CONNECTION_ID waits to be sent
  };

  // Sequence number 0: the Source Connection ID of the handshake.
  void start(const ConnectionId& initial) { initial_ = initial; }

  // Issues `id` with `sequence_number` (RFC 9000 §5.1.1, §19.15) and queues
  // its NEW_CONNECTION_ID. Accepted only if the sequence number is not 0, at
  // least `retire_prior_to`, above every number issued so far; the ID is
  // 1..20 bytes and differs from the initial ID and every issued one; and
  // the IDs that stay active (those not retired at or above
  // `retire_prior_to`, the initial one if it is not retired and
  // `retire_prior_to` is 0, and the new one) number at most `peer_limit`
  // and at most kMaxLocalConnectionIds. LocalProtocol otherwise;
  // OutOfMemory.
  [[nodiscard]] Error issue(uint64_t sequence_number, const ConnectionId& id, const ResetToken& token,
                            uint64_t retire_prior_to, uint64_t peer_limit);

  // The sequence number and length of the local ID a short-header packet is
  // addressed to (its bytes after the first), or nullopt. IDs the peer has
  // retired still match: packets sent before the retirement may arrive late.
  struct Match {
    uint64_t sequence;
    size_t length;
  };
  std::optional<Match> match(std::span<const uint8_t> destination) const;

  // RETIRE_CONNECTION_ID for `sequence_number`, received in a packet
  // addressed to the local ID `packet_sequence` (RFC 9000 §19.16).
  // ProtocolViolation for a number never issued or the packet's own ID; a
  // number already retired is ignored. True when an ID was newly retired.
  Result<bool> retire(uint64_t sequence_number, uint64_t packet_sequence);

  // The entry whose NEW_CONNECTION_ID waits, or null.
  const Entry* next_announcement() const;
  void announced(uint64_t sequence_number) { set_announce(sequence_number, false); }
  // The packet that carried the NEW_CONNECTION_ID for `sequence_number` was
  // lost: it goes again unless the peer has retired the ID meanwhile.
  void announcement_lost(uint64_t sequence_number) { set_announce(sequence_number, true); }

  const ConnectionId& initial() const { return initial_; }
  bool initial_retired() const { return initial_retired_; }
  std::span<const Entry> entries() const { return {entries_.data(), entries_.size()}; }
  // Grows on every ID issued and every ID newly retired.
  uint64_t generation() const { return generation_; }
  uint64_t highest_issued() const { return highest_issued_; }

 private:
  Entry* find(uint64_t sequence_number);
  void set_announce(uint64_t sequence_number, bool announce);
  void forget_oldest_retired();

  ConnectionId initial_;
  bool initial_retired_ = false;
  PodArray<Entry> entries_;  // in increasing sequence order
  uint64_t highest_issued_ = 0;
  uint64_t generation_ = 0;
  size_t retired_count_ = 0;
  // Retired entries at or below this number have been forgotten.
  std::optional<uint64_t> forgotten_through_;
};

// What the peer issued to us.
class PeerConnectionIds {
 public:
  struct Entry {
    uint64_t sequence = 0;
    ConnectionId id;
    ResetToken token{};
  };

  // The Destination Connection ID the handshake ended with: sequence 0.
  void start(const ConnectionId& handshake_id) { handshake_id_ = handshake_id; }

  // NEW_CONNECTION_ID (RFC 9000 §5.1.2, §19.15). `current` is the
  // Destination Connection ID in use; it is replaced when Retire Prior To
  // retires it. `local_limit` is our active_connection_id_limit.
  // ProtocolViolation for a repeated sequence number with another ID or
  // token, or an ID already in use under another number;
  // ConnectionIdLimitError (RFC 9000 §5.1.1, §5.1.2) for more active IDs
  // than `local_limit`, or more than kMaxPendingRetirements retirements not
  // yet acknowledged.
  // OutOfMemory.
  [[nodiscard]] Error on_new_connection_id(const NewConnectionIdFrame& frame, ConnectionId& current,
                                           uint64_t local_limit);

  // Switches `current` to the ID with `sequence_number` (0: the handshake
  // ID while Retire Prior To is still 0). LocalProtocol when unknown or
  // retired. The ID in use before is not retired.
  [[nodiscard]] Error use(uint64_t sequence_number, ConnectionId& current);

  // The sequence number whose RETIRE_CONNECTION_ID waits, or nullopt.
  std::optional<uint64_t> next_retirement() const;
  // Its frame left; it counts until acknowledged.
  void retirement_sent(uint64_t sequence_number);
  void retirement_acked(uint64_t sequence_number);
  // The packet that carried RETIRE_CONNECTION_ID was lost (or is probed):
  // it goes again.
  [[nodiscard]] Error retirement_lost(uint64_t sequence_number);

  // Whether `tail` (the last 16 bytes of a datagram) equals `parameter_token`
  // or the token of any stored ID. Every comparison is made, whatever
  // matched, so the time taken does not tell an attacker which bytes were
  // right (RFC 9000 §10.3.1).
  bool matches_reset_token(std::span<const uint8_t, kStatelessResetTokenLength> tail,
                           const std::optional<ResetToken>& parameter_token) const;

  uint64_t current_sequence() const { return current_sequence_; }
  uint64_t largest_retire_prior_to() const { return largest_retire_prior_to_; }
  std::span<const Entry> entries() const { return {entries_.data(), entries_.size()}; }

 private:
  // ProtocolViolation when `limited` and kMaxPendingRetirements wait.
  [[nodiscard]] Error queue_retirement(uint64_t sequence_number, bool limited = true);
  const Entry* find(uint64_t sequence_number) const;

  ConnectionId handshake_id_;
  PodArray<Entry> entries_;
  uint64_t current_sequence_ = 0;
  uint64_t largest_retire_prior_to_ = 0;
  PodArray<uint64_t> retirements_;  // waiting to be sent, oldest first
  PodArray<uint64_t> unacknowledged_retirements_;  // sent, not yet acknowledged
};

}  // namespace wirl::quic
