// Character classes of HTTP (RFC 9110 §5.6.2 tokens, field values) as 256-entry
// tables, shared by every protocol's field validation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace wirl::ascii {

namespace detail {
constexpr std::array<uint8_t, 256> make_tchar_table() {
  std::array<uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = 1;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<uint8_t>(c)] = 1;
  return table;
}
// Field-value bytes of HTTP/1.1: HTAB, SP..'~', obs-text 0x80..0xFF.
constexpr std::array<uint8_t, 256> make_field_value_table() {
  std::array<uint8_t, 256> table{};
  table['\t'] = 1;
  for (int c = 0x20; c <= 0x7E; ++c) table[c] = 1;
  for (int c = 0x80; c <= 0xFF; ++c) table[c] = 1;
  return table;
}
}  // namespace detail

inline constexpr std::array<uint8_t, 256> kTchar = detail::make_tchar_table();
inline constexpr std::array<uint8_t, 256> kLower = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  return table;
}();
inline constexpr std::array<uint8_t, 256> kFieldValue = detail::make_field_value_table();

constexpr uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c | 0x20) : c; }
constexpr bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_space_or_tab(uint8_t c) { return c == ' ' || c == '\t'; }

inline bool is_token(const uint8_t* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (!kTchar[p[i]]) return false;
  return true;
}

inline bool is_field_value(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!kFieldValue[p[i]]) return false;
  return true;
}

// ASCII case-insensitive comparison of `p[0..n)` with a lower-case literal.
inline bool equals_lower(const uint8_t* p, size_t n, std::string_view lower_literal) {
  if (n != lower_literal.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(p[i]) != static_cast<uint8_t>(lower_literal[i])) return false;
  return true;
}

inline bool equals_ignore_case(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Trims SP and HTAB from both ends of [p, p+n).
inline void trim_space(const uint8_t*& p, size_t& n) {
  while (n > 0 && is_space_or_tab(p[0])) {
    ++p;
    --n;
  }
  while (n > 0 && is_space_or_tab(p[n - 1])) --n;
}

// Parses a non-empty run of decimal digits into a uint64; false if empty,
// a non-digit appears, or the value exceeds 2^64 - 1.
inline bool parse_decimal_u64(const uint8_t* p, size_t n, uint64_t& out) {
  if (n == 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_digit(p[i])) return false;
    uint64_t digit = p[i] - '0';
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace wirl::ascii
