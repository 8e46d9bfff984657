// The wire framing shared by every TLS 1.3 handshake message this library
// sends or reads (RFC 8446 §4, §3.4): the message header, length-prefixed
// vectors, extension blocks with duplicate detection, and a writer that
// fills in nested length prefixes after their contents are written. Also the
// protocol code points of the one configuration the handshakes negotiate.
//
// Readers parse in place: every span they hand out points into the caller's
// bytes and lives as long as they do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/byte_reader.h"
#include "common/error.h"
#include "tls/handshake.h"

namespace wirl::tls {

// Code points (RFC 8446 §4.1.2, §4.2, §4.2.3, §4.2.7; RFC 9001 §8.2).
inline constexpr uint16_t kLegacyVersion = 0x0303;
inline constexpr uint16_t kTls13Version = 0x0304;
inline constexpr uint16_t kCipherSuiteAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr uint16_t kSignatureEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint8_t kPskDheKeMode = 1;
inline constexpr uint8_t kHostNameType = 0;
inline constexpr size_t kRandomSize = 32;
inline constexpr size_t kFinishedSize = 32;
inline constexpr size_t kBinderSize = 32;
// The binders list of a ClientHello offering one PSK: its 2-byte length, one
// length byte and the 32-byte binder. It always ends the ClientHello.
inline constexpr size_t kSingleBindersListSize = 2 + 1 + kBinderSize;

enum class ExtensionType : uint16_t {
  ServerName = 0,
  SupportedGroups = 10,
  SignatureAlgorithms = 13,
  ApplicationLayerProtocolNegotiation = 16,
  PreSharedKey = 41,
  EarlyData = 42,
  SupportedVersions = 43,
  Cookie = 44,
  PskKeyExchangeModes = 45,
  KeyShare = 51,
  QuicTransportParameters = 57,
};

// One whole handshake message at the front of some bytes.
struct HandshakeMessage {
  uint8_t type = 0;
  std::span<const uint8_t> body;
  std::span<const uint8_t> whole;  // header and body, as fed to the transcript
};

// Reads the message at the front of `bytes`. Returns true with `out` set when
// it is complete, false when more bytes are needed (the header or the body is
// cut short). Errors: ProtocolViolation when the header announces a body
// longer than kMaxHandshakeMessageSize.
Result<bool> read_handshake_message(std::span<const uint8_t> bytes, HandshakeMessage& out);

// Reads a vector with a `width`-byte (1 to 3) big-endian length prefix.
// False (cursor unchanged) when the prefix or the contents are cut short.
[[nodiscard]] bool read_vector(ByteReader& reader, size_t width, std::span<const uint8_t>& out);
[[nodiscard]] bool read_u16(ByteReader& reader, uint16_t& out);

// Whether a list of 2-byte code points contains `value`. An odd trailing
// byte is ignored; callers check the length first.
bool contains_u16(std::span<const uint8_t> list, uint16_t value);

// A bit per extension type: which types an extensions block has shown so far.
// Clearing costs one 8 KiB fill, done once per block.
class ExtensionTypeSet {
 public:
  void clear() { words_.fill(0); }
  // Marks `type`; false when it was already marked.
  [[nodiscard]] bool insert(uint16_t type) {
    uint64_t bit = uint64_t{1} << (type & 63);
    uint64_t& word = words_[type >> 6];
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  std::array<uint64_t, 65536 / 64> words_{};
};

struct Extension {
  uint16_t type = 0;
  std::span<const uint8_t> data;
};

// Walks an extensions block (the contents of its 2-byte length prefix):
// entries of 2-byte type, 2-byte length and data, which must fill the block
// exactly; a type seen twice in one block is refused (RFC 8446 §4.2).
class ExtensionReader {
 public:
  // Clears `seen`, which must outlive the reader.
  ExtensionReader(std::span<const uint8_t> block, ExtensionTypeSet& seen);

  // True with `out` set for the next entry, false at the end of the block.
  // Errors: ProtocolViolation for a truncated entry or a repeated type.
  Result<bool> next(Extension& out);

 private:
  ByteReader reader_;
  ExtensionTypeSet& seen_;
};

// Appends handshake structures to a ByteBuffer. Length-prefixed fields are
// opened before their contents and closed after, which writes the length.
// The first failure sticks and later writes are ignored: OutOfMemory when the
// buffer cannot grow, EncodingError when a field outgrows its prefix.
class HandshakeWriter {
 public:
  struct LengthField {
    size_t at = 0;     // offset of the prefix in the buffer
    uint8_t width = 0;  // 1 to 3 bytes
  };

  explicit HandshakeWriter(ByteBuffer& out) : out_(out) {}

  void u8(uint8_t value);
  void u16(uint16_t value);
  void u32(uint32_t value);
  void bytes(std::span<const uint8_t> value);

  // A zeroed length prefix of `width` bytes, to be closed later.
  LengthField open(uint8_t width);
  // Writes the number of bytes written since `field` was opened into it.
  void close(LengthField field);

  // The message header with a length to be closed by close().
  LengthField open_message(HandshakeType type);
  // The extension header with its data length to be closed by close().
  LengthField open_extension(ExtensionType type);

  // Records a failure of a write made directly on buffer() (the first one
  // sticks, like the writer's own).
  void fail(Error error) {
    if (error_ == Error::None) error_ = error;
  }

  ByteBuffer& buffer() { return out_; }
  size_t size() const { return out_.size(); }
  Error error() const { return error_; }

 private:
  uint8_t* extend(size_t length);

  ByteBuffer& out_;
  Error error_ = Error::None;
};

}  // namespace wirl::tls
