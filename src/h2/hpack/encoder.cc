// Literal-without-indexing field encoding (RFC 7541 §6.2.2).
#include "h2/hpack/encoder.h"

#include <cstring>

#include "common/prefixed_int.h"
#include "h2/hpack/static_table.h"

namespace wirl::h2 {

namespace {

constexpr unsigned kNameIndexPrefixBits = 4;  // 0000xxxx: literal without indexing
constexpr unsigned kStringLengthPrefixBits = 7;  // H bit, then the length
constexpr unsigned kSizeUpdatePrefixBits = 5;    // 001xxxxx: dynamic table size update

size_t string_literal_size(size_t length) { return prefixed_int_size(kStringLengthPrefixBits, length) + length; }

// Writes a raw string literal (H = 0) at `out` and returns the byte after it.
uint8_t* put_string_literal(uint8_t* out, std::span<const uint8_t> bytes) {
  out += write_prefixed_int(out, 0x00, kStringLengthPrefixBits, bytes.size());
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

Error hpack_encode_field(ByteBuffer& out, std::span<const uint8_t> name, std::span<const uint8_t> value) {
  const size_t name_index = hpack_find_static_name(name);
  // Index 0 in the 4-bit prefix means "literal name follows", so the same
  // prefix-integer write covers both forms.
  const size_t name_size = name_index != 0 ? 0 : string_literal_size(name.size());
  const size_t total =
      prefixed_int_size(kNameIndexPrefixBits, name_index) + name_size + string_literal_size(value.size());

  uint8_t* cursor = out.extend(total);
  if (cursor == nullptr) return Error::OutOfMemory;
  cursor += write_prefixed_int(cursor, 0x00, kNameIndexPrefixBits, name_index);
  if (name_index == 0) cursor = put_string_literal(cursor, name);
  put_string_literal(cursor, value);
  return Error::None;
}

Error hpack_encode_size_update(ByteBuffer& out, uint64_t size) {
  uint8_t* cursor = out.extend(prefixed_int_size(kSizeUpdatePrefixBits, size));
  if (cursor == nullptr) return Error::OutOfMemory;
  write_prefixed_int(cursor, 0x20, kSizeUpdatePrefixBits, size);
  return Error::None;
}

}  // namespace wirl::h2
