// The HPACK static table (RFC 7541 Appendix A): 61 fixed (name, value) pairs
// addressed by indices 1..61, generated from the RFC by tools/gen_hpack_tables.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace wirl::h2 {

inline constexpr size_t kHpackStaticTableSize = 61;

struct HpackStaticEntry {
  std::string_view name;
  std::string_view value;
};

// The entry at `index`, which must be in 1..kHpackStaticTableSize.
const HpackStaticEntry& hpack_static_entry(size_t index);

// The lowest index whose name equals `name` byte for byte, or 0 if no entry
// has that name.
size_t hpack_find_static_name(std::span<const uint8_t> name);

}  // namespace wirl::h2
