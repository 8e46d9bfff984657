// Outgoing heads of HTTP/2 and HTTP/3: the authority rule and the field
// checks that keep a malformed head off the wire (RFC 9113 §8.2, RFC 9114
// §4.2).
#include "common/send_fields.h"

#include <string_view>

#include "common/ascii.h"

namespace wirl {

namespace {

bool is_authority_name(Slice name) {
  return ascii::equals_lower(name.data, name.size, "host") || ascii::equals_lower(name.data, name.size, ":authority");
}

// The fields RFC 9113 §8.2.2 bans from HTTP/2; these are refused as a misuse
// of the protocol rather than as a malformed field.
bool is_connection_specific(const FieldRef& field) {
  const std::string_view name(reinterpret_cast<const char*>(field.name), field.name_size);
  if (name == "te") return std::string_view(reinterpret_cast<const char*>(field.value), field.value_size) != "trailers";
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

}  // namespace

Error split_authority(const Field* headers, size_t count, PodArray<Field>& rest, Slice& authority) {
  rest.clear();
  if (!rest.reserve(count)) return Error::OutOfMemory;
  authority = Slice{};
  bool found = false;
  for (size_t i = 0; i < count; ++i) {
    const Field& field = headers[i];
    if (!is_authority_name(field.name)) {
      (void)rest.push_back(field);  // reserved above
      continue;
    }
    if (found && authority.view() != field.value.view()) return Error::ConflictingAuthority;
    authority = field.value;
    found = true;
  }
  return Error::None;
}

bool is_sendable_pseudo_value(Slice value) {
  for (size_t i = 0; i < value.size; ++i)
    if (value.data[i] < 0x20 || value.data[i] == 0x7F) return false;
  return value.empty() ||
         (!ascii::is_space_or_tab(value.data[0]) && !ascii::is_space_or_tab(value.data[value.size - 1]));
}

Error check_send_fields(const Field* fields, size_t count, PodArray<FieldRef>& scratch) {
  scratch.clear();
  if (!scratch.reserve(count)) return Error::OutOfMemory;
  for (size_t i = 0; i < count; ++i)
    (void)scratch.push_back(FieldRef{fields[i].name.data, fields[i].name.size, fields[i].value.data,
                                     fields[i].value.size});
  if (check_h2_h3_fields(scratch.data(), count)) return Error::None;
  // Rare path: find out which kind of fault it was.
  for (size_t i = 0; i < count; ++i)
    if (is_connection_specific(scratch[i])) return Error::LocalProtocol;
  return Error::InvalidField;
}

}  // namespace wirl
