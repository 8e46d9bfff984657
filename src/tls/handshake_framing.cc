// Handshake message framing, vector and extension-block readers, and the
// length-prefixing writer shared by both handshakes.
#include "tls/handshake_framing.h"

#include <cstring>

namespace wirl::tls {

// Cuts handshake messages, length-prefixed vectors and extensions out of received bytes, and
// writes the same forms into a growing buffer. A message is returned as views into the input, so
// it lasts only as long as those bytes, and false asks for more of them. In the writer the first
// error sticks and later writes do nothing, so a caller can compose a whole message and look at
// the error once.
Result<bool> read_handshake_message(std::span<const uint8_t> bytes, HandshakeMessage& out) {
  if (bytes.size() < kHandshakeHeaderSize) return false;
  size_t length = size_t{bytes[1]} << 16 | size_t{bytes[2]} << 8 | bytes[3];
  // Refused as soon as the header shows it, so a peer cannot make us buffer
  // up to 16 MiB of CRYPTO data for one message.
  if (length > kMaxHandshakeMessageSize) return Error::ProtocolViolation;
  if (bytes.size() - kHandshakeHeaderSize < length) return false;
  out.type = bytes[0];
  out.whole = bytes.first(kHandshakeHeaderSize + length);
  out.body = out.whole.subspan(kHandshakeHeaderSize);
  return true;
}

// Works on a copy of the reader and stores it back only on success, so a truncated vector does not
// move the caller's position.
bool read_vector(ByteReader& reader, size_t width, std::span<const uint8_t>& out) {
  ByteReader attempt = reader;
  uint64_t length = 0;
  if (!attempt.read_big_endian(width, length)) return false;
  if (!attempt.read_bytes(static_cast<size_t>(length), out)) return false;
  reader = attempt;
  return true;
}

bool read_u16(ByteReader& reader, uint16_t& out) {
  uint64_t value = 0;
  if (!reader.read_big_endian(2, value)) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// An odd last byte is ignored: in 5 bytes, i takes only 0 and 2.
bool contains_u16(std::span<const uint8_t> list, uint16_t value) {
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    if ((uint16_t{list[i]} << 8 | list[i + 1]) == value) return true;
  }
  return false;
}

ExtensionReader::ExtensionReader(std::span<const uint8_t> block, ExtensionTypeSet& seen)
    : reader_(block), seen_(seen) {
  // The set belongs to the caller and is emptied here, so two readers must not use one set at the
  // same time.
  seen_.clear();
}

Result<bool> ExtensionReader::next(Extension& out) {
  if (reader_.empty()) return false;
  uint16_t type = 0;
  std::span<const uint8_t> data;
  if (!read_u16(reader_, type) || !read_vector(reader_, 2, data)) return Error::ProtocolViolation;
  // RFC 8446 §4.2: no extension type may appear twice in one block.
  if (!seen_.insert(type)) return Error::ProtocolViolation;
  out.type = type;
  out.data = data;
  return true;
}

uint8_t* HandshakeWriter::extend(size_t length) {
  if (error_ != Error::None) return nullptr;
  uint8_t* at = out_.extend(length);
  if (at == nullptr) error_ = Error::OutOfMemory;
  return at;
}

void HandshakeWriter::u8(uint8_t value) {
  if (uint8_t* at = extend(1)) at[0] = value;
}

void HandshakeWriter::u16(uint16_t value) {
  if (uint8_t* at = extend(2)) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
  }
}

void HandshakeWriter::u32(uint32_t value) {
  if (uint8_t* at = extend(4)) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  }
}

void HandshakeWriter::bytes(std::span<const uint8_t> value) {
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (value.empty()) return;
  if (uint8_t* at = extend(value.size())) std::memcpy(at, value.data(), value.size());
}

HandshakeWriter::LengthField HandshakeWriter::open(uint8_t width) {
  LengthField field{out_.size(), width};
  if (uint8_t* at = extend(width)) std::memset(at, 0, width);
  return field;
}

void HandshakeWriter::close(LengthField field) {
  // After a failed write the placeholder may be absent, and the subtraction below could wrap.
  if (error_ != Error::None) return;
  size_t length = out_.size() - field.at - field.width;
  // With width 2, a length of 65535 shifts to 0 and fits, while 65536 leaves 1 and is refused.
  if (length >> (8 * field.width) != 0) {
    error_ = Error::EncodingError;
    return;
  }
  // The field keeps an offset, since growth after open may have moved the buffer.
  uint8_t* at = out_.data() + field.at;
  for (uint8_t i = 0; i < field.width; ++i) at[i] = static_cast<uint8_t>(length >> (8 * (field.width - 1 - i)));
}

HandshakeWriter::LengthField HandshakeWriter::open_message(HandshakeType type) {
  u8(static_cast<uint8_t>(type));
  return open(3);
}

HandshakeWriter::LengthField HandshakeWriter::open_extension(ExtensionType type) {
  u16(static_cast<uint16_t>(type));
  return open(2);
}

}  // namespace wirl::tls
