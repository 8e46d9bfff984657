// P-256 arithmetic on libcrypto's BIGNUM and EC_POINT primitives. Decoding
// does its own curve-equation and square-root work so that "not on the curve"
// and "no square root" are reported as distinct errors.
#include "tls/crypto_p256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>

namespace wirl::tls {

const P256Scalar kP256Order = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51,
};

namespace {

// The curve description is immutable once built and shared by every call.
const EC_GROUP* curve() {
  static EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// The Montgomery form of the group order, built once and then only read:
// building it took a third of each constant-time inversion.
const BN_MONT_CTX* order_montgomery() {
  static BN_MONT_CTX* montgomery = [] {
    const EC_GROUP* group = curve();
    BN_MONT_CTX* built = BN_MONT_CTX_new();
    BN_CTX* context = BN_CTX_new();
    if (group == nullptr || built == nullptr || context == nullptr ||
        BN_MONT_CTX_set(built, EC_GROUP_get0_order(group), context) != 1) {
      BN_MONT_CTX_free(built);
      built = nullptr;
    }
    BN_CTX_free(context);
    return built;
  }();
  return montgomery;
}

// One scope of temporary big numbers; all of them are released (and, being
// from a secure context, cleared) when the scope ends.
class BigNumbers {
 public:
  BigNumbers() : context_(BN_CTX_secure_new()) {
    if (context_ != nullptr) BN_CTX_start(context_);
  }
  ~BigNumbers() {
    if (context_ != nullptr) {
      BN_CTX_end(context_);
      BN_CTX_free(context_);
    }
  }
  BigNumbers(const BigNumbers&) = delete;
  BigNumbers& operator=(const BigNumbers&) = delete;

  BN_CTX* context() const { return context_; }
  // A fresh temporary, or null when out of memory (later calls stay null).
  BIGNUM* get() { return context_ != nullptr ? BN_CTX_get(context_) : nullptr; }
  // A temporary holding the big-endian `bytes`, or null.
  BIGNUM* load(std::span<const uint8_t> bytes) {
    BIGNUM* number = get();
    if (number == nullptr || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), number) == nullptr) {
      return nullptr;
    }
    return number;
  }

 private:
  BN_CTX* context_;
};

