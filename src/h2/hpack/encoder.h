// The HPACK encoder of this engine: stateless and non-indexing. Each field is
// sent as a literal without indexing (RFC 7541 §6.2.2), naming the first static
// entry with the same name when there is one, with raw (never Huffman-coded)
// strings. Nothing is ever inserted into the peer's dynamic table, so blocks
// can be encoded in any order; the only trace of the peer's
// SETTINGS_HEADER_TABLE_SIZE is the size update a block starts with after the
// peer changed it (RFC 7541 §4.2), which the connection prepends.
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

// Appends a dynamic table size update to `size` (RFC 7541 §6.3).
// Errors: OutOfMemory, with `out` unchanged.
[[nodiscard]] Error hpack_encode_size_update(ByteBuffer& out, uint64_t size);

}  // namespace wirl::h2
