// The issued-ticket store: recording tickets, the age check, the search and
// the single early-data use.
#include "tls/ticket_store.h"

#include <algorithm>

#include "tls/crypto_memory.h"

namespace wirl::tls {

bool ticket_age_acceptable(const IssuedTicket& ticket, uint64_t now, uint32_t obfuscated_age) {
  // RFC 8446 §4.6.1: a ticket is good for its lifetime and no longer; a zero
  // lifetime means it must not be resumed at all.
  if (ticket.lifetime == 0 || now < ticket.issued_at) return false;
  const uint64_t server_age = now - ticket.issued_at;
  if (server_age > uint64_t{ticket.lifetime} * 1000) return false;
  // RFC 8446 §8.3: the client's view of the age (its obfuscation removed,
  // modulo 2^32) must roughly agree with ours, or the ClientHello may be a
  // copy replayed long after it was sent.
  const uint32_t client_age = obfuscated_age - ticket.age_add;
  const auto difference = static_cast<int32_t>(client_age - static_cast<uint32_t>(server_age));
  const int64_t distance = difference < 0 ? -int64_t{difference} : int64_t{difference};
  return distance <= kTicketAgeTolerance;
}

IssuedTicketStore& IssuedTicketStore::process() {
  static IssuedTicketStore store;
  return store;
}

IssuedTicketStore::~IssuedTicketStore() { clear(); }

void IssuedTicketStore::clear() {
  for (IssuedTicket& entry : entries_) {
    wipe_secret(entry.psk);
    entry.identity.release();
  }
  first_ = 0;
  count_ = 0;
}

Error IssuedTicketStore::record(std::span<const uint8_t> identity, uint64_t issued_at, uint32_t lifetime,
                                uint32_t age_add, const Secret& psk, std::optional<uint32_t> max_early_data_size) {
  IssuedTicket* entry = nullptr;
  for (size_t i = 0; i < count_ && entry == nullptr; ++i) {
    if (std::ranges::equal(slot(i).identity.view(), identity)) entry = &slot(i);
  }
  if (entry == nullptr) {
    // The oldest entry's slot is the next one to fill; its identity buffer
    // is reused, so the store stops allocating once it is full.
    IssuedTicket& fresh = count_ == kMaxIssuedTickets ? slot(0) : slot(count_);
    fresh.identity.clear();
    if (!fresh.identity.append(identity)) return Error::OutOfMemory;
    if (count_ == kMaxIssuedTickets) {
      first_ = (first_ + 1) % kMaxIssuedTickets;
    } else {
      ++count_;
    }
    fresh.sequence = next_sequence_++;
    entry = &fresh;
  }
  entry->issued_at = issued_at;
  entry->lifetime = lifetime;
  entry->age_add = age_add;
  entry->psk = psk;
  entry->max_early_data_size = max_early_data_size;
  entry->used_for_early_data = false;
  return Error::None;
}

std::optional<StoredTicketMatch> IssuedTicketStore::find(std::span<const uint8_t> identity, uint32_t obfuscated_age,
                                                         uint64_t now, uint64_t sequence_limit) const {
  for (size_t i = 0; i < count_; ++i) {
    const IssuedTicket& entry = at(i);
    if (entry.sequence >= sequence_limit || !std::ranges::equal(entry.identity.view(), identity)) continue;
    // An entry that fails its age check is passed over, not refused: the
    // handshake goes on without it (a full handshake if nothing else fits).
    if (!ticket_age_acceptable(entry, now, obfuscated_age)) continue;
    const bool early_data = entry.max_early_data_size.value_or(0) != 0 && !entry.used_for_early_data;
    return StoredTicketMatch{entry.psk, early_data, entry.sequence};
  }
  return std::nullopt;
}

void IssuedTicketStore::claim_early_data(uint64_t sequence) {
  for (size_t i = 0; i < count_; ++i) {
    if (slot(i).sequence == sequence) {
      slot(i).used_for_early_data = true;
      return;
    }
  }
}

}  // namespace wirl::tls