struct PointDeleter {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using PointPointer = std::unique_ptr<EC_POINT, PointDeleter>;

bool store(const BIGNUM* number, std::span<uint8_t, 32> out) {
  return BN_bn2binpad(number, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

// Writes the uncompressed encoding of a non-identity `point`.
Result<P256Point> encode(const EC_POINT* point, BigNumbers& numbers) {
  if (EC_POINT_is_at_infinity(curve(), point) == 1) return Error::IdentityElement;
  P256Point out{};
  if (EC_POINT_point2oct(curve(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         numbers.context()) != out.size()) {
    return Error::OutOfMemory;
  }
  return out;
}

// x^3 + a·x + b mod p, the right-hand side of the curve equation.
bool curve_right_side(const BIGNUM* x, BIGNUM* out, BigNumbers& numbers, const BIGNUM* p) {
  BIGNUM* a = numbers.get();
  BIGNUM* b = numbers.get();
  BIGNUM* x_squared = numbers.get();
  if (x_squared == nullptr || EC_GROUP_get_curve(curve(), nullptr, a, b, numbers.context()) != 1) return false;
  BN_CTX* context = numbers.context();
  return BN_mod_sqr(x_squared, x, p, context) == 1 && BN_mod_add(x_squared, x_squared, a, p, context) == 1 &&
         BN_mod_mul(out, x_squared, x, p, context) == 1 && BN_mod_add(out, out, b, p, context) == 1;
}

using ScalarOperation = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);

Result<P256Scalar> scalar_operation(ScalarOperation operation, const P256Scalar& a, const P256Scalar& b) {
  BigNumbers numbers;
  const BIGNUM* n = EC_GROUP_get0_order(curve());
  BIGNUM* left = numbers.load(a);
  BIGNUM* right = numbers.load(b);
  BIGNUM* result = numbers.get();
  P256Scalar out{};
  if (n == nullptr || left == nullptr || right == nullptr || result == nullptr ||
      operation(result, left, right, n, numbers.context()) != 1 ||
      !store(result, out)) {
    return Error::OutOfMemory;
  }
  return out;
}

}  // namespace

bool p256_scalar_is_valid(std::span<const uint8_t, kP256ScalarSize> scalar) {
  // Subtract n byte by byte: a final borrow means scalar < n. Accumulate
  // "any byte non-zero" alongside. No branch depends on the value.
  unsigned borrow = 0;
  unsigned any_set = 0;
  for (size_t i = kP256ScalarSize; i-- > 0;) {
    unsigned difference = static_cast<unsigned>(scalar[i]) - kP256Order[i] - borrow;
    borrow = (difference >> 8) & 1;
    any_set |= scalar[i];
  }
  return (borrow & static_cast<unsigned>(any_set != 0)) == 1;
}

Result<P256Point> p256_decode_point(std::span<const uint8_t> encoded) {
  if (encoded.size() == 1 && encoded[0] == 0x00) return Error::IdentityElement;
  bool uncompressed = encoded.size() == kP256UncompressedPointSize && encoded[0] == 0x04;
  bool compressed = encoded.size() == kP256CompressedPointSize && (encoded[0] == 0x02 || encoded[0] == 0x03);
  if (!uncompressed && !compressed) return Error::InvalidEncoding;

  BigNumbers numbers;
  BIGNUM* p = numbers.get();
  BIGNUM* x = numbers.load(encoded.subspan(1, 32));
  BIGNUM* right_side = numbers.get();
  BIGNUM* y = numbers.get();
  if (x == nullptr || y == nullptr || EC_GROUP_get_curve(curve(), p, nullptr, nullptr, numbers.context()) != 1 ||
      !curve_right_side(x, right_side, numbers, p)) {
    return Error::OutOfMemory;
  }
  if (BN_cmp(x, p) >= 0) return Error::InvalidEncoding;

  P256Point out{};
  out[0] = 0x04;
  std::copy(encoded.begin() + 1, encoded.begin() + 33, out.begin() + 1);
  BIGNUM* y_squared = numbers.get();
  if (y_squared == nullptr) return Error::OutOfMemory;

  if (uncompressed) {
    if (BN_bin2bn(encoded.data() + 33, 32, y) == nullptr || BN_mod_sqr(y_squared, y, p, numbers.context()) != 1) {
      return Error::OutOfMemory;
    }
    if (BN_cmp(y, p) >= 0 || BN_cmp(y_squared, right_side) != 0) return Error::InvalidEncoding;
    std::copy(encoded.begin() + 33, encoded.end(), out.begin() + 33);
    return out;
  }

  // p ≡ 3 (mod 4), so a square root of r, when one exists, is r^((p+1)/4);
  // squaring the candidate tells whether r is a square at all.
  BIGNUM* exponent = numbers.get();
  if (exponent == nullptr || BN_copy(exponent, p) == nullptr || BN_add_word(exponent, 1) != 1 ||
      BN_rshift(exponent, exponent, 2) != 1 || BN_mod_exp(y, right_side, exponent, p, numbers.context()) != 1 ||
      BN_mod_sqr(y_squared, y, p, numbers.context()) != 1) {
    return Error::OutOfMemory;
  }
  if (BN_cmp(y_squared, right_side) != 0) return Error::NotSquare;
  bool want_odd = encoded[0] == 0x03;
  if (BN_is_odd(y) != want_odd) {
    // y = 0 has no odd partner; P-256 has no such point, but say so plainly.
    if (BN_is_zero(y)) return Error::InvalidEncoding;
    if (BN_sub(y, p, y) != 1) return Error::OutOfMemory;
  }
  if (!store(y, std::span<uint8_t, 32>(out.data() + 33, 32))) return Error::OutOfMemory;
  return out;
}

std::array<uint8_t, kP256CompressedPointSize> p256_compress_point(const P256Point& point) {
  std::array<uint8_t, kP256CompressedPointSize> out{};
  out[0] = (point[64] & 1) != 0 ? 0x03 : 0x02;
  std::copy(point.begin() + 1, point.begin() + 33, out.begin() + 1);
  return out;
}

std::span<const uint8_t, 32> p256_point_x(const P256Point& point) {
  return std::span<const uint8_t, 32>(point.data() + 1, 32);
}

Result<P256Scalar> p256_scalar_reduce(std::span<const uint8_t, kP256ScalarSize> value) {
  BigNumbers numbers;
  const BIGNUM* n = EC_GROUP_get0_order(curve());
  BIGNUM* number = numbers.load(value);
  P256Scalar out{};
  if (n == nullptr || number == nullptr || BN_nnmod(number, number, n, numbers.context()) != 1 ||
      !store(number, out)) {
    return Error::OutOfMemory;
  }
  return out;
}

Result<P256Scalar> p256_scalar_add(const P256Scalar& a, const P256Scalar& b) {
  return scalar_operation(BN_mod_add, a, b);
}

Result<P256Scalar> p256_scalar_multiply(const P256Scalar& a, const P256Scalar& b) {
  return scalar_operation(BN_mod_mul, a, b);
}

Result<P256Scalar> p256_scalar_invert(const P256Scalar& a) {
  BigNumbers numbers;
  const BIGNUM* n = EC_GROUP_get0_order(curve());
  const BN_MONT_CTX* montgomery = order_montgomery();
  BIGNUM* value = numbers.load(a);
  BIGNUM* exponent = numbers.get();
  BIGNUM* result = numbers.get();
  if (n == nullptr || montgomery == nullptr || value == nullptr || exponent == nullptr || result == nullptr ||
      BN_nnmod(value, value, n, numbers.context()) != 1) {
    return Error::OutOfMemory;
  }
  if (BN_is_zero(value)) return Error::IdentityElement;
  // n is prime, so a^(n-2) is the inverse (Fermat); the constant-time modular
  // exponentiation keeps a secret nonce from leaking through timing.
  BN_set_flags(value, BN_FLG_CONSTTIME);
  P256Scalar out{};
  if (BN_copy(exponent, n) == nullptr || BN_sub_word(exponent, 2) != 1 ||
      BN_mod_exp_mont_consttime(result, value, exponent, n, numbers.context(),
                                const_cast<BN_MONT_CTX*>(montgomery)) != 1 ||
      !store(result, out)) {
    return Error::OutOfMemory;
  }
  return out;
}

Result<P256Scalar> p256_scalar_invert_public(const P256Scalar& a) {
  BigNumbers numbers;
  const BIGNUM* n = EC_GROUP_get0_order(curve());
  BIGNUM* value = numbers.load(a);
  BIGNUM* result = numbers.get();
  if (n == nullptr || value == nullptr || result == nullptr || BN_nnmod(value, value, n, numbers.context()) != 1) {
    return Error::OutOfMemory;
  }
  if (BN_is_zero(value)) return Error::IdentityElement;
  P256Scalar out{};
  if (BN_mod_inverse(result, value, n, numbers.context()) == nullptr || !store(result, out)) return Error::OutOfMemory;
  return out;
}

Result<P256Point> p256_multiply_base(const P256Scalar& k) {
  const EC_GROUP* group = curve();
  BigNumbers numbers;
  BIGNUM* scalar = numbers.load(k);
  if (group == nullptr || scalar == nullptr) return Error::OutOfMemory;
  BN_set_flags(scalar, BN_FLG_CONSTTIME);
  PointPointer result(EC_POINT_new(group));
  if (result == nullptr || EC_POINT_mul(group, result.get(), scalar, nullptr, nullptr, numbers.context()) != 1) {
    return Error::OutOfMemory;
  }
  return encode(result.get(), numbers);
}

Result<P256Point> p256_multiply(const P256Scalar& k, const P256Point& q) {
  const EC_GROUP* group = curve();
  BigNumbers numbers;
  BIGNUM* scalar = numbers.load(k);
  if (group == nullptr || scalar == nullptr) return Error::OutOfMemory;
  // One point and no base-point scalar: the library takes its constant-time
  // path for a single variable point, which the flag asks for as well.
  BN_set_flags(scalar, BN_FLG_CONSTTIME);
  PointPointer point(EC_POINT_new(group));
  PointPointer result(EC_POINT_new(group));
  if (point == nullptr || result == nullptr) return Error::OutOfMemory;
  if (EC_POINT_oct2point(group, point.get(), q.data(), q.size(), numbers.context()) != 1) {
    return Error::InvalidEncoding;
  }
  if (EC_POINT_mul(group, result.get(), nullptr, point.get(), scalar, numbers.context()) != 1) {
    return Error::OutOfMemory;
  }
  return encode(result.get(), numbers);
}

Result<P256Point> p256_multiply_double(const P256Scalar& u1, const P256Scalar& u2, const P256Point& q) {
  const EC_GROUP* group = curve();
  BigNumbers numbers;
  BIGNUM* first = numbers.load(u1);
  BIGNUM* second = numbers.load(u2);
  if (group == nullptr || first == nullptr || second == nullptr) return Error::OutOfMemory;
  PointPointer point(EC_POINT_new(group));
  PointPointer result(EC_POINT_new(group));
  if (point == nullptr || result == nullptr) return Error::OutOfMemory;
  // Points held here were validated when decoded, so a refusal is a bad point.
  if (EC_POINT_oct2point(group, point.get(), q.data(), q.size(), numbers.context()) != 1) {
    return Error::InvalidEncoding;
  }
  if (EC_POINT_mul(group, result.get(), first, point.get(), second, numbers.context()) != 1) {
    return Error::OutOfMemory;
  }
  return encode(result.get(), numbers);
}

}  // namespace wirl::tls
