// The path table: entries keyed by address hash, the pending path, and the
// path challenges waiting for an answer.
#include "quic/paths.h"

#include <algorithm>

namespace wirl::quic {

// Tracks peer addresses in a fixed set of slots searched linearly by hash, with one pending path
// held outside them and a list of challenges that refer to paths by key. An address can begin as
// the pending path and later move into a slot, taking its byte counts along so that its sending
// limit continues. Whether a slot is live depends only on its flag in used_, so reusing one means
// resetting its fields. Because two addresses can share a hash, adding a path compares the address
// bytes as well.
AddressKey address_key_of(std::span<const uint8_t> address) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (uint8_t byte : address) {
    // FNV-1a mixes the byte in before multiplying; the product wraps modulo 2^64 by design.
    hash ^= byte;
    hash *= 0x100000001b3u;
  }
  return hash;
}

bool Path::allows(size_t size) const {
  if (validated) return true;
  // Three times the bytes received, saturating; the counters cannot come
  // near 2^62 in practice, but the check must not wrap if they did.
  const uint64_t budget = bytes_received > UINT64_MAX / 3 ? UINT64_MAX : 3 * bytes_received;
  // The first comparison keeps the subtraction from wrapping. With 1200 bytes received and 3000
  // sent, the budget is 3600, so 600 more bytes pass and 601 do not.
  return bytes_sent <= budget && budget - bytes_sent >= size;
}

bool Path::same_address(AddressKey other_key, std::span<const uint8_t> other_address) const {
  return key == other_key && std::ranges::equal(address.view(), other_address);
}

Path* Paths::find(AddressKey key) {
  // A released slot keeps its old key, so the flag has to be tested too.
  for (size_t i = 0; i < kMaxPaths; ++i)
    if (used_[i] && slots_[i].key == key) return &slots_[i];
  return nullptr;
}

// The cast only lets both overloads share one search, which modifies nothing.
const Path* Paths::find(AddressKey key) const { return const_cast<Paths*>(this)->find(key); }

const Path* Paths::find_any(AddressKey key) const {
  if (const Path* path = find(key)) return path;
  return pending_present_ && pending_.key == key ? &pending_ : nullptr;
}

Result<Path*> Paths::add(AddressKey key, std::span<const uint8_t> address) {
  if (Path* existing = find(key)) {
    // Two addresses with one hash cannot both be told apart; the newcomer
    // is dropped.
    if (!std::ranges::equal(existing->address.view(), address)) return Error::Dropped;
    // A known address keeps its counters and its validated state.
    return existing;
  }
  size_t slot = kMaxPaths;
  for (size_t i = 0; i < kMaxPaths; ++i) {
    if (!used_[i]) {
      slot = i;
      break;
    }
  }
  if (slot == kMaxPaths) return Error::Dropped;
  Path& path = slots_[slot];
  path.address.clear();
  // The slot is not marked used until the end, so a failed copy leaves it free.
  if (!path.address.append(address)) return Error::OutOfMemory;
  path.key = key;
  path.bytes_received = 0;
  path.bytes_sent = 0;
  path.validated = false;
  if (pending_present_ && pending_.same_address(key, address)) {
    // Starting from zero here would forget what was already sent and received. The validated flag
    // is not carried over.
    path.bytes_received = pending_.bytes_received;
    path.bytes_sent = pending_.bytes_sent;
    pending_present_ = false;
  }
  used_[slot] = true;
  return &path;
}

void Paths::remove(AddressKey key) {
  for (size_t i = 0; i < kMaxPaths; ++i) {
    if (used_[i] && slots_[i].key == key) {
      used_[i] = false;
      slots_[i].address.clear();
    }
  }
  remove_challenges_for(key);
  // An empty optional never equals a key, so an unset role needs no separate test.
  if (candidate == key) candidate.reset();
  if (default_key == key) default_key.reset();
}

Result<Path*> Paths::set_pending(AddressKey key, std::span<const uint8_t> address) {
  // Repeating the same address keeps its counters; a different one replaces the pending path and
  // starts from zero.
  if (pending_present_ && pending_.same_address(key, address)) return &pending_;
  pending_.address.clear();
  if (!pending_.address.append(address)) return Error::OutOfMemory;
  pending_.key = key;
  pending_.bytes_received = 0;
  pending_.bytes_sent = 0;
  pending_.validated = false;
  pending_present_ = true;
  return &pending_;
}

Error Paths::add_challenge(std::span<const uint8_t, kPathDataLength> data, AddressKey key) {
  if (std::optional<size_t> index = find_challenge(data)) {
    // RFC 9000 §8.2.1: challenge data must be unpredictable and so unique;
    // the same data towards two addresses could not tell them apart.
    return challenges_[*index].key == key ? Error::None : Error::ProtocolViolation;
  }
  // Tested after the duplicate lookup, so repeating a challenge for the same address succeeds even
  // when the list is full.
  if (challenges_.size() >= kMaxPendingChallenges) return Error::LocalProtocol;
  PendingChallenge challenge;
  std::copy(data.begin(), data.end(), challenge.data.begin());
  challenge.key = key;
  return challenges_.push_back(challenge) ? Error::None : Error::OutOfMemory;
}

std::optional<size_t> Paths::find_challenge(std::span<const uint8_t, kPathDataLength> data) const {
  for (size_t i = 0; i < challenges_.size(); ++i)
    if (std::ranges::equal(challenges_[i].data, data)) return i;
  return std::nullopt;
}

bool Paths::challenged(AddressKey key) const {
  for (size_t i = 0; i < challenges_.size(); ++i)
    if (challenges_[i].key == key) return true;
  return false;
}

void Paths::remove_challenges_for(AddressKey key) {
  for (size_t i = 0; i < challenges_.size();) {
    if (challenges_[i].key == key) {
      // The index stays where it is, because after the erase it refers to an element not yet
      // examined.
      challenges_.erase(i);
    } else {
      ++i;
    }
  }
}

void Paths::clean() {
  pending_present_ = false;
  pending_.address.clear();
  for (size_t i = 0; i < kMaxPaths; ++i) {
    if (!used_[i]) continue;
    const AddressKey key = slots_[i].key;
    if (key == default_key || key == candidate || challenged(key)) continue;
    // The counters and validation go with the entry: if the address is added again later, it
    // starts unvalidated.
    used_[i] = false;
    slots_[i].address.clear();
  }
}

// Counts table entries only; the pending path is not included.
size_t Paths::size() const { return static_cast<size_t>(std::count(used_.begin(), used_.end(), true)); }

}  // namespace wirl::quic
