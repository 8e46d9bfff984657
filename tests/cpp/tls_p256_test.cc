// Tests of the P-256 layer: SEC 1 point decoding with each of its error
// kinds, scalar range checks at the edges of [1, n-1], modular arithmetic, and
// scalar multiplication checked through group identities (1·G = G,
// (n-1)·G = -G, G + G = 2·G).
#include <gtest/gtest.h>

#include <string>

#include "tls/crypto_p256.h"
#include "tls_test_support.h"

namespace wirl::tls {
namespace {

using testing::array_from_hex;
using testing::from_hex;
using testing::to_hex;

// Checks P-256 arithmetic against fixed hex constants and against identities that hold in a group
// of order n. Inputs are hex strings or one-byte numbers turned into 32-byte big-endian scalars,
// and results are compared as hex or as values. Failures come back as an Error inside a Result, so
// a case reads value() where it expects success and error() where it expects a refusal. The tests
// share constants but no mutable state, so their order does not matter.
constexpr const char* kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr const char* kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The y coordinate of -G, which is p - Gy: the last bytes give 0xff - 0xf5 = 0x0a. Gy is odd and
// this value is even, so the compressed prefixes 03 and 02 tell the two points apart.
constexpr const char* kMinusGy = "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
constexpr const char* kTwoG =
    "047cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc4766997807775510db8ed040293d9ac69f7430dbba7dade63ce98229"
    "9e04b79d227873d1";
// Coordinates run from 0 to p - 1, so p is the smallest value that decoding has to refuse.
constexpr const char* kP = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
constexpr const char* kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// Congruent to -1 modulo n, which lets expected results be worked out by hand.
constexpr const char* kNMinusOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

// 65 bytes or 130 hex digits: the prefix 04, then x and y of 32 bytes each. Cutting at digit 128
// removes exactly the last byte of y.
std::string generator() { return std::string("04") + kGx + kGy; }
std::string minus_generator() { return std::string("04") + kGx + kMinusGy; }

P256Scalar scalar(std::string_view hex) { return array_from_hex<32>(hex); }
// Scalars are big-endian, so the number goes into the last byte; it can be 255 at most.
P256Scalar small_scalar(uint8_t value) {
  P256Scalar out{};
  out[31] = value;
  return out;
}

struct DecodeCase {
  const char* name;
  std::string encoded;
  Error error;          // None: decodes to `point`
  std::string point;
};

TEST(P256DecodePoint, AcceptsValidEncodingsAndNamesEachFailure) {
  // Replacing the final f5 of y by f4 keeps the length, the prefix and the range valid, which
  // leaves the curve equation as the rule that fails.
  const DecodeCase cases[] = {
      {"uncompressed generator", generator(), Error::None, generator()},
      {"compressed, odd y", std::string("03") + kGx, Error::None, generator()},
      {"compressed, even y picks the other root", std::string("02") + kGx, Error::None, minus_generator()},
      {"identity", "00", Error::IdentityElement, ""},
      {"empty", "", Error::InvalidEncoding, ""},
      {"hybrid prefix", std::string("06") + kGx + kGy, Error::InvalidEncoding, ""},
      {"compressed prefix on 65 bytes", std::string("02") + kGx + kGy, Error::InvalidEncoding, ""},
      {"one byte short", generator().substr(0, 128), Error::InvalidEncoding, ""},
      {"y changed: off the curve", generator().substr(0, 128) + "f4", Error::InvalidEncoding, ""},
      {"x equal to p", std::string("04") + kP + kGy, Error::InvalidEncoding, ""},
      {"y equal to p", std::string("04") + kGx + kP, Error::InvalidEncoding, ""},
      // x = 1: 1 - 3 + b is not a square modulo p.
      {"compressed x without a point",
       "020000000000000000000000000000000000000000000000000000000000000001", Error::NotSquare, ""},
      {"compressed x equal to p", std::string("03") + kP, Error::InvalidEncoding, ""},
  };
  for (const DecodeCase& test : cases) {
    SCOPED_TRACE(test.name);
    Result<P256Point> point = p256_decode_point(from_hex(test.encoded));
    // Accepted rows are compared too and must report None. The point is read further down for
    // those rows alone, since a refused encoding has none.
    EXPECT_EQ(point.error(), test.error);
    if (test.error == Error::None) {
      EXPECT_EQ(to_hex(point.value()), test.point);
    }
  }
}

TEST(P256DecodePoint, CompressionRoundTrips) {
  for (uint8_t k : {1, 2, 3, 200}) {
    Result<P256Point> point = p256_multiply_base(small_scalar(k));
    ASSERT_TRUE(point.ok());
    // Compression keeps just the parity of y, so equality with the starting point shows that the
    // prefix was right and that decoding picked the matching square root.
    Result<P256Point> decoded = p256_decode_point(p256_compress_point(point.value()));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), point.value()) << "k = " << int(k);
  }
}

