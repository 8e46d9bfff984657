// The send side of HTTP/2 and HTTP/3 header handling: taking host and
// :authority out of a caller's field list and checking what the caller
// asked to send. Nothing here encodes or writes frames.
#pragma once

#include <cstddef>

#include "common/error.h"
#include "common/field_rules.h"
#include "common/pod_array.h"
#include "common/slice.h"

namespace wirl {

// Removes every field named "host" or ":authority" (any case) from `headers`,
// copying the others in order to `rest`. The removed values must be byte for
// byte identical; their value is the authority, empty when there is none.
// Errors: ConflictingAuthority, OutOfMemory.
[[nodiscard]] Error split_authority(const Field* headers, size_t count, PodArray<Field>& rest, Slice& authority);

// A pseudo-header value we are about to send: no control byte (HTAB
// included) or DEL, and no whitespace at either end.
bool is_sendable_pseudo_value(Slice value);

// Checks the regular fields of an outgoing head with the HTTP/2 and HTTP/3 field rule.
// Errors: LocalProtocol when a connection-specific field (or "te" other than
// "trailers") is present, InvalidField for any other violation, OutOfMemory.
// `scratch` is reused storage.
[[nodiscard]] Error check_send_fields(const Field* fields, size_t count, PodArray<FieldRef>& scratch);

}  // namespace wirl
