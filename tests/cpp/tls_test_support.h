// Helpers shared by the TLS unit tests: fixed-size arrays from hex, and
// loading the vector files under tests/cpp/data/ (sections "[name]" of
// "key = hex" lines, with "#" comments).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_bytes.h"

namespace wirl::tls::testing {

using test::from_hex;
using test::to_hex;

// Turns hex text and vector files into the fixed-size arrays and named cases that tests consume.
// load_vectors parses a file into VectorCase sections, find_case or cases_named picks from them,
// and VectorCase::array converts a field through array_from. Bad data is recorded as a non-fatal
// test failure and a zeroed or empty value is returned, so callers carry on.
template <size_t N>
std::array<uint8_t, N> array_from(std::span<const uint8_t> bytes) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  // The double bound tolerates a wrong size after reporting it: with N = 32, 31 bytes leave the
  // last one zero and a 33rd is dropped.
  for (size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = bytes[i];
  return out;
}

template <size_t N>
std::array<uint8_t, N> array_from_hex(std::string_view hex) {
  return array_from<N>(from_hex(hex));
}

struct VectorCase {
  std::string name;
  std::map<std::string, std::vector<uint8_t>> fields;

  bool has(const std::string& key) const { return fields.count(key) != 0; }
  const std::vector<uint8_t>& operator[](const std::string& key) const {
    auto found = fields.find(key);
    if (found == fields.end()) {
      ADD_FAILURE() << name << ": missing field " << key;
      // Static, because the function returns a reference.
      static const std::vector<uint8_t> kEmpty;
      return kEmpty;
    }
    return found->second;
  }
  template <size_t N>
  std::array<uint8_t, N> array(const std::string& key) const {
    return array_from<N>((*this)[key]);
  }
};

inline std::vector<VectorCase> load_vectors(std::string_view file_name) {
  // Resolved from this header's own path as the compiler saw it.
  std::filesystem::path path = std::filesystem::path(__FILE__).parent_path() / "data" / file_name;
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << "cannot open " << path;
  std::vector<VectorCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Drops the first and last characters, so "[seed 1]" becomes "seed 1"; the bracket must end
      // the line.
      cases.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    size_t equals = line.find(" = ");
    if (equals == std::string::npos || cases.empty()) {
      ADD_FAILURE() << "bad vector line: " << line;
      continue;
    }
    // Skips the three characters of " = ". A repeated key overwrites the earlier value.
    cases.back().fields[line.substr(0, equals)] = from_hex(std::string_view(line).substr(equals + 3));
  }
  return cases;
}

inline const VectorCase& find_case(const std::vector<VectorCase>& cases, std::string_view name) {
  for (const VectorCase& vector_case : cases) {
    // The reference points into cases, which must outlive it.
    if (vector_case.name == name) return vector_case;
  }
  ADD_FAILURE() << "no vector case " << name;
  static const VectorCase kMissing;
  return kMissing;
}

// The cases whose names start with `prefix`.
inline std::vector<VectorCase> cases_named(const std::vector<VectorCase>& cases, std::string_view prefix) {
  std::vector<VectorCase> selected;
  for (const VectorCase& vector_case : cases) {
    if (vector_case.name.starts_with(prefix)) selected.push_back(vector_case);
  }
  // Without this, a loop over a mistyped prefix would pass without testing anything.
  EXPECT_FALSE(selected.empty()) << "no vector cases named " << prefix;
  return selected;
}

// A view of the bytes of `text` (which must outlive it).
inline std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace wirl::tls::testing
