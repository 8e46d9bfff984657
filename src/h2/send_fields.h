// The send side of HTTP/2 header handling: encoding a checked head into one
// HPACK block (the checks themselves are shared with HTTP/3, in
// common/send_fields.h). Nothing here writes frames.
#pragma once

#include <cstddef>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/field_rules.h"
#include "common/send_fields.h"
#include "common/slice.h"
#include "h2/pod_array.h"

namespace wirl::h2 {

// Encodes `pseudo` then `fields` into `block` (cleared first). OutOfMemory.
[[nodiscard]] Error encode_head(ByteBuffer& block, const Field* pseudo, size_t pseudo_count, const Field* fields,
                                size_t count);

}  // namespace wirl::h2
