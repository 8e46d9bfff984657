// Header-block decoding: the four field representations and the dynamic table
// size update of RFC 7541 §6, string literals with optional Huffman coding
// (§5.2), and the header-list size limit.
#include "h2/hpack/decoder.h"

#include <algorithm>
#include <cstring>

#include "common/huffman.h"
#include "common/prefixed_int.h"
#include "h2/hpack/static_table.h"

namespace wirl::h2 {

namespace {

// Field representations, told apart by their leading bits (RFC 7541 §6).
constexpr uint8_t kIndexedMask = 0x80;          // 1xxxxxxx indexed field, 7-bit index
constexpr uint8_t kIncrementalMask = 0xC0;      // 01xxxxxx literal with indexing, 6-bit name index
constexpr uint8_t kIncrementalPattern = 0x40;
constexpr uint8_t kSizeUpdateMask = 0xE0;       // 001xxxxx dynamic table size update, 5 bits
constexpr uint8_t kSizeUpdatePattern = 0x20;
// 0000xxxx (without indexing) and 0001xxxx (never indexed) share a 4-bit name
// index. A never-indexed field only binds intermediaries that re-encode; this
// endpoint decodes it like any literal.
constexpr unsigned kLiteralPrefixBits = 4;

// Any malformed integer is a compression error in HPACK, whether truncated or
// too large.
Result<uint64_t> read_integer(const uint8_t** cursor, const uint8_t* end, unsigned prefix_bits) {
  Result<uint64_t> value = read_prefixed_int(cursor, end, prefix_bits);
  if (!value.ok()) return Error::CompressionError;
  return value;
}

// Reads a string literal (RFC 7541 §5.2) and appends its decoded bytes to
// `out`'s storage; `length` receives the decoded length.
Error read_string(const uint8_t** cursor, const uint8_t* end, HeaderList& out, size_t& length) {
  if (*cursor == end) return Error::CompressionError;
  const bool huffman_coded = (**cursor & 0x80) != 0;
  const Result<uint64_t> encoded_length = read_integer(cursor, end, 7);
  if (!encoded_length.ok()) return encoded_length.error();
  // Blocks are decoded only when complete, so running past the end is a
  // malformed block, never a reason to wait for more bytes.
  if (encoded_length.value() > static_cast<uint64_t>(end - *cursor)) return Error::CompressionError;
  const std::span<const uint8_t> encoded(*cursor, static_cast<size_t>(encoded_length.value()));
  *cursor += encoded.size();

  const size_t start = out.byte_size();
  if (!huffman_coded) {
    uint8_t* destination = out.extend_bytes(encoded.size());
    if (destination == nullptr) return Error::OutOfMemory;
    if (!encoded.empty()) std::memcpy(destination, encoded.data(), encoded.size());
    length = encoded.size();
    return Error::None;
  }
  // One pass into room for the longest possible result, then give back the
  // unused tail: the storage grows at most once per string, and once the
  // list's buffer has reached its working size, not at all.
  uint8_t* destination = out.extend_bytes(huffman_decoded_length_bound(encoded.size()));
  if (destination == nullptr) return Error::OutOfMemory;
  const Result<size_t> decoded = huffman_decode(encoded, destination);
  if (!decoded.ok()) return Error::CompressionError;
  out.truncate_bytes(start + decoded.value());
  length = decoded.value();
  return Error::None;
}

}  // namespace

void HpackDecoder::set_max_table_size_allowed(size_t size) {
  max_size_allowed_ = std::min(size, HpackDynamicTable::kMaxCapacity);
  // RFC 7541 §4.2: after the limit drops below what the encoder uses, the
  // encoder must acknowledge it with a size update at the start of its next
  // block.
  if (table_.capacity() > max_size_allowed_) size_update_required_ = true;
}

Error HpackDecoder::decode_block(std::span<const uint8_t> block, HeaderList& out) {
  out.clear();
  const uint8_t* cursor = block.data();
  const uint8_t* const end = block.data() + block.size();
  uint64_t list_size = 0;

  if (size_update_required_ && (cursor == end || (*cursor & kSizeUpdateMask) != kSizeUpdatePattern))
    return Error::CompressionError;

  // Size updates are allowed only before the first field (RFC 7541 §4.2).
  while (cursor != end && (*cursor & kSizeUpdateMask) == kSizeUpdatePattern) {
    if (Error error = decode_size_update(&cursor, end); error != Error::None) return error;
  }
  while (cursor != end) {
    const uint8_t first_byte = *cursor;
    if ((first_byte & kSizeUpdateMask) == kSizeUpdatePattern) return Error::CompressionError;
    if (Error error = decode_field(&cursor, end, first_byte, out, list_size); error != Error::None) return error;
  }
  return Error::None;
}

Error HpackDecoder::decode_size_update(const uint8_t** cursor, const uint8_t* end) {
  const Result<uint64_t> new_capacity = read_integer(cursor, end, 5);
  if (!new_capacity.ok()) return new_capacity.error();
  // RFC 7541 §6.3: a size above the advertised limit is a decoding error.
  if (new_capacity.value() > max_size_allowed_) return Error::CompressionError;
  table_.set_capacity(static_cast<size_t>(new_capacity.value()));
  size_update_required_ = false;
  return Error::None;
}

Error HpackDecoder::decode_field(const uint8_t** cursor, const uint8_t* end, uint8_t first_byte, HeaderList& out,
                                 uint64_t& list_size) {
  const size_t field_start = out.byte_size();
  size_t name_length = 0;
  size_t value_length = 0;
  const bool indexed = (first_byte & kIndexedMask) != 0;
  const bool adds_to_table = !indexed && (first_byte & kIncrementalMask) == kIncrementalPattern;

  if (indexed) {
    const Result<uint64_t> index = read_integer(cursor, end, 7);
    if (!index.ok()) return index.error();
    if (Error error = append_indexed_name(index.value(), out, name_length); error != Error::None) return error;
    if (Error error = append_indexed_value(index.value(), out, value_length); error != Error::None) return error;
  } else {
    const Result<uint64_t> name_index = read_integer(cursor, end, adds_to_table ? 6 : kLiteralPrefixBits);
    if (!name_index.ok()) return name_index.error();
    const Error name_error = name_index.value() == 0 ? read_string(cursor, end, out, name_length)
                                                     : append_indexed_name(name_index.value(), out, name_length);
    if (name_error != Error::None) return name_error;
    if (Error error = read_string(cursor, end, out, value_length); error != Error::None) return error;
  }

  // RFC 9113 §6.5.2: the list size counts 32 bytes of overhead per field.
  list_size += name_length + value_length + HpackDynamicTable::kEntryOverhead;
  if (list_size > max_header_list_size_) return Error::MessageTooLong;
  if (!out.add_field(field_start, name_length, value_length)) return Error::OutOfMemory;

  if (adds_to_table) {
    // The field is already copied into `out`, so an eviction caused by this
    // insertion cannot touch the bytes the field was built from.
    const uint8_t* name = out.bytes_at(field_start);
    table_.insert({name, name_length}, {name + name_length, value_length});
  }
  return Error::None;
}

// Index space (RFC 7541 §2.3.3): 1..61 static, 62.. dynamic with 62 the newest.
Error HpackDecoder::append_indexed_name(uint64_t index, HeaderList& out, size_t& name_length) {
  if (index == 0 || index > kHpackStaticTableSize + table_.entry_count()) return Error::CompressionError;
  if (index <= kHpackStaticTableSize) {
    const std::string_view name = hpack_static_entry(index).name;
    uint8_t* destination = out.extend_bytes(name.size());
    if (destination == nullptr) return Error::OutOfMemory;
    std::memcpy(destination, name.data(), name.size());
    name_length = name.size();
    return Error::None;
  }
  const size_t dynamic_index = static_cast<size_t>(index - kHpackStaticTableSize);
  name_length = table_.name_length(dynamic_index);
  uint8_t* destination = out.extend_bytes(name_length);
  if (destination == nullptr) return Error::OutOfMemory;
  table_.copy_name(dynamic_index, destination);
  return Error::None;
}

// Called right after append_indexed_name with the same, already checked index.
Error HpackDecoder::append_indexed_value(uint64_t index, HeaderList& out, size_t& value_length) {
  if (index <= kHpackStaticTableSize) {
    const std::string_view value = hpack_static_entry(index).value;
    uint8_t* destination = out.extend_bytes(value.size());
    if (destination == nullptr) return Error::OutOfMemory;
    if (!value.empty()) std::memcpy(destination, value.data(), value.size());
    value_length = value.size();
    return Error::None;
  }
  const size_t dynamic_index = static_cast<size_t>(index - kHpackStaticTableSize);
  value_length = table_.value_length(dynamic_index);
  uint8_t* destination = out.extend_bytes(value_length);
  if (destination == nullptr) return Error::OutOfMemory;
  table_.copy_value(dynamic_index, destination);
  return Error::None;
}

}  // namespace wirl::h2
