// The HTTP/2 engine's growable record arrays are the shared ones.
#pragma once

#include "common/pod_array.h"

namespace wirl::h2 {
using wirl::PodArray;
}  // namespace wirl::h2
