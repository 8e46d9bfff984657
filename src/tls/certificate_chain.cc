// Certificate chain storage.
#include "tls/certificate_chain.h"

#include <cstring>

namespace wirl::tls {

// Stores certificates back to back in one buffer and their cumulative end offsets in another, so
// lengths 3 and 5 give ends 3 and 8. An entry starts at its predecessor's end.
size_t CertificateChain::end_of(size_t index) const {
  size_t end = 0;
  std::memcpy(&end, ends_.data() + index * sizeof(size_t), sizeof(size_t));
  return end;
}

bool CertificateChain::append(std::span<const uint8_t> certificate) {
  size_t old_size = bytes_.size();
  if (!bytes_.append(certificate)) return false;
  size_t end = bytes_.size();
  if (!ends_.append(&end, sizeof end)) {
    // Without this rollback, the bytes of a certificate with no recorded end would become part of
    // the next appended entry.
    bytes_.truncate(old_size);
    return false;
  }
  return true;
}

std::span<const uint8_t> CertificateChain::entry(size_t index) const {
  size_t start = index == 0 ? 0 : end_of(index - 1);
  return {bytes_.data() + start, end_of(index) - start};
}

bool CertificateChain::copy_from(const CertificateChain& other) {
  if (this == &other) return true;
  clear();
  if (!bytes_.append(other.bytes_.view()) || !ends_.append(other.ends_.view())) {
    clear();
    return false;
  }
  return true;
}

void CertificateChain::clear() {
  bytes_.clear();
  ends_.clear();
}

}  // namespace wirl::tls
