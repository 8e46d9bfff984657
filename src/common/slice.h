// Byte slices and (name, value) field pairs. A slice points into a buffer
// owned by someone else; each producer states how long its slices stay valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wirl {

struct Slice {
  const uint8_t* data = nullptr;
  size_t size = 0;

  bool empty() const { return size == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct Field {
  Slice name;
  Slice value;
};

}  // namespace wirl
