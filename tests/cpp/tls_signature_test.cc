// Tests of signing keys, the deterministic scalar generator, ECDSA P-256
// CertificateVerify signatures and their DER form. Expected values come from
// an independent implementation whose signatures are checked by a black-box
// library (tests/python/test_tls_reference_vectors.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/certificate_verify.h"
#include "tls/deterministic_scalar.h"
#include "tls/ecdsa_der.h"
#include "tls/signing_key.h"
#include "tls_test_support.h"

namespace wirl::tls {
namespace {

using testing::array_from_hex;
using testing::cases_named;
using testing::from_hex;
using testing::load_vectors;
using testing::to_hex;
using testing::VectorCase;

// Checks the signing side of TLS 1.3-style CertificateVerify from the bottom up: scalar
// generation, key derivation, signing and verification, then the DER codec on its own. Reference
// cases come from one vector file through vectors(), selected by name prefix, while boundary and
// malformed inputs are written inline as hex tables. The parameterised fixture feeds a seed,
// transcript hash, public key and signature from one vector into several tests. Rejection tests
// distinguish InvalidEncoding, for bytes that do not parse, from SignatureVerificationFailed, for
// well-formed signatures that do not match.
constexpr const char* kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr const char* kNMinusOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

const std::vector<VectorCase>& vectors() {
  // The function-local static loads the file on first use, so the test bodies and the
  // parameterised suite's registration share one parsed copy whichever asks first.
  static const std::vector<VectorCase> cases = load_vectors("tls_signature_vectors.txt");
  return cases;
}

TEST(DeterministicScalar, MatchesTheReferenceGenerator) {
  for (const VectorCase& v : cases_named(vectors(), "scalar ")) {
    SCOPED_TRACE(v.name);
    std::array<uint8_t, 32> z{};
    if (v.has("z")) z = v.array<32>("z");
    // A vector without a z field passes null instead of a zero array, so the optional argument is
    // exercised in both forms.
    Result<P256Scalar> scalar = deterministic_scalar(v.array<32>("h"), v.array<32>("x"), v.has("z") ? &z : nullptr);
    ASSERT_TRUE(scalar.ok());
    EXPECT_EQ(to_hex(scalar.value()), to_hex(v["scalar"]));
  }
}

// The same bytes serve as both h and x, leaving z as the only input that varies. Null and 32 zero
// bytes must agree, and changing just the last byte of z to 1 must change the scalar, which shows
// that z really enters the computation.
TEST(DeterministicScalar, AnAbsentZIsThirtyTwoZeroBytes) {
  const auto h = array_from_hex<32>("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const std::array<uint8_t, 32> zero{};
  EXPECT_EQ(deterministic_scalar(h, h, nullptr).value(), deterministic_scalar(h, h, &zero).value());
  std::array<uint8_t, 32> one = zero;
  one[31] = 1;
  EXPECT_NE(deterministic_scalar(h, h, nullptr).value(), deterministic_scalar(h, h, &one).value());
}

TEST(SigningKey, SeedsGiveTheReferenceKeysEveryTime) {
  for (const VectorCase& v : cases_named(vectors(), "seed ")) {
    SCOPED_TRACE(v.name);
    Result<SigningKey> key = signing_key_from_seed(v.array<32>("seed"));
    Result<SigningKey> again = signing_key_from_seed(v.array<32>("seed"));
    // Both results are checked before value() is read, and the ASSERT leaves the test at the first
    // seed that fails.
    ASSERT_TRUE(key.ok() && again.ok());
    EXPECT_EQ(to_hex(key.value().private_scalar), to_hex(v["private_scalar"]));
    EXPECT_EQ(to_hex(key.value().public_key), to_hex(v["public_key"]));
    EXPECT_EQ(again.value().public_key, key.value().public_key);
  }
}

// Probes both ends of the accepted range from each side: 0 fails and 1 passes, n - 1 (ending in
// 50) passes and n (ending in 51) fails. Accepted cases expect Error::None from error().
TEST(SigningKey, ScalarMustLieInOneToOrderMinusOne) {
  struct Case {
    const char* name;
    const char* scalar;
    Error error;
  };
  const Case cases[] = {
      {"zero", "0000000000000000000000000000000000000000000000000000000000000000", Error::InvalidEncoding},
      {"one", "0000000000000000000000000000000000000000000000000000000000000001", Error::None},
      {"n - 1", kNMinusOne, Error::None},
      {"n", kN, Error::InvalidEncoding},
      {"all ones", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", Error::InvalidEncoding},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Result<SigningKey> key = signing_key_from_scalar(array_from_hex<32>(test.scalar));
    EXPECT_EQ(key.error(), test.error);
  }
  // (n-1)·G = -G: the scalar is used as given, not reduced or re-derived.
  EXPECT_EQ(to_hex(signing_key_from_scalar(array_from_hex<32>(kNMinusOne)).value().public_key),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
}

// Each accessor reads the current vector. The public key comes from the file instead of being
// derived from the seed, so the verification tests do not depend on key derivation being right.
// signature() returns a reference into the parameter, which outlives the test body.
class CertificateVerifyVectors : public ::testing::TestWithParam<VectorCase> {
 protected:
  SigningKey key() const { return signing_key_from_seed(GetParam().array<32>("seed")).value(); }
  Digest transcript_hash() const { return GetParam().array<32>("transcript_hash"); }
  P256Point public_key() const { return GetParam().array<65>("public_key"); }
  const std::vector<uint8_t>& signature() const { return GetParam()["signature"]; }
};

TEST_P(CertificateVerifyVectors, SigningIsDeterministicAndMatchesTheReference) {
  Result<EcdsaDerSignature> first = sign_certificate_verify(key(), transcript_hash());
  Result<EcdsaDerSignature> second = sign_certificate_verify(key(), transcript_hash());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(to_hex(first.value().view()), to_hex(signature()));
  // A signer drawing a fresh random nonce would still produce valid signatures, but two runs would
  // differ here.
  EXPECT_EQ(to_hex(second.value().view()), to_hex(first.value().view()));
  EXPECT_LE(first.value().size, kMaxEcdsaDerSize);
}

TEST_P(CertificateVerifyVectors, TheReferenceSignatureVerifies) {
  EXPECT_EQ(verify_certificate_verify(public_key(), transcript_hash(), signature()), Error::None);
}

TEST_P(CertificateVerifyVectors, AnyFlippedSignatureBitFails) {
  for (size_t byte = 0; byte < signature().size(); ++byte) {
    // Flips the lowest and the highest bit of every byte, one flip per attempt.
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      // A fresh copy per flip keeps changes from accumulating.
      std::vector<uint8_t> altered = signature();
      altered[byte] ^= bit;
      Error error = verify_certificate_verify(public_key(), transcript_hash(), altered);
      // Which error appears depends on where the flip lands: in a tag or length byte it breaks the
      // DER framing, while inside an integer it usually leaves a parseable signature with a
      // different r or s.
      EXPECT_TRUE(error == Error::InvalidEncoding || error == Error::SignatureVerificationFailed)
          << "byte " << byte << " bit " << int(bit) << ": error " << int(error);
    }
  }
}

TEST_P(CertificateVerifyVectors, OtherTranscriptOrKeyFails) {
  Digest other_hash = transcript_hash();
  other_hash[31] ^= 0x01;
  // The signature is still valid DER, so only the verification error is accepted here, unlike in
  // the bit-flip test.
  EXPECT_EQ(verify_certificate_verify(public_key(), other_hash, signature()), Error::SignatureVerificationFailed);

  P256Point other_key = signing_key_from_seed(array_from_hex<32>(
                                                  "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"))
                            .value()
                            .public_key;
  EXPECT_EQ(verify_certificate_verify(other_key, transcript_hash(), signature()), Error::SignatureVerificationFailed);

  // (r, s) swapped is well-formed DER but not a signature.
  Result<EcdsaSignatureValues> values = decode_ecdsa_signature(signature());
  ASSERT_TRUE(values.ok());
  // The arguments are passed as s, r on purpose. Re-encoding also recomputes the padding, so the
  // swapped signature stays well formed even when just one of the values has its top bit set.
  EcdsaDerSignature swapped = encode_ecdsa_signature(values.value().s, values.value().r);
  EXPECT_EQ(verify_certificate_verify(public_key(), transcript_hash(), swapped.view()),
            Error::SignatureVerificationFailed);
}

INSTANTIATE_TEST_SUITE_P(Reference, CertificateVerifyVectors,
                         ::testing::ValuesIn(cases_named(vectors(), "certificate_verify ")),
                         [](const ::testing::TestParamInfo<VectorCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // shared prefix is cut off and spaces are replaced: "certificate_verify
                           // a b" becomes "a_b". Names must stay unique after this.
                           std::string name = info.param.name.substr(std::string("certificate_verify ").size());
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

// 32-byte values: one with the top bit set (needs a 0x00 pad), one without.
constexpr const char* kHighR = "8000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kLowS = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// DER integers are signed and minimal: leading zeros are dropped, and one 0x00 is added when the
// top bit would read as a minus sign. So 1 becomes 02 01 01 and 0x80 becomes 02 02 00 80, seven
// bytes of content. The second case has 35 + 34 = 69 bytes, hence the length 0x45.
TEST(EcdsaDer, EncodesMinimalIntegersWithSignPadding) {
  struct Case {
    const char* name;
    const char* r;
    const char* s;
    const char* der;
  };
  const Case cases[] = {
      {"small values", "0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000000000000000080", "3007020101020200" "80"},
      {"top bit set and clear", kHighR, kLowS,
       "304502210080000000000000000000000000000000000000000000000000000000000000010220"
       "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EcdsaDerSignature der = encode_ecdsa_signature(array_from_hex<32>(test.r), array_from_hex<32>(test.s));
    EXPECT_EQ(to_hex(der.view()), test.der);
    Result<EcdsaSignatureValues> decoded = decode_ecdsa_signature(der.view());
    ASSERT_TRUE(decoded.ok());
    // Decoding restores the full 32-byte width, so the one-byte integer 01 must come back with 31
    // leading zero bytes.
    EXPECT_EQ(to_hex(decoded.value().r), test.r);
    EXPECT_EQ(to_hex(decoded.value().s), test.s);
  }
  // Both values padded: the longest encoding.
  EXPECT_EQ(encode_ecdsa_signature(array_from_hex<32>(kHighR), array_from_hex<32>(kHighR)).size, kMaxEcdsaDerSize);
}

// A SEQUENCE around `body` (hex) with the correct one-byte length.
std::vector<uint8_t> der_sequence(const std::string& body) {
  std::vector<uint8_t> content = from_hex(body);
  // The size must stay below 128 for the short length form. The longest body used here, r33
  // followed by s32, has 69 bytes.
  std::vector<uint8_t> der = {0x30, static_cast<uint8_t>(content.size())};
  der.insert(der.end(), content.begin(), content.end());
  return der;
}

TEST(EcdsaDer, RejectsMalformedSequenceFraming) {
  struct Case {
    const char* name;
    const char* der;
  };
  const Case cases[] = {
      {"empty", ""},
      {"sequence tag only", "30"},
      {"not a sequence", "3106020101020101"},
      {"length byte too large", "3007020101020101"},
      {"length byte too small", "3005020101020101"},
      {"long-form length", "308106020101020101"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(decode_ecdsa_signature(from_hex(test.der)).error(), Error::InvalidEncoding);
  }
  // The same six content bytes with the right tag and length are accepted, so the rejections above
  // come from the framing alone.
  EXPECT_TRUE(decode_ecdsa_signature(from_hex("3006020101020101")).ok());
}

TEST(EcdsaDer, RejectsMalformedIntegers) {
  // A 0x21 (33) byte integer: the 0x00 pad, then 0x80 and 31 zero bytes. The pad is required
  // because 0x80 has its top bit set.
  const std::string r33 = "022100" "80" + std::string(62, '0');
  // A 0x20 (32) byte integer starting with 0x7f, the largest first byte that needs no pad.
  const std::string s32 = "0220" "7f" + std::string(62, 'f');
  struct Case {
    const char* name;
    std::string body;  // inside a correctly framed SEQUENCE
  };
  const Case cases[] = {
      {"first element not an integer", "030101020101"},
      {"zero-length integer", "0200020101"},
      {"integer of 34 bytes", "0222" + std::string(68, '1') + "020101"},
      {"integer runs past the sequence", "020501020101"},
      {"s missing", "020101"},
      {"trailing byte after s", "02010102010100"},
      {"33-byte r whose second byte is below 0x80", "022100" "7f" + std::string(62, '0') + s32},
      {"33-byte r not starting with zero", "022101" "80" + std::string(62, '0') + s32},
      {"32-byte s with its top bit set", r33 + "0220" "80" + std::string(62, '0')},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(decode_ecdsa_signature(der_sequence(test.body)).error(), Error::InvalidEncoding);
  }
  // The well-formed neighbours are accepted, including unpadded short values.
  EXPECT_TRUE(decode_ecdsa_signature(der_sequence(r33 + s32)).ok());
  // 0x1f is 31 bytes, one short of full width.
  EXPECT_TRUE(decode_ecdsa_signature(der_sequence("021f" + std::string(62, '7') + "020101")).ok());
}

TEST(EcdsaDer, OutOfRangeValuesFailVerificationNotDecoding) {
  // Copies the case, because cases_named returns a temporary vector that is gone after this
  // statement; a reference to front() would dangle.
  const VectorCase v = cases_named(vectors(), "certificate_verify ").front();
  const P256Point key = v.array<65>("public_key");
  const Digest hash = v.array<32>("transcript_hash");
  const P256Scalar one = array_from_hex<32>("0000000000000000000000000000000000000000000000000000000000000001");
  struct Case {
    const char* name;
    P256Scalar r;
    P256Scalar s;
  };
  const Case cases[] = {
      {"r = 0", P256Scalar{}, one},
      {"s = 0", one, P256Scalar{}},
      {"r = n", array_from_hex<32>(kN), one},
      {"s = n", one, array_from_hex<32>(kN)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EcdsaDerSignature der = encode_ecdsa_signature(test.r, test.s);
    // Proves that the decoder accepts 0 and n, so the error below comes from verification and not
    // from parsing.
    ASSERT_TRUE(decode_ecdsa_signature(der.view()).ok());
    EXPECT_EQ(verify_certificate_verify(key, hash, der.view()), Error::SignatureVerificationFailed);
  }
}

}  // namespace
}  // namespace wirl::tls
