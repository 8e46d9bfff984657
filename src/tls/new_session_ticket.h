// NewSessionTicket messages as the client receives them after the handshake
// (RFC 8446 §4.6.1): the parser, and the bounded list of tickets a client
// keeps, each with the PSK that resumes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "tls/key_schedule.h"

namespace wirl::tls {

// A client keeps the newest this many tickets; an older one is dropped.
inline constexpr size_t kMaxReceivedTickets = 8;
// The largest ticket and ticket-extensions block accepted.
inline constexpr size_t kMaxTicketSize = 4096;
inline constexpr size_t kMaxTicketExtensionsSize = 4096;

struct ParsedNewSessionTicket {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  std::span<const uint8_t> nonce;
  std::span<const uint8_t> ticket;      // 1 to kMaxTicketSize bytes
  std::span<const uint8_t> extensions;  // the raw block, at most kMaxTicketExtensionsSize bytes
  std::optional<uint32_t> max_early_data_size;
};

// Parses a NewSessionTicket body in place. The fields must end exactly with
// the body, no extension type may repeat, and early_data must carry exactly 4
// bytes. Errors: ProtocolViolation.
[[nodiscard]] Error parse_new_session_ticket(std::span<const uint8_t> body, ParsedNewSessionTicket& out);

// One received ticket, owning copies of its byte fields.
class ReceivedSessionTicket {
 public:
  uint32_t lifetime() const { return lifetime_; }
  uint32_t age_add() const { return age_add_; }
  std::span<const uint8_t> nonce() const { return bytes_.view().first(nonce_size_); }
  std::span<const uint8_t> ticket() const { return bytes_.view().subspan(nonce_size_, ticket_size_); }
  std::span<const uint8_t> extensions() const { return bytes_.view().subspan(nonce_size_ + ticket_size_); }
  const std::optional<uint32_t>& max_early_data_size() const { return max_early_data_size_; }
  // Present when the resumption master secret was known on arrival.
  const std::optional<Secret>& psk() const { return psk_; }

 private:
  friend class ReceivedSessionTickets;
  uint32_t lifetime_ = 0;
  uint32_t age_add_ = 0;
  std::optional<uint32_t> max_early_data_size_;
  std::optional<Secret> psk_;
  ByteBuffer bytes_;  // nonce, ticket, extensions, back to back
  size_t nonce_size_ = 0;
  size_t ticket_size_ = 0;
};

// The tickets a client received, oldest first, at most kMaxReceivedTickets.
class ReceivedSessionTickets {
 public:
  // Copies `ticket` in, dropping the oldest when full, and derives its PSK
  // from `resumption_master_secret` when given (RFC 8446 §4.6.1).
  // Errors: OutOfMemory (the list is then unchanged).
  [[nodiscard]] Error add(const ParsedNewSessionTicket& ticket, const Secret* resumption_master_secret);

  size_t size() const { return count_; }
  const ReceivedSessionTicket& operator[](size_t index) const { return tickets_[index]; }

 private:
  std::array<ReceivedSessionTicket, kMaxReceivedTickets> tickets_;
  size_t count_ = 0;
};

}  // namespace wirl::tls
