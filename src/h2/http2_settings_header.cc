// Decoding of the HTTP2-Settings header field (RFC 7540 §3.2.1): the client's
// SETTINGS payload in base64url without padding (RFC 4648 §5). The decoding
// is strict, refusing padding, the "+" and "/" of plain base64, and stray
// bits in the last character, so that one payload has exactly one spelling.
#include <array>

#include "h2/connection.h"

namespace wirl::h2 {

namespace {

// The largest payload accepted: far more than the six settings need.
constexpr size_t kMaxSettingsPayload = 256;

constexpr std::array<int8_t, 256> make_base64url_table() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  int8_t value = 0;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = value++;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = value++;
  for (int c = '0'; c <= '9'; ++c) table[c] = value++;
  table['-'] = value++;
  table['_'] = value++;
  return table;
}
constexpr std::array<int8_t, 256> kBase64UrlValues = make_base64url_table();

}  // namespace

Error decode_http2_settings(Slice value, ByteBuffer& out) {
  out.clear();
  const size_t length = value.size;
  const size_t tail = length % 4;
  // One character carries only six bits, never a whole byte.
  if (tail == 1) return Error::InvalidBase64;
  const size_t decoded_size = 3 * (length / 4) + (3 * tail) / 4;
  if (decoded_size > kMaxSettingsPayload) return Error::SettingsHeaderTooLarge;

  uint8_t* decoded = out.extend(decoded_size);
  if (decoded == nullptr && decoded_size > 0) return Error::OutOfMemory;
  uint32_t bits = 0;
  unsigned bit_count = 0;
  size_t written = 0;
  for (size_t i = 0; i < length; ++i) {
    const int8_t sextet = kBase64UrlValues[value.data[i]];
    if (sextet < 0) {
      out.clear();
      return Error::InvalidBase64;
    }
    bits = (bits << 6) | static_cast<uint32_t>(sextet);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      decoded[written++] = static_cast<uint8_t>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  // The 2 or 4 bits left over from a short final group must be zero.
  if (bits != 0) {
    out.clear();
    return Error::InvalidBase64;
  }
  return Error::None;
}

}  // namespace wirl::h2
