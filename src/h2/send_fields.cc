// Outgoing HTTP/2 heads: HPACK encoding of a checked field list.
#include "h2/send_fields.h"

#include "h2/hpack/encoder.h"

namespace wirl::h2 {

namespace {

std::span<const uint8_t> span_of(Slice slice) { return {slice.data, slice.size}; }

}  // namespace

Error encode_head(ByteBuffer& block, const Field* pseudo, size_t pseudo_count, const Field* fields, size_t count) {
  // Fields are appended one at a time, so an error return can leave `block` holding a partial
  // head; its content is usable only after Error::None.
  block.clear();
  // Pseudo-header fields must precede regular ones (RFC 9113 §8.3). Trailers pass a count of 0.
  for (size_t i = 0; i < pseudo_count; ++i)
    if (Error error = hpack_encode_field(block, span_of(pseudo[i].name), span_of(pseudo[i].value));
        error != Error::None)
      return error;
  for (size_t i = 0; i < count; ++i)
    if (Error error = hpack_encode_field(block, span_of(fields[i].name), span_of(fields[i].value));
        error != Error::None)
      return error;
  return Error::None;
}

}  // namespace wirl::h2
