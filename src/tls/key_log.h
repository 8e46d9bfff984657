// Key log lines in the format browsers and curl write to SSLKEYLOGFILE, which
// packet analysers read to decrypt a capture: one line per traffic secret,
// "LABEL <client random in hex> <secret in hex>". A connection keeps them only
// when its caller asked for them; they are secrets, never logged by default.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "tls/key_schedule.h"

namespace wirl::tls {

enum class KeyLogLabel : uint8_t {
  ClientEarlyTrafficSecret,
  ClientHandshakeTrafficSecret,
  ServerHandshakeTrafficSecret,
  ClientTrafficSecret0,
  ServerTrafficSecret0,
};

// Appends one line, ending in "\n", to `out`; nothing when `out` is null.
// False on allocation failure.
[[nodiscard]] bool append_key_log_line(ByteBuffer* out, KeyLogLabel label, std::span<const uint8_t> client_random,
                                       const Secret& secret);

}  // namespace wirl::tls
