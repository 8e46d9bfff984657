// The HPACK encoder of this engine: stateless and non-indexing. Each field is
// sent as a literal without indexing (RFC 7541 §6.2.2), naming the first static
// entry with the same name when there is one, with raw (never Huffman-coded)
// strings. Nothing is ever inserted into the peer's dynamic table, so the
// peer's SETTINGS_HEADER_TABLE_SIZE never matters and blocks can be encoded in
// any order.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"

namespace wirl::h2 {

// Appends the representation of one field to `out`. The caller has validated
// the name and value. Errors: OutOfMemory, with `out` unchanged.
[[nodiscard]] Error hpack_encode_field(ByteBuffer& out, std::span<const uint8_t> name,
                                       std::span<const uint8_t> value);

}  // namespace wirl::h2
