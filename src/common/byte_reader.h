// A forward-only cursor over a borrowed byte span, for the wire parsers of
// QUIC, HTTP/3 and QPACK. Every read checks the remaining length first, so a
// parser built on it cannot read past its input; a failed read leaves the
// cursor where it was. Spans handed out point into the caller's buffer and
// live as long as it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/varint.h"

namespace wirl {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }
  bool empty() const { return position_ == bytes_.size(); }
  // The unread bytes.
  std::span<const uint8_t> rest() const { return bytes_.subspan(position_); }
  // The bytes read so far.
  std::span<const uint8_t> consumed() const { return bytes_.first(position_); }

  // Each read returns false, leaving the cursor unchanged, when fewer bytes
  // remain than it needs.
  [[nodiscard]] bool read_u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[position_++];
    return true;
  }

  // Reads an unsigned big-endian integer of `width` bytes (at most 8).
  [[nodiscard]] bool read_big_endian(size_t width, uint64_t& out) {
    if (width > 8 || remaining() < width) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[position_ + i];
    position_ += width;
    out = value;
    return true;
  }

  [[nodiscard]] bool read_u32(uint32_t& out) {
    uint64_t value = 0;
    if (!read_big_endian(4, value)) return false;
    out = static_cast<uint32_t>(value);
    return true;
  }

  [[nodiscard]] bool read_bytes(size_t count, std::span<const uint8_t>& out) {
    if (remaining() < count) return false;
    out = bytes_.subspan(position_, count);
    position_ += count;
    return true;
  }

  [[nodiscard]] bool skip(size_t count) {
    if (remaining() < count) return false;
    position_ += count;
    return true;
  }

  // Reads a QUIC variable-length integer of any encoded length.
  [[nodiscard]] bool read_varint(uint64_t& out) {
    Result<DecodedVarint> decoded = decode_varint(rest());
    if (!decoded.ok()) return false;
    out = decoded.value().value;
    position_ += decoded.value().length;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace wirl
