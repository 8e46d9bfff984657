// Finding the P-256 public key of a leaf certificate without parsing X.509:
// either the certificate is a bare 65-byte uncompressed point (a raw public
// key used in place of a certificate), or the key is located by scanning for
// the algorithm identifiers that precede it in a SubjectPublicKeyInfo.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "tls/crypto_p256.h"

namespace wirl::tls {

// The uncompressed public key in `certificate`:
//  - exactly 65 bytes: the bytes themselves, decoded as a SEC 1 point;
//  - otherwise the first occurrence of the DER bytes of id-ecPublicKey and
//    prime256v1 that is followed by a BIT STRING whose length (short or long
//    form with 1 to 8 length bytes) is 66 and whose content starts 0x00 0x04
//    and is present in full; its 65 bytes from the 0x04 are decoded.
// Errors: UnsupportedCertificate when no key is found (including any
// certificate shorter than 19 bytes); the decoding errors of
// p256_decode_point (InvalidEncoding, NotSquare, IdentityElement) for a key
// that is found but is not a valid point.
Result<P256Point> extract_leaf_public_key(std::span<const uint8_t> certificate);

}  // namespace wirl::tls
