// The network paths of one QUIC connection as this sans-I/O library sees
// them (RFC 9000 §8, §9): the caller names the sender of each datagram with
// an opaque byte string, and every path is keyed by a 64-bit hash of those
// bytes. Each path counts the bytes received from and sent to it (the
// anti-amplification limit of RFC 9000 §8.1 applies per path until it is
// validated), and the table knows the default peer address, the one
// migration candidate, and the path challenges waiting for an answer.
//
// Pure bookkeeping; the connection decides when paths appear, are
// challenged, validated and dropped (connection_paths.cc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/pod_array.h"
#include "quic/frame.h"
#include "quic/time.h"

namespace wirl::quic {

using AddressKey = uint64_t;

// Paths kept at once: the default, the migration candidate, paths being
// challenged and paths seen since the application last drained the queue.
// A datagram from a further address is dropped until the table is cleaned.
inline constexpr size_t kMaxPaths = 16;
// Path challenges waiting for their PATH_RESPONSE.
inline constexpr size_t kMaxPendingChallenges = 8;
// Packets carrying PATH_CHALLENGE, and packets carrying PATH_RESPONSE, in
// flight at once (each kind counted on its own). They are sent whatever
// the congestion window, so a peer that floods challenges, or appears at
// address after address, without acknowledging what comes back gets no
// more answers, and no challenge for a new address, until some are
// acknowledged or declared lost.
inline constexpr size_t kMaxPathPacketsInFlight = 8;

// A 64-bit hash of the address bytes (FNV-1a).
AddressKey address_key_of(std::span<const uint8_t> address);

struct Path {
  AddressKey key = 0;
  ByteBuffer address;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  bool validated = false;

  // RFC 9000 §8.1: until it is validated, a path may carry at most three
  // times what arrived on it.
  bool allows(size_t size) const;
  bool same_address(AddressKey other_key, std::span<const uint8_t> other_address) const;
};

struct PendingChallenge {
  std::array<uint8_t, kPathDataLength> data{};
  AddressKey key = 0;
  bool sent = false;
  std::optional<Time> first_sent;
};

class Paths {
 public:
  // The table entry for `key`, or null.
  Path* find(AddressKey key);
  const Path* find(AddressKey key) const;
  // The table entry, else the pending path, for `key`; or null.
  const Path* find_any(AddressKey key) const;

  // The entry for `address`, created with zero counters if needed (taking
  // over the pending path's counters when that is the same address).
  // Dropped when the table is full or another address has the same key;
  // OutOfMemory.
  Result<Path*> add(AddressKey key, std::span<const uint8_t> address);
  // Forgets the entry for `key`, its challenges, and the candidate or default
  // role it had.
  void remove(AddressKey key);

  // The single path held before the table has an entry for it (an answer to
  // a packet that opens nothing, such as a Version Negotiation).
  Result<Path*> set_pending(AddressKey key, std::span<const uint8_t> address);
  Path* pending() { return pending_present_ ? &pending_ : nullptr; }

  std::optional<AddressKey> default_key;
  std::optional<AddressKey> candidate;

  // Records a challenge bound to `key`. The same data pending for another
  // address is a ProtocolViolation (for the same address it is kept once);
  // LocalProtocol when kMaxPendingChallenges wait; OutOfMemory.
  [[nodiscard]] Error add_challenge(std::span<const uint8_t, kPathDataLength> data, AddressKey key);
  // The index of the pending challenge with `data`, or nullopt.
  std::optional<size_t> find_challenge(std::span<const uint8_t, kPathDataLength> data) const;
  bool challenged(AddressKey key) const;
  void remove_challenge(size_t index) { challenges_.erase(index); }
  void remove_challenges_for(AddressKey key);
  std::span<PendingChallenge> challenges() { return {challenges_.data(), challenges_.size()}; }
  std::span<const PendingChallenge> challenges() const { return {challenges_.data(), challenges_.size()}; }

  // After the queue was drained: releases the pending path and forgets every
  // entry that is neither the default nor the candidate and has no
  // challenge waiting.
  void clean();

  size_t size() const;

 private:
  std::array<Path, kMaxPaths> slots_;
  std::array<bool, kMaxPaths> used_{};
  Path pending_;
  bool pending_present_ = false;
  PodArray<PendingChallenge> challenges_;
};

}  // namespace wirl::quic
