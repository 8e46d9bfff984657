// Lookup in the QPACK static table.
#include "h3/qpack/static_table.h"

#include <cstring>

namespace wirl::h3 {

namespace {

constexpr QpackStaticEntry kStaticTable[kQpackStaticTableSize] = {
#include "h3/qpack/static_table.inc"
};

bool same(std::string_view a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
}

}  // namespace

const QpackStaticEntry& qpack_static_entry(size_t index) { return kStaticTable[index]; }

// 99 short entries: comparing lengths first makes a linear scan cheaper than
// an index structure would be worth (the encoder runs two scans per field).
size_t qpack_find_static_field(std::span<const uint8_t> name, std::span<const uint8_t> value) {
  for (size_t i = 0; i < kQpackStaticTableSize; ++i) {
    if (same(kStaticTable[i].name, name) && same(kStaticTable[i].value, value)) return i;
  }
  return kQpackNotInStaticTable;
}

size_t qpack_find_static_name(std::span<const uint8_t> name) {
  for (size_t i = 0; i < kQpackStaticTableSize; ++i) {
    if (same(kStaticTable[i].name, name)) return i;
  }
  return kQpackNotInStaticTable;
}

}  // namespace wirl::h3
