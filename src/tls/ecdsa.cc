// ECDSA P-256 signing with the deterministic nonce, and verification.
#include "tls/ecdsa.h"

#include "tls/crypto_memory.h"
#include "tls/deterministic_scalar.h"

namespace wirl::tls {
namespace {

// Signs and checks 32-byte message hashes by chaining the P-256 scalar and point helpers, leaving
// the DER form to the encoder and decoder. Each result is tested for an error before a later step
// uses it. Signing makes one attempt with one nonce, and a zero r or s, compared with this
// constant, ends it with an error.
constexpr P256Scalar kZeroScalar{};

}  // namespace

Result<EcdsaDerSignature> ecdsa_p256_sign(const P256Scalar& private_key, const Digest& message_hash) {
  Result<P256Scalar> nonce = deterministic_scalar(message_hash, private_key, nullptr);
  if (!nonce.ok()) return nonce.error();
  const P256Scalar& k = nonce.value();

  Result<P256Point> commitment = p256_multiply_base(k);
  if (!commitment.ok()) return commitment.error();
  Result<P256Scalar> r = p256_scalar_reduce(p256_point_x(commitment.value()));
  Result<P256Scalar> e = p256_scalar_reduce(message_hash);
  if (!r.ok() || !e.ok()) return Error::OutOfMemory;
  // The nonce depends only on the key and the hash, so another attempt would meet the same zero.
  if (r.value() == kZeroScalar) return Error::IdentityElement;

  Result<P256Scalar> r_times_d = p256_scalar_multiply(r.value(), private_key);
  if (!r_times_d.ok()) return r_times_d.error();
  Result<P256Scalar> sum = p256_scalar_add(e.value(), r_times_d.value());
  Result<P256Scalar> k_inverse = p256_scalar_invert(k);
  // k refers to the scalar inside nonce, so nothing may read it after this wipe; the inversion
  // above is its last use.
  wipe_secret(nonce.value());
  if (!sum.ok() || !k_inverse.ok()) return Error::OutOfMemory;
  Result<P256Scalar> s = p256_scalar_multiply(k_inverse.value(), sum.value());
  wipe_secret(k_inverse.value());
  if (!s.ok()) return s.error();
  if (s.value() == kZeroScalar) return Error::IdentityElement;
  return encode_ecdsa_signature(r.value(), s.value());
}

Error ecdsa_p256_verify(const P256Point& public_key, const Digest& message_hash,
                        std::span<const uint8_t> der_signature) {
  Result<EcdsaSignatureValues> signature = decode_ecdsa_signature(der_signature);
  if (!signature.ok()) return signature.error();
  const P256Scalar& r = signature.value().r;
  const P256Scalar& s = signature.value().s;
  // The decoder checks only the encoding, so zero or a value of n or more can get this far, and
  // zero has no inverse for w.
  if (!p256_scalar_is_valid(r) || !p256_scalar_is_valid(s)) return Error::SignatureVerificationFailed;

  // R = (e·w)·G + (r·w)·Q with w = s^-1; the signature holds when x(R) ≡ r.
  Result<P256Scalar> e = p256_scalar_reduce(message_hash);
  Result<P256Scalar> w = p256_scalar_invert_public(s);
  if (!e.ok() || !w.ok()) return Error::OutOfMemory;
  Result<P256Scalar> u1 = p256_scalar_multiply(e.value(), w.value());
  Result<P256Scalar> u2 = p256_scalar_multiply(r, w.value());
  if (!u1.ok() || !u2.ok()) return Error::OutOfMemory;
  Result<P256Point> point = p256_multiply_double(u1.value(), u2.value(), public_key);
  if (!point.ok()) {
    return point.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::SignatureVerificationFailed;
  }
  // x(R) is a field element and can be n or larger, while r is below n, so it is reduced before
  // the comparison.
  Result<P256Scalar> x = p256_scalar_reduce(p256_point_x(point.value()));
  if (!x.ok()) return x.error();
  return x.value() == r ? Error::None : Error::SignatureVerificationFailed;
}

}  // namespace wirl::tls
