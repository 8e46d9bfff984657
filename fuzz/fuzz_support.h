// Helpers shared by the fuzz harnesses: an invariant check that stays on in
// every build type (assert() is compiled out under NDEBUG), a cursor that
// hands out the control bytes at the front of an input, and small byte-string
// utilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

// Aborts with the failed condition and a note when an invariant is broken;
// libFuzzer then saves the input as a crash.
#define FUZZ_CHECK(condition, note)                                                             \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", __FILE__, __LINE__, #condition, \
                   note);                                                                       \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

namespace wirl::fuzz {

using Bytes = std::vector<uint8_t>;

// Reads control values from the front of a fuzz input; once it is exhausted
// every read yields 0, so short inputs still run.
class ControlReader {
 public:
  ControlReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
  uint64_t u64() { return static_cast<uint64_t>(u32()) << 32 | u32(); }
  // Up to `count` bytes (fewer near the end).
  std::span<const uint8_t> take(size_t count) {
    size_t n = count < remaining() ? count : remaining();
    std::span<const uint8_t> out(data_ + position_, n);
    position_ += n;
    return out;
  }
  std::span<const uint8_t> rest() { return take(remaining()); }
  size_t remaining() const { return size_ - position_; }
  bool empty() const { return position_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

inline bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

inline bool same_bytes(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
  return same_bytes(std::span<const uint8_t>(a, a_size), std::span<const uint8_t>(b, b_size));
}

// Whether [p, p + n) lies inside [base, base + size). Compared as integers so
// that pointers into different objects are never related by < directly.
inline bool lies_within(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
  auto start = reinterpret_cast<uintptr_t>(p);
  auto lo = reinterpret_cast<uintptr_t>(base);
  return start >= lo && n <= size && start - lo <= size - n;
}

// Reads every byte of a view, so that AddressSanitizer reports a view into
// freed or foreign memory where it is produced rather than where it is used.
// The sum goes to a volatile so the reads cannot be optimised away.
inline volatile uint8_t touch_sink;
inline void touch(const uint8_t* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  touch_sink = sum;
}
inline void touch(std::span<const uint8_t> bytes) { touch(bytes.data(), bytes.size()); }

// ASCII case-insensitive equality with a lower-case literal.
inline bool equals_lower(const uint8_t* p, size_t n, std::string_view lower_literal) {
  if (n != lower_literal.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c | 0x20);
    if (c != static_cast<uint8_t>(lower_literal[i])) return false;
  }
  return true;
}

}  // namespace wirl::fuzz
