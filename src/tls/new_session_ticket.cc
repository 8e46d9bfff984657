// Writing NewSessionTicket messages, parsing received ones, and keeping the
// newest few.
#include "tls/new_session_ticket.h"

#include <utility>

#include "tls/handshake_framing.h"

namespace wirl::tls {

// Writes, parses and stores session tickets. The writer runs check_new_session_ticket first and
// touches the caller's buffer only once the fields pass. The parser fills a struct of spans into
// the message body, and ReceivedSessionTickets::add copies those bytes into one owned buffer, so
// add must run while the body is still alive. Writer and parser both walk the extensions with
// ExtensionReader and a fresh ExtensionTypeSet.
Error check_new_session_ticket(const NewSessionTicketFields& fields) {
  constexpr Error kInvalid = Error::LocalProtocol;
  // With early data the caller's block may hold at most 4096 - 8 = 4088 bytes, which keeps the
  // finished block within the limit the parser applies.
  const size_t early_data_size = fields.max_early_data_size ? kTicketEarlyDataExtensionSize : 0;
  if (fields.nonce.size() > kMaxTicketNonceSize || fields.ticket.empty() || fields.ticket.size() > kMaxTicketSize ||
      fields.extensions.size() > kMaxTicketExtensionsSize - early_data_size)
    return kInvalid;
  // The block goes out as given, so it must read back the way a client
  // reads it (RFC 8446 §4.2: no type twice), and the early_data entry we add
  // must be the only one.
  ExtensionTypeSet seen;
  ExtensionReader reader(fields.extensions, seen);
  Extension extension;
  while (true) {
    Result<bool> next = reader.next(extension);
    if (!next.ok()) return kInvalid;
    if (!next.value()) break;
    if (extension.type == static_cast<uint16_t>(ExtensionType::EarlyData) && fields.max_early_data_size)
      return kInvalid;
  }
  return Error::None;
}

Error write_new_session_ticket(const NewSessionTicketFields& fields, ByteBuffer& out) {
  if (Error error = check_new_session_ticket(fields); error != Error::None) return error;
  // Marks where the message begins, so a failed write can be cut off without losing what the
  // buffer already held.
  const size_t start = out.size();
  HandshakeWriter w(out);
  auto message = w.open_message(HandshakeType::NewSessionTicket);
  w.u32(fields.lifetime);
  w.u32(fields.age_add);
  auto nonce = w.open(1);
  w.bytes(fields.nonce);
  w.close(nonce);
  auto ticket = w.open(2);
  w.bytes(fields.ticket);
  w.close(ticket);
  auto extensions = w.open(2);
  w.bytes(fields.extensions);
  if (fields.max_early_data_size) {
    // Written while the extensions vector is still open, so these 8 bytes count toward its length
    // prefix.
    auto early_data = w.open_extension(ExtensionType::EarlyData);
    w.u32(*fields.max_early_data_size);
    w.close(early_data);
  }
  w.close(extensions);
  w.close(message);
  if (w.error() != Error::None) {
    // The checks leave only an allocation failure.
    out.truncate(start);
    return w.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::LocalProtocol;
  }
  return Error::None;
}

// Resets `out` first, but a later failure can leave some fields filled, so use them only after
// None.
Error parse_new_session_ticket(std::span<const uint8_t> body, ParsedNewSessionTicket& out) {
  constexpr Error kRefused = Error::ProtocolViolation;
  out = ParsedNewSessionTicket{};
  ByteReader reader(body);
  if (!reader.read_u32(out.lifetime) || !reader.read_u32(out.age_add)) return kRefused;
  if (!read_vector(reader, 1, out.nonce) || !read_vector(reader, 2, out.ticket) ||
      !read_vector(reader, 2, out.extensions) || !reader.empty())
    return kRefused;
  if (out.ticket.empty() || out.ticket.size() > kMaxTicketSize || out.extensions.size() > kMaxTicketExtensionsSize)
    return kRefused;

  ExtensionTypeSet seen;
  ExtensionReader extension_reader(out.extensions, seen);
  Extension extension;
  while (true) {
    Result<bool> next = extension_reader.next(extension);
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    if (extension.type == static_cast<uint16_t>(ExtensionType::EarlyData)) {
      ByteReader data(extension.data);
      uint32_t size = 0;
      if (!data.read_u32(size) || !data.empty()) return kRefused;
      // A size of 0 is still stored, which keeps it distinct from an absent extension.
      out.max_early_data_size = size;
    }
  }
  return Error::None;
}

// Builds the whole record locally before touching the list, so a failed derivation or allocation
// leaves the stored tickets as they were.
Error ReceivedSessionTickets::add(const ParsedNewSessionTicket& ticket, const Secret* resumption_master_secret) {
  ReceivedSessionTicket record;
  record.lifetime_ = ticket.lifetime;
  record.age_add_ = ticket.age_add;
  record.max_early_data_size_ = ticket.max_early_data_size;
  if (resumption_master_secret != nullptr) {
    Result<Secret> psk = derive_resumption_psk(*resumption_master_secret, ticket.nonce);
    if (!psk.ok()) return psk.error();
    record.psk_ = psk.value();
  }
  if (!record.bytes_.reserve_more(ticket.nonce.size() + ticket.ticket.size() + ticket.extensions.size()) ||
      !record.bytes_.append(ticket.nonce) || !record.bytes_.append(ticket.ticket) ||
      !record.bytes_.append(ticket.extensions))
    return Error::OutOfMemory;
  // Two sizes are enough to split the buffer: with a 2-byte nonce and a 100-byte ticket, the
  // extensions are everything from offset 102.
  record.nonce_size_ = ticket.nonce.size();
  record.ticket_size_ = ticket.ticket.size();

  // When full, entries 1 to 7 move down to 0 to 6 and the new record takes index 7, keeping the
  // order oldest first.
  if (count_ == kMaxReceivedTickets) {
    for (size_t i = 1; i < count_; ++i) tickets_[i - 1] = std::move(tickets_[i]);
    --count_;
  }
  tickets_[count_++] = std::move(record);
  return Error::None;
}

}  // namespace wirl::tls
