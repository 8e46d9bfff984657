// Helpers shared by the HPACK tests: header lists as comparable values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "h2/hpack/header_list.h"
#include "test_bytes.h"

namespace wirl::h2::test_support {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline Fields fields_of(const HeaderList& list) {
  Fields out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i].name.view(), list[i].value.view());
  return out;
}

}  // namespace wirl::h2::test_support
