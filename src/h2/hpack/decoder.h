// The HPACK decoder (RFC 7541 §3, §6): turns complete header blocks into
// ordered (name, value) lists, keeping the dynamic table in step with the
// peer's encoder across blocks. One per HTTP/2 connection, for its lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "h2/hpack/dynamic_table.h"
#include "h2/hpack/header_list.h"

namespace wirl::h2 {

class HpackDecoder {
 public:
  // This endpoint's SETTINGS_MAX_HEADER_LIST_SIZE default.
  static constexpr uint64_t kDefaultMaxHeaderListSize = 65536;

  // `max_header_list_size` bounds each decoded block: the sum over its fields
  // of name length + value length + 32 (RFC 9113 §6.5.2).
  explicit HpackDecoder(uint64_t max_header_list_size = kDefaultMaxHeaderListSize)
      : max_header_list_size_(max_header_list_size) {}

  // Sets the table size this endpoint advertised in SETTINGS_HEADER_TABLE_SIZE
  // (values above HpackDynamicTable::kMaxCapacity are clamped to it); call it
  // once the peer has acknowledged the SETTINGS. Size updates above it are
  // refused. If it is now below the table's capacity, the next block must
  // start with a size update (RFC 7541 §4.2).
  void set_max_table_size_allowed(size_t size);

  // Decodes one complete header block into `out` (cleared first). On success
  // `out` holds the fields in block order; its views stay valid until `out` is
  // next changed. Errors:
  //   CompressionError  malformed integer or string, string longer than the
  //                     rest of the block, invalid index, misplaced or
  //                     oversized size update, bad Huffman code;
  //   MessageTooLong    the decoded list exceeds max_header_list_size;
  //   OutOfMemory       `out` could not grow.
  // After an error `out` and the dynamic table are unspecified: every error is
  // fatal to the connection (RFC 9113 §4.3).
  [[nodiscard]] Error decode_block(std::span<const uint8_t> block, HeaderList& out);

  const HpackDynamicTable& dynamic_table() const { return table_; }

 private:
  Error decode_field(const uint8_t** cursor, const uint8_t* end, uint8_t first_byte, HeaderList& out,
                     uint64_t& list_size);
  Error decode_size_update(const uint8_t** cursor, const uint8_t* end);
  Error append_indexed_name(uint64_t index, HeaderList& out, size_t& name_length);
  Error append_indexed_value(uint64_t index, HeaderList& out, size_t& value_length);

  HpackDynamicTable table_;
  size_t max_size_allowed_ = HpackDynamicTable::kMaxCapacity;
  uint64_t max_header_list_size_;
  bool size_update_required_ = false;
};

}  // namespace wirl::h2
