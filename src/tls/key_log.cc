// Formatting key log lines.
#include "tls/key_log.h"

#include <string_view>

namespace wirl::tls {
namespace {

// Turns a secret into one line of text: a label, the client random and the secret, the last two in
// lowercase hex, separated by single spaces. append_key_log_line() looks up the label, then chains
// its appends with &&, so the first failed allocation stops the rest and comes back as false.
std::string_view label_text(KeyLogLabel label) {
  switch (label) {
    case KeyLogLabel::ClientEarlyTrafficSecret: return "CLIENT_EARLY_TRAFFIC_SECRET";
    case KeyLogLabel::ClientHandshakeTrafficSecret: return "CLIENT_HANDSHAKE_TRAFFIC_SECRET";
    case KeyLogLabel::ServerHandshakeTrafficSecret: return "SERVER_HANDSHAKE_TRAFFIC_SECRET";
    case KeyLogLabel::ClientTrafficSecret0: return "CLIENT_TRAFFIC_SECRET_0";
    case KeyLogLabel::ServerTrafficSecret0: return "SERVER_TRAFFIC_SECRET_0";
  }
  return "";
}

bool append_hex(ByteBuffer& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t byte : bytes) {
    // The high nibble goes first: 0x2f gives '2', then 'f'.
    if (!out.append_byte(static_cast<uint8_t>(kDigits[byte >> 4])) ||
        !out.append_byte(static_cast<uint8_t>(kDigits[byte & 15])))
      return false;
  }
  return true;
}

}  // namespace

bool append_key_log_line(ByteBuffer* out, KeyLogLabel label, std::span<const uint8_t> client_random,
                         const Secret& secret) {
  // Having no buffer to write to counts as success, so callers need no check of their own.
  if (out == nullptr) return true;
  std::string_view text = label_text(label);
  return out->append(text.data(), text.size()) && out->append_byte(' ') && append_hex(*out, client_random) &&
         out->append_byte(' ') && append_hex(*out, secret) && out->append_byte('\n');
}

}  // namespace wirl::tls
