// Helpers for handling secret bytes: wiping them and comparing them in
// constant time. Part of the crypto layer (the only code that talks to
// libcrypto); callers never see library types.
#pragma once

#include <cstdint>
#include <span>

namespace wirl::tls {

// Overwrites `bytes` with zeros in a way the compiler may not elide.
void wipe_secret(std::span<uint8_t> bytes);

// True when `a` and `b` have the same length and content. The time taken
// depends only on the length, never on where the first difference lies.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace wirl::tls
