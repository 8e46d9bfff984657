// The session tickets this process's servers issued (RFC 8446 §4.6.1) and
// the search a server handshake makes in them when a client offers a
// pre-shared key: the identity match, the ticket age check (RFC 8446
// §4.2.11.1, §8.3) and the rule that a ticket carries early data at most
// once (RFC 8446 §8: single use is this library's replay protection for
// 0-RTT).
//
// The store holds at most kMaxIssuedTickets entries in the order they were
// issued; a new one pushes out the oldest, and issuing an identity again
// refreshes its entry in place. One store serves the whole process
// (process()); tests and fuzzers build their own. Entries own copies of
// their identities, and a PSK is wiped when its entry is pushed out.
//
// A server connection searches through an IssuedTicketLookup made when its
// handshake starts: it sees only the entries issued before then, and judges
// ticket ages by that moment. Nothing here locks: every caller holds the
// interpreter's global lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "tls/key_schedule.h"
#include "tls/server_handshake.h"

namespace wirl::tls {

inline constexpr size_t kMaxIssuedTickets = 64;
// How far the ticket age a client reports may stray from the age the server
// measured, in milliseconds, before the ticket is not resumed.
inline constexpr int64_t kTicketAgeTolerance = 10000;

struct IssuedTicket {
  uint64_t sequence = 0;  // order of first issue, never reused
  ByteBuffer identity;    // the ticket bytes
  uint64_t issued_at = 0;  // milliseconds on the caller's clock
  uint32_t lifetime = 0;   // seconds
  uint32_t age_add = 0;
  Secret psk{};
  std::optional<uint32_t> max_early_data_size;
  bool used_for_early_data = false;
};

// Whether `ticket` may be resumed at `now` (milliseconds) by a client that
// reports `obfuscated_age`: a non-zero lifetime not yet over, and the age the
// client reports within kTicketAgeTolerance of the age the server sees.
bool ticket_age_acceptable(const IssuedTicket& ticket, uint64_t now, uint32_t obfuscated_age);

class IssuedTicketStore {
 public:
  IssuedTicketStore() = default;
  IssuedTicketStore(const IssuedTicketStore&) = delete;
  IssuedTicketStore& operator=(const IssuedTicketStore&) = delete;
  ~IssuedTicketStore();

  // The store every server connection of the process shares.
  static IssuedTicketStore& process();

  // Records a ticket sent with a non-zero lifetime: refreshes the entry of
  // the same identity (its early-data use forgotten), or appends a new one,
  // pushing out the oldest when full. Errors: OutOfMemory (store unchanged).
  [[nodiscard]] Error record(std::span<const uint8_t> identity, uint64_t issued_at, uint32_t lifetime,
                             uint32_t age_add, const Secret& psk, std::optional<uint32_t> max_early_data_size);

  size_t size() const { return count_; }
  // Oldest first.
  const IssuedTicket& at(size_t index) const { return entries_[(first_ + index) % kMaxIssuedTickets]; }
  // The sequence number the next new entry will get.
  uint64_t next_sequence() const { return next_sequence_; }

  // The first entry, oldest first, issued before `sequence_limit`, whose
  // identity is `identity` and whose age check passes at `now`.
  std::optional<StoredTicketMatch> find(std::span<const uint8_t> identity, uint32_t obfuscated_age, uint64_t now,
                                        uint64_t sequence_limit) const;
  // Marks the entry with that sequence number as used for early data (if
  // it is still held).
  void claim_early_data(uint64_t sequence);

  // Empties the store (tests).
  void clear();

 private:
  IssuedTicket& slot(size_t index) { return entries_[(first_ + index) % kMaxIssuedTickets]; }

  std::array<IssuedTicket, kMaxIssuedTickets> entries_;
  size_t first_ = 0;
  size_t count_ = 0;
  uint64_t next_sequence_ = 0;
};

// The view one server handshake has of a store: the entries issued before
// it was made, with ticket ages measured at that moment.
class IssuedTicketLookup final : public SessionTicketLookup {
 public:
  IssuedTicketLookup(IssuedTicketStore& store, uint64_t now)
      : store_(store), sequence_limit_(store.next_sequence()), now_(now) {}

  std::optional<StoredTicketMatch> find(std::span<const uint8_t> identity, uint32_t obfuscated_age) override {
    return store_.find(identity, obfuscated_age, now_, sequence_limit_);
  }
  void claim_early_data(uint64_t entry) override { store_.claim_early_data(entry); }

 private:
  IssuedTicketStore& store_;
  uint64_t sequence_limit_;
  uint64_t now_;
};

}  // namespace wirl::tls
