// SHA-256 (FIPS 180-4) with a copyable running state, and HMAC-SHA256
// (RFC 2104). Part of the crypto layer: the only code that talks to libcrypto.
//
// Every operation that may allocate inside the library returns an error value
// instead of throwing; in practice the only failure is OutOfMemory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/error.h"

struct evp_md_ctx_st;

namespace wirl::tls {

inline constexpr size_t kSha256Size = 32;
using Digest = std::array<uint8_t, kSha256Size>;

// A running SHA-256 computation. Starts empty (no allocation until the first
// update); reading the digest does not end it, so the handshake transcript can
// be hashed at several points while it keeps growing.
class Sha256 {
 public:
  Sha256() = default;
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  // Feeds more bytes. Errors: OutOfMemory (the state is then unchanged).
  [[nodiscard]] Error update(std::span<const uint8_t> bytes);

  // The hash of every byte fed so far. The running state is left as it was.
  // Errors: OutOfMemory.
  Result<Digest> digest() const;

  // Replaces this state with a copy of `other`, so both continue
  // independently. Errors: OutOfMemory (this state is then unchanged).
  [[nodiscard]] Error copy_from(const Sha256& other);

  // Returns to the empty state and releases the library context.
  void reset();

 private:
  [[nodiscard]] Error start();

  evp_md_ctx_st* context_ = nullptr;
};

// SHA-256 of one byte string. Errors: OutOfMemory.
Result<Digest> sha256(std::span<const uint8_t> bytes);

// HMAC-SHA256 of the concatenation of `message_parts` under `key` (any length;
// TLS uses keys of 32 bytes). Errors: OutOfMemory.
Result<Digest> hmac_sha256(std::span<const uint8_t> key,
                           std::initializer_list<std::span<const uint8_t>> message_parts);

}  // namespace wirl::tls
