// Validation of received HTTP/2 header lists (RFC 9113 §8.1.1, §8.2, §8.3):
// request heads on a server, response heads on a client, and trailers in
// either role. A list that breaks a rule is malformed, which the connection
// turns into a stream error; nothing here fails the connection.
//
// On success the fields an event reports are written to `fields`: the
// regular fields in received order (pseudo-header fields left out). Every
// slice points into the decoded list, or into static storage, and lives as
// long as the list's bytes do.
#pragma once

#include <cstdint>

#include "common/slice.h"
#include "h2/hpack/header_list.h"
#include "h2/pod_array.h"

namespace wirl::h2 {

enum class FieldCheck : uint8_t { Valid, Malformed, OutOfMemory };

struct RequestHead {
  Slice method;
  Slice target;  // the whole :path
  Slice path;    // :path up to the first '?'
  Slice query;   // after the first '?', empty when there is none
  Slice scheme;  // :scheme
  bool has_content_length = false;
  uint64_t content_length = 0;
};

// Server side. :method (a token), :scheme and a non-empty :path are required,
// :authority is optional, each at most once, and no other pseudo-header is
// allowed. Every host field must carry the same value and is taken out of the
// list; a "host" field carrying the authority (or, without :authority, the
// host value) is appended at the end, and :authority and host must agree
// when both are present. "te" may only say "trailers".
FieldCheck validate_request_head(const HeaderList& list, PodArray<Field>& fields, RequestHead& head);

struct ResponseHead {
  int status = 0;  // 100..599, never 101
  bool has_content_length = false;
  uint64_t content_length = 0;
};

// Client side. Exactly one pseudo-header, :status, first, of three digits.
FieldCheck validate_response_head(const HeaderList& list, PodArray<Field>& fields, ResponseHead& head);

// Either role. No pseudo-header, and none of the fields that may not appear
// in a trailer section (RFC 9110 §6.5.1).
FieldCheck validate_trailers(const HeaderList& list, PodArray<Field>& fields);

}  // namespace wirl::h2
