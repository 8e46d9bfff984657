// NewSessionTicket messages (RFC 8446 §4.6.1): the writer a server issues
// them with, the parser a client reads them with after the handshake, and
// the bounded list of tickets a client keeps, each with the PSK that resumes
// it.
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
// The ticket nonce has a one-byte length prefix.
inline constexpr size_t kMaxTicketNonceSize = 255;
// The early_data extension of a ticket: type, length, max_early_data_size.
inline constexpr size_t kTicketEarlyDataExtensionSize = 8;

// What a server puts in a NewSessionTicket. Spans need only live for the
// call that takes them.
struct NewSessionTicketFields {
  uint32_t lifetime = 0;  // seconds
  uint32_t age_add = 0;
  std::span<const uint8_t> nonce;       // at most kMaxTicketNonceSize bytes
  std::span<const uint8_t> ticket;      // 1 to kMaxTicketSize bytes
  std::span<const uint8_t> extensions;  // a raw extensions block, sent unchanged
  // When given, an early_data extension carrying it follows `extensions`.
  std::optional<uint32_t> max_early_data_size;
};

// Checks what a server may send: the nonce, ticket and extension sizes
// (the extensions with the early_data entry, when added, at most
// kMaxTicketExtensionsSize bytes), `extensions` a well-formed block without
// a repeated type, and no early_data entry in it when max_early_data_size
// adds one. Errors: LocalProtocol.
[[nodiscard]] Error check_new_session_ticket(const NewSessionTicketFields& fields);

// Appends the whole message, header included, after the checks above.
// Errors: LocalProtocol; OutOfMemory (nothing appended either way).
[[nodiscard]] Error write_new_session_ticket(const NewSessionTicketFields& fields, ByteBuffer& out);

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
