// PEM certificate blocks through libcrypto's generic PEM reader.
#include "tls/crypto_pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

namespace wirl::tls {
namespace {

PemChainStatus fail(PemChainStatus status, CertificateChain& out) {
  ERR_clear_error();
  out.clear();
  return status;
}

// RFC 7468 §5.1 names the label "CERTIFICATE"; "X509 CERTIFICATE" is an
// older spelling still written by some tools.
bool is_certificate_label(const char* label) {
  return std::strcmp(label, PEM_STRING_X509) == 0 || std::strcmp(label, PEM_STRING_X509_OLD) == 0;
}

}  // namespace

PemChainStatus read_pem_certificates(std::span<const uint8_t> pem, CertificateChain& out) {
  out.clear();
  if (pem.empty()) return PemChainStatus::NoCertificate;
  if (pem.size() > static_cast<size_t>(INT_MAX)) return PemChainStatus::Malformed;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail(PemChainStatus::OutOfMemory, out);
  PemChainStatus status = PemChainStatus::Read;
  while (true) {
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &label, &header, &data, &length) != 1) {
      // The reader ends with "no start line" once no block is left; any
      // other reason is a broken block.
      unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) != ERR_LIB_PEM || ERR_GET_REASON(error) != PEM_R_NO_START_LINE)
        status = PemChainStatus::Malformed;
      break;
    }
    if (is_certificate_label(label)) {
      if (length <= 0) {
        status = PemChainStatus::Malformed;
      } else if (!out.append({data, static_cast<size_t>(length)})) {
        status = PemChainStatus::OutOfMemory;
      }
    }
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (status != PemChainStatus::Read) break;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (status == PemChainStatus::Read && out.empty()) status = PemChainStatus::NoCertificate;
  if (status != PemChainStatus::Read) out.clear();
  return status;
}

}  // namespace wirl::tls
