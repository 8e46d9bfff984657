// The QPACK static table (RFC 9204 Appendix A): 99 fixed (name, value) pairs
// addressed by indices 0..98, generated from the RFC by
// tools/gen_qpack_static_table.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace wirl::h3 {

inline constexpr size_t kQpackStaticTableSize = 99;
// Returned by the lookups when nothing matches.
inline constexpr size_t kQpackNotInStaticTable = SIZE_MAX;

struct QpackStaticEntry {
  std::string_view name;
  std::string_view value;
};

// The entry at `index`, which must be below kQpackStaticTableSize. Its views
// point into static storage.
const QpackStaticEntry& qpack_static_entry(size_t index);

// The lowest index whose name and value equal the arguments byte for byte,
// or kQpackNotInStaticTable.
size_t qpack_find_static_field(std::span<const uint8_t> name, std::span<const uint8_t> value);

// The lowest index whose name equals `name` byte for byte, or
// kQpackNotInStaticTable.
size_t qpack_find_static_name(std::span<const uint8_t> name);

}  // namespace wirl::h3
