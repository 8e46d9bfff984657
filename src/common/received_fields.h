// Validation of received HTTP/2 and HTTP/3 field sections (RFC 9113 §8.1.1,
// §8.2, §8.3; RFC 9114 §4.1.2, §4.2, §4.3): request heads on a server,
// response heads on a client, and trailers in either role. A section that
// breaks a rule is malformed, which the connection turns into a stream error;
// nothing here fails the connection.
//
// The two protocols share the rules; HTTP/3 adds a few (RFC 9114 §4.3.1:
// a present :authority must be non-empty, CONNECT carries :authority and
// neither :path nor :scheme; RFC 9110 §8.6: no content-length on 1xx and 204
// responses).
//
// On success the fields an event reports are written to `fields`: the
// regular fields in received order (pseudo-header fields left out). Every
// slice points into the decoded list, or into static storage, and lives as
// long as the list's bytes do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pod_array.h"
#include "common/slice.h"

namespace wirl {

enum class FieldCheck : uint8_t { Valid, Malformed, OutOfMemory };
enum class FieldDialect : uint8_t { Http2, Http3 };

// A decoded field list, whichever decoder produced it: HPACK's list packs
// its fields and QPACK's keeps views, so the validators read through this.
struct FieldListView {
  const void* list = nullptr;
  size_t count = 0;
  Field (*at)(const void* list, size_t index) = nullptr;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  Field operator[](size_t index) const { return at(list, index); }
};

struct RequestHead {
  Slice method;
  Slice target;  // the whole :path (HTTP/3 CONNECT: the :authority)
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
FieldCheck validate_request_head(const FieldListView& list, PodArray<Field>& fields, RequestHead& head,
                                 FieldDialect dialect = FieldDialect::Http2);

struct ResponseHead {
  int status = 0;  // 100..599, never 101
  bool has_content_length = false;
  uint64_t content_length = 0;
};

// Client side. Exactly one pseudo-header, :status, first, of three digits.
FieldCheck validate_response_head(const FieldListView& list, PodArray<Field>& fields, ResponseHead& head,
                                  FieldDialect dialect = FieldDialect::Http2);

// Either role. No pseudo-header, and none of the fields that may not appear
// in a trailer section (RFC 9110 §6.5.1).
FieldCheck validate_trailers(const FieldListView& list, PodArray<Field>& fields);

}  // namespace wirl