TEST(P256Scalar, ValidRangeIsOneToOrderMinusOne) {
  struct Case {
    const char* name;
    P256Scalar value;
    bool valid;
  };
  // The row ff00...00 shares its first byte with n yet lies below it, so a comparison that stopped
  // at the first byte would misjudge it. The rows around n differ in the last byte alone: 50, 51,
  // 52.
  const Case cases[] = {
      {"zero", P256Scalar{}, false},
      {"one", small_scalar(1), true},
      {"n - 1", scalar(kNMinusOne), true},
      {"n", scalar(kN), false},
      {"n + 1", scalar("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"), false},
      {"high byte of n, rest zero", scalar("ff00000000000000000000000000000000000000000000000000000000000000"), true},
      {"all ones", scalar("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), false},
  };
  for (const Case& test : cases) EXPECT_EQ(p256_scalar_is_valid(test.value), test.valid) << test.name;
  EXPECT_EQ(to_hex(kP256Order), kN);
}

TEST(P256Scalar, ArithmeticIsModuloTheOrder) {
  EXPECT_EQ(p256_scalar_reduce(scalar(kN)).value(), P256Scalar{});
  // The input ends in 0x56 and n in 0x51, so subtracting n once leaves 5.
  EXPECT_EQ(p256_scalar_reduce(scalar("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632556")).value(),
            small_scalar(5));
  // (n - 1) + 3 = n + 2, which wraps to 2.
  EXPECT_EQ(p256_scalar_add(scalar(kNMinusOne), small_scalar(3)).value(), small_scalar(2));
  // (-1)·(-1) = 1, so n - 1 is its own inverse.
  EXPECT_EQ(p256_scalar_multiply(scalar(kNMinusOne), scalar(kNMinusOne)).value(), small_scalar(1));

  // The constant-time inversion (secret nonces) and the public one (a
  // signature's s) agree on every value.
  for (auto invert : {p256_scalar_invert, p256_scalar_invert_public}) {
    for (P256Scalar value : {small_scalar(2), small_scalar(255), scalar(kNMinusOne), scalar(kGx)}) {
      Result<P256Scalar> inverse = invert(value);
      ASSERT_TRUE(inverse.ok());
      EXPECT_EQ(p256_scalar_multiply(value, inverse.value()).value(), small_scalar(1)) << to_hex(value);
    }
    // Zero has no inverse and n is congruent to zero; both must yield an error, not a number.
    EXPECT_EQ(invert(P256Scalar{}).error(), Error::IdentityElement);
    EXPECT_EQ(invert(scalar(kN)).error(), Error::IdentityElement);
  }
}

TEST(P256Multiply, BaseMultiplesFollowTheGroupLaw) {
  EXPECT_EQ(to_hex(p256_multiply_base(small_scalar(1)).value()), generator());
  EXPECT_EQ(to_hex(p256_multiply_base(small_scalar(2)).value()), kTwoG);
  EXPECT_EQ(to_hex(p256_multiply_base(scalar(kNMinusOne)).value()), minus_generator());
  EXPECT_EQ(p256_multiply_base(P256Scalar{}).error(), Error::IdentityElement);
  EXPECT_EQ(p256_multiply_base(scalar(kN)).error(), Error::IdentityElement);
}

TEST(P256Multiply, DoubleBaseMultiplicationAddsBothTerms) {
  P256Point g = p256_decode_point(from_hex(generator())).value();
  // 1·G + 1·G = 2·G
  EXPECT_EQ(to_hex(p256_multiply_double(small_scalar(1), small_scalar(1), g).value()), kTwoG);
  // 3·G + 5·(2·G) = 13·G
  P256Point two_g = p256_decode_point(from_hex(kTwoG)).value();
  // The scalars differ so that their order matters: the first belongs to G and the second to the
  // given point. Swapped, the sum would be 5·G + 3·(2·G) = 11·G.
  EXPECT_EQ(p256_multiply_double(small_scalar(3), small_scalar(5), two_g).value(),
            p256_multiply_base(small_scalar(13)).value());
  // 0·G + 1·G = G: a zero term contributes nothing.
  EXPECT_EQ(to_hex(p256_multiply_double(P256Scalar{}, small_scalar(1), g).value()), generator());
  // 1·G + (n-1)·G is the identity.
  EXPECT_EQ(p256_multiply_double(small_scalar(1), scalar(kNMinusOne), g).error(), Error::IdentityElement);
}

}  // namespace
}  // namespace wirl::tls
