// Which end of a connection this endpoint is. The values are those of the
// module constants SERVER and CLIENT.
#pragma once

#include <cstdint>

namespace wirl::quic {

enum class Role : uint8_t { Server = 1, Client = 2 };

}  // namespace wirl::quic
