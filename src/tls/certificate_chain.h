// The server's certificate chain: an owned list of owned byte strings in the
// order given, leaf first. Nothing inside the certificates is interpreted
// here. All entries share one buffer, so the chain costs two allocations
// however long it is, and growth failures are reported, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"

namespace wirl::tls {

class CertificateChain {
 public:
  // Appends a copy of `certificate`. False on allocation failure (the chain
  // is then unchanged).
  [[nodiscard]] bool append(std::span<const uint8_t> certificate);

  size_t size() const { return ends_.size() / sizeof(size_t); }
  bool empty() const { return size() == 0; }

  // Entry `index` (< size()); valid until the chain is changed or destroyed.
  std::span<const uint8_t> entry(size_t index) const;

  // Replaces this chain with a copy of `other`. False on allocation failure
  // (this chain is then empty).
  [[nodiscard]] bool copy_from(const CertificateChain& other);

  void clear();

 private:
  size_t end_of(size_t index) const;

  ByteBuffer bytes_;  // all entries back to back
  ByteBuffer ends_;   // the end offset of each entry in bytes_, as size_t
};

}  // namespace wirl::tls
