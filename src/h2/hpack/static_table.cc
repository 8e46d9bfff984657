// Lookup in the HPACK static table.
#include "h2/hpack/static_table.h"

#include <cstring>

namespace wirl::h2 {

namespace {

constexpr HpackStaticEntry kStaticTable[kHpackStaticTableSize] = {
#include "h2/hpack/static_table.inc"
};

}  // namespace

const HpackStaticEntry& hpack_static_entry(size_t index) { return kStaticTable[index - 1]; }

size_t hpack_find_static_name(std::span<const uint8_t> name) {
  // 61 short names, most of distinct lengths: comparing lengths first makes a
  // linear scan cheaper than any index structure would be worth.
  for (size_t i = 0; i < kHpackStaticTableSize; ++i) {
    const std::string_view candidate = kStaticTable[i].name;
    if (candidate.size() == name.size() && std::memcmp(candidate.data(), name.data(), name.size()) == 0) return i + 1;
  }
  return 0;
}

}  // namespace wirl::h2
