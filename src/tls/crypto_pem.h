// PEM certificate files (RFC 7468): the DER certificates of every
// "CERTIFICATE" block, in file order, with libcrypto's PEM reader. Part of
// the crypto layer: the only code that talks to libcrypto. The DER inside is
// not interpreted here.
#pragma once

#include <cstdint>
#include <span>

#include "tls/certificate_chain.h"

namespace wirl::tls {

enum class PemChainStatus : uint8_t {
  Read,
  NoCertificate,  // no CERTIFICATE block at all
  Malformed,      // a block that does not decode (bad base64, no end line)
  OutOfMemory,
};

// Appends the DER of each CERTIFICATE block of `pem` to `out`, in order;
// blocks of other types (a private key in the same file) are skipped, as is
// text between blocks. On failure `out` is cleared.
[[nodiscard]] PemChainStatus read_pem_certificates(std::span<const uint8_t> pem, CertificateChain& out);

}  // namespace wirl::tls
