// Prefixed integers of RFC 7541 §5.1, shared by HPACK and QPACK: an unsigned
// value packed into the low N bits of a byte whose high bits carry flags, with
// continuation bytes of seven bits each when it does not fit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/error.h"

namespace wirl {

// The longest encoding this code reads or writes: one prefix byte and ten
// continuation bytes cover every 64-bit value.
inline constexpr size_t kMaxPrefixedIntBytes = 11;

// Reads an integer whose first byte is *cursor, using its low `prefix_bits`
// bits (1..8); the high bits of that byte are ignored. On success *cursor moves
// past the integer. Errors, with *cursor unchanged:
//   Truncated  the input ends inside the integer (also when cursor == end);
//   TooLarge   the value does not fit in 64 bits, or continuation bytes go on
//              past the eleventh byte.
// Redundant continuation bytes (for example a trailing 0x80 0x00) are
// accepted, as RFC 7541 does not forbid them.
Result<uint64_t> read_prefixed_int(const uint8_t** cursor, const uint8_t* end, unsigned prefix_bits);

// Writes `value` with a `prefix_bits` (1..8) prefix into `out`, OR-ing
// `high_bits` (the flags above the prefix) into the first byte. Returns the
// number of bytes written, at most kMaxPrefixedIntBytes.
size_t write_prefixed_int(uint8_t* out, uint8_t high_bits, unsigned prefix_bits, uint64_t value);

// Number of bytes write_prefixed_int would produce.
size_t prefixed_int_size(unsigned prefix_bits, uint64_t value);

// Appends the encoding to `out`; false on allocation failure (nothing appended).
[[nodiscard]] bool append_prefixed_int(ByteBuffer& out, uint8_t high_bits, unsigned prefix_bits, uint64_t value);

}  // namespace wirl
