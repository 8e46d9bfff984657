// Slices and fields as the HTTP/1.1 engine uses them (shared with every engine).
#pragma once

#include "common/slice.h"

namespace wirl::h1 {

using wirl::Field;
using wirl::Slice;

}  // namespace wirl::h1
