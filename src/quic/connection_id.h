// QUIC connection IDs: an owned value type of 0 to 20 bytes (RFC 9000 §5.1,
// §17.2), stored inline so that connection state can hold many of them
// without allocating.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wirl::quic {

// The longest connection ID QUIC version 1 allows (RFC 9000 §17.2).
inline constexpr size_t kMaxConnectionIdLength = 20;
// The stateless reset token that accompanies each connection ID (RFC 9000 §10.3).
inline constexpr size_t kStatelessResetTokenLength = 16;

class ConnectionId {
 public:
  ConnectionId() = default;

  // Copies `bytes`; false (leaving `out` unchanged) when longer than 20 bytes.
  [[nodiscard]] static bool from_bytes(std::span<const uint8_t> bytes, ConnectionId& out) {
    if (bytes.size() > kMaxConnectionIdLength) return false;
    out.length_ = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.bytes_.begin());
    return true;
  }

  std::span<const uint8_t> view() const { return {bytes_.data(), length_}; }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }

  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return std::ranges::equal(a.view(), b.view());
  }
  friend bool operator==(const ConnectionId& a, std::span<const uint8_t> b) { return std::ranges::equal(a.view(), b); }

 private:
  std::array<uint8_t, kMaxConnectionIdLength> bytes_{};
  uint8_t length_ = 0;
};

}  // namespace wirl::quic
