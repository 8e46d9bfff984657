// Field-line syntax of RFC 9112 §5 with the strict choices of this engine: no
// obsolete line folding, no whitespace before the colon, no control bytes.
#include "h1/field_line.h"

#include <cstring>

#include "common/ascii.h"

namespace wirl::h1 {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Flags (high bit per byte) the bytes of `word` that are below `limit`
// (limit <= 0x80); bytes >= 0x80 are never flagged.
inline uint64_t bytes_below(uint64_t word, uint8_t limit) {
  return (word - kOnes * limit) & ~word & kHighs;
}

inline uint64_t bytes_equal(uint64_t word, uint8_t value) {
  uint64_t x = word ^ (kOnes * value);
  return (x - kOnes) & ~x & kHighs;
}

constexpr std::array<uint8_t, 256> make_target_table() {
  std::array<uint8_t, 256> table{};
  for (int c = 0x21; c <= 0x7E; ++c) table[c] = 1;
  table['"'] = 0;
  table[0x7F] = 0;
  return table;
}
constexpr std::array<uint8_t, 256> kTargetByte = make_target_table();

}  // namespace

bool is_valid_field_value(const uint8_t* p, size_t n) {
  size_t i = 0;
  // Eight bytes at a time: a word without control bytes or DEL is fine as is;
  // a flagged word (often only an HTAB) is settled by the byte table.
  for (; i + 8 <= n; i += 8) {
    uint64_t word = load64(p + i);
    if ((bytes_below(word, 0x20) | bytes_equal(word, 0x7F)) == 0) continue;
    if (!ascii::is_field_value(p + i, 8)) return false;
  }
  return ascii::is_field_value(p + i, n - i);
}

bool is_valid_target(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = load64(p + i);
    if (((word & kHighs) | bytes_below(word, 0x21) | bytes_equal(word, '"') | bytes_equal(word, 0x7F)) != 0)
      return false;
  }
  for (; i < n; ++i)
    if (!kTargetByte[p[i]]) return false;
  return true;
}

Error parse_field_line(const uint8_t* line, size_t size, Field& out) {
  if (size == 0 || line[0] == ' ' || line[0] == '\t') return Error::InvalidHeader;
  size_t i = 0;
  while (i < size && ascii::kTchar[line[i]]) ++i;
  if (i == 0 || i == size || line[i] != ':') return Error::InvalidHeader;
  out.name = {line, i};
  ++i;  // the colon
  while (i < size && ascii::is_space_or_tab(line[i])) ++i;
  const uint8_t* value = line + i;
  size_t value_size = size - i;
  if (!is_valid_field_value(value, value_size)) return Error::InvalidHeader;
  while (value_size > 0 && ascii::is_space_or_tab(value[value_size - 1])) --value_size;
  out.value = {value, value_size};
  return Error::None;
}

}  // namespace wirl::h1
