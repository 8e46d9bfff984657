// Tests of server credentials: every check and message of the credentials
// dictionary, the leaf public-key scan over raw keys, synthetic
// SubjectPublicKeyInfo fragments and a real X.509 certificate, and the
// default key generated when a server has no credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/credentials.h"
#include "tls/leaf_public_key.h"
#include "tls_test_support.h"

namespace wirl::tls {
namespace {

using testing::array_from_hex;
using testing::find_case;
using testing::from_hex;
using testing::load_vectors;
using testing::to_hex;
using testing::VectorCase;
using Kind = CredentialErrorKind;
namespace messages = credential_messages;

// The order n of the P-256 group. A private scalar must lie between 1 and n - 1, so this is the
// smallest value that is too large.
constexpr const char* kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// The largest scalar that is accepted. Multiplying the generator G by n - 1 gives -G, so its
// public key can be written down below without using the code under test.
constexpr const char* kNMinusOne = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
// G as an uncompressed point: the prefix 04, then 32 bytes of x and 32 bytes of y, 65 bytes in
// all.
constexpr const char* kGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ec"
    "ecbb6406837bf51f5";
// The negated generator. It has the same x as kGenerator and a different y, so a comparison that
// looked at x alone would take the two keys for one.
constexpr const char* kMinusGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296b01cbd1c01e58065711814b583f061e9d431cca994cea13"
    "13449bf97c840ae0a";
// id-ecPublicKey, prime256v1.
constexpr const char* kKeyAlgorithm = "06072a8648ce3d020106082a8648ce3d030107";

// The list is static so that it is loaded once and the reference handed to the caller stays valid
// after the return.
const VectorCase& leaf_vector() {
  static const std::vector<VectorCase> cases = load_vectors("tls_signature_vectors.txt");
  return find_case(cases, "leaf certificate");
}

// The bytes a test dictionary holds; CredentialsInput only borrows them.
struct Storage {
  // A well-formed seed whose key is not the one in `certificate`. The pair therefore passes
  // check_credentials_fields but fails in build_server_credentials with kLeafKeyMismatch.
  std::vector<uint8_t> seed = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<uint8_t> scalar = from_hex(kNMinusOne);
  std::vector<uint8_t> certificate = from_hex(kMinusGenerator);  // the raw key of scalar n - 1
};

// The first flag says the field is present and the second that it holds bytes; `not_bytes` further
// down sets only the first. The vector has to outlive the returned value.
CredentialValue bytes_value(const std::vector<uint8_t>& bytes) { return {true, true, bytes}; }

// A dictionary with the named fields set to well-formed values and `extra`
// further entries.
CredentialsInput dictionary(const Storage& storage, bool private_key, bool private_key_scalar, bool certificate,
                            bool certificates, size_t extra = 0,
                            std::span<const CredentialValue> certificate_items = {}) {
  // A default input has no fields and is not a dictionary, which the "not a dict" case depends on.
  CredentialsInput input;
  input.is_dict = true;
  if (private_key) input.private_key = bytes_value(storage.seed);
  if (private_key_scalar) input.private_key_scalar = bytes_value(storage.scalar);
  if (certificate) input.certificate = bytes_value(storage.certificate);
  // With the default empty `certificate_items` the field is present but holds no entries. That
  // satisfies the shape check, and only the build rejects it, with kEmptyChain.
  if (certificates) input.certificates = {true, true, certificate_items};
  // Each flag counts as 0 or 1. A seed, a certificate and one extra entry give 3. The extra entry
  // is never named, so the count is the one trace an unknown field leaves in the input.
  input.entry_count = size_t{private_key} + private_key_scalar + certificate + certificates + extra;
  return input;
}

// One input to the shape check with the status it must give. `message` is null where the check
// must succeed.
struct FieldCase {
  const char* name;
  CredentialsInput input;
  Kind kind;
  const char* message;
};

// Several rows hold two faults at once, which fixes the order of the checks. A seed plus one
// unknown field has an entry count of 2, the same as a good dictionary, and must be reported as a
// missing certificate, not as an unknown field.
TEST(CredentialFields, EachShapeFaultHasItsExceptionAndMessage) {
  Storage storage;
  CredentialsInput not_a_dict;
  const FieldCase cases[] = {
      {"not a dict", not_a_dict, Kind::TypeError, messages::kNotADictionary},
      {"both private keys", dictionary(storage, true, true, true, false), Kind::ValueError, messages::kBothPrivateKeys},
      {"no private key", dictionary(storage, false, false, true, false), Kind::TypeError, messages::kNoPrivateKey},
      {"both certificate fields", dictionary(storage, true, false, true, true), Kind::ValueError,
       messages::kBothCertificateFields},
      {"no certificate", dictionary(storage, true, false, false, false), Kind::ValueError, messages::kNoCertificate},
      {"a third field", dictionary(storage, true, false, true, false, 1), Kind::ValueError, messages::kUnknownField},
      {"an unknown field instead of a known one", dictionary(storage, true, false, false, false, 1),
       Kind::ValueError, messages::kNoCertificate},
      {"private keys are checked before certificates", dictionary(storage, true, true, false, false),
       Kind::ValueError, messages::kBothPrivateKeys},
      {"seed and certificate", dictionary(storage, true, false, true, false), Kind::None, nullptr},
      {"scalar and certificates", dictionary(storage, false, true, false, true), Kind::None, nullptr},
  };
  for (const FieldCase& test : cases) {
    SCOPED_TRACE(test.name);
    CredentialStatus status = check_credentials_fields(test.input);
    EXPECT_EQ(status.kind, test.kind);
    // EXPECT_STREQ accepts null and treats it as equal only to null, so a success that carried a
    // message would fail here too.
    EXPECT_STREQ(status.message, test.message);
  }
}

// Each row starts from an input with a valid shape and damages one value, so the expected message
// can come from that change alone. The rows with two faults pin down which check runs first.
TEST(ServerCredentials, EachValueFaultHasItsExceptionAndMessage) {
  Storage storage;
  // The two length faults lie on either side of the required 32 bytes: a seed one byte short here
  // and a scalar one byte long below.
  const std::vector<uint8_t> short_seed(31, 1);
  const std::vector<uint8_t> long_scalar(33, 1);
  // The right length but out of range, so it must get past the length check and fail as
  // kBadScalar, just as n itself does.
  const std::vector<uint8_t> zero_scalar(32, 0);
  const std::vector<uint8_t> order = from_hex(kN);
  const std::vector<uint8_t> empty;
  // Neither 65 bytes long nor containing the key algorithm identifiers, so no public key can be
  // found in it.
  const std::vector<uint8_t> no_key(100, 0x5a);
  // A valid key that does not belong to scalar n - 1. Extraction succeeds and the failure comes
  // from comparing it with the signing key.
  const std::vector<uint8_t> other_key = from_hex(kGenerator);
  const CredentialValue not_bytes{true, false, {}};

  struct Case {
    const char* name;
    CredentialsInput input;
    Kind kind;
    const char* message;
  };
  // Takes the input by value, so `change` works on a copy and the shared base inputs stay intact
  // for the other rows.
  auto with = [&](CredentialsInput input, auto change) {
    change(input);
    return input;
  };
  // Valid in shape only, because the seed's key differs from the certificate's. It serves rows
  // that must fail before the two keys are compared, and one row that expects that mismatch.
  const CredentialsInput seed_input = dictionary(storage, true, false, true, false);
  // A fully valid input, as the last row confirms. Rows derived from it fail only because of their
  // own change.
  const CredentialsInput scalar_input = dictionary(storage, false, true, true, false);
  const CredentialValue empty_item = bytes_value(empty);
  const CredentialValue good_item = bytes_value(storage.certificate);
  // The leaf is good and the fault sits in the second entry, which shows that the entries after
  // the leaf are checked as well. The vector must stay alive, since the inputs hold a span over
  // it.
  const std::vector<CredentialValue> with_empty_item = {good_item, empty_item};
  const std::vector<CredentialValue> with_non_bytes_item = {good_item, not_bytes};

  const Case cases[] = {
      {"seed of 31 bytes", with(seed_input, [&](auto& i) { i.private_key = bytes_value(short_seed); }),
       Kind::ValueError, messages::kBadSeedLength},
      {"seed not bytes", with(seed_input, [&](auto& i) { i.private_key = not_bytes; }), Kind::ValueError,
       messages::kBadSeedLength},
      {"scalar of 33 bytes", with(scalar_input, [&](auto& i) { i.private_key_scalar = bytes_value(long_scalar); }),
       Kind::ValueError, messages::kBadScalarLength},
      {"scalar not bytes", with(scalar_input, [&](auto& i) { i.private_key_scalar = not_bytes; }), Kind::ValueError,
       messages::kBadScalarLength},
      {"scalar zero", with(scalar_input, [&](auto& i) { i.private_key_scalar = bytes_value(zero_scalar); }),
       Kind::ValueError, messages::kBadScalar},
      {"scalar equal to n", with(scalar_input, [&](auto& i) { i.private_key_scalar = bytes_value(order); }),
       Kind::ValueError, messages::kBadScalar},
      {"empty certificate", with(scalar_input, [&](auto& i) { i.certificate = bytes_value(empty); }),
       Kind::ValueError, messages::kEmptyCertificate},
      {"certificate not bytes", with(scalar_input, [&](auto& i) { i.certificate = not_bytes; }), Kind::ValueError,
       messages::kEmptyCertificate},
      {"certificates not a sequence",
       with(dictionary(storage, false, true, false, true), [&](auto& i) { i.certificates.is_sequence = false; }),
       Kind::TypeError, messages::kCertificatesNotSequence},
      {"empty chain", dictionary(storage, false, true, false, true), Kind::ValueError, messages::kEmptyChain},
      {"empty entry after the leaf", dictionary(storage, false, true, false, true, 0, with_empty_item),
       Kind::ValueError, messages::kEmptyCertificate},
      {"non-bytes entry after the leaf", dictionary(storage, false, true, false, true, 0, with_non_bytes_item),
       Kind::ValueError, messages::kEmptyCertificate},
      {"leaf without a key", with(scalar_input, [&](auto& i) { i.certificate = bytes_value(no_key); }),
       Kind::ValueError, messages::kNoLeafKey},
      {"leaf with another key", with(scalar_input, [&](auto& i) { i.certificate = bytes_value(other_key); }),
       Kind::ValueError, messages::kLeafKeyMismatch},
      {"seed whose key is not the leaf's", seed_input, Kind::ValueError, messages::kLeafKeyMismatch},
      {"key checked before chain",
       with(seed_input, [&](auto& i) {
         // Both values are bad. Checking the certificate first would give kEmptyCertificate
         // instead of the expected kBadSeedLength.
         i.private_key = bytes_value(short_seed);
         i.certificate = bytes_value(empty);
       }),
       Kind::ValueError, messages::kBadSeedLength},
      {"shape checked first", with(scalar_input, [&](auto& i) { i.entry_count = 3; }), Kind::ValueError,
       messages::kUnknownField},
      {"scalar n - 1 with its raw key", scalar_input, Kind::None, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new object for each row, so the chain size below reflects this call alone.
    ServerCredentials credentials;
    CredentialStatus status = build_server_credentials(test.input, credentials);
    EXPECT_EQ(status.kind, test.kind);
    EXPECT_STREQ(status.message, test.message);
    // A failed build must leave the chain empty even when the fault is found late, for instance in
    // the second entry after a good leaf or in the final key comparison.
    EXPECT_EQ(credentials.chain.size(), status.ok() ? 1u : 0u);
  }
}

TEST(ServerCredentials, SeedWithItsX509CertificateKeepsTheChainInOrder) {
  const VectorCase& leaf = leaf_vector();
  // Only the leaf must contain a key; later entries just have to be non-empty bytes. The different
  // lengths, 5 and 2 bytes, make swapped or wrongly divided entries visible.
  const std::vector<uint8_t> intermediate = from_hex("30030201ff");
  const std::vector<uint8_t> root = from_hex("0102");
  const std::vector<CredentialValue> items = {bytes_value(leaf["certificate"]), bytes_value(intermediate),
                                              bytes_value(root)};
  CredentialsInput input;
  input.is_dict = true;
  // Set by hand because dictionary() is not used here: one entry for the private key and one for
  // `certificates`, however many items the latter holds.
  input.entry_count = 2;
  input.private_key = bytes_value(leaf["seed"]);
  input.certificates = {true, true, items};

  ServerCredentials credentials;
  CredentialStatus status = build_server_credentials(input, credentials);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(to_hex(credentials.leaf_public_key), to_hex(leaf["public_key"]));
  // The signing key comes from the seed and the leaf key from the certificate, so equality shows
  // that the two independent routes meet.
  EXPECT_EQ(credentials.signing_key.public_key, credentials.leaf_public_key);
  ASSERT_EQ(credentials.chain.size(), 3u);
  EXPECT_EQ(to_hex(credentials.chain.entry(0)), to_hex(leaf["certificate"]));
  EXPECT_EQ(to_hex(credentials.chain.entry(1)), to_hex(intermediate));
  EXPECT_EQ(to_hex(credentials.chain.entry(2)), to_hex(root));

  // The copy must carry both the private scalar and the whole chain. Reading its last entry would
  // reveal a copy that stopped at the leaf.
  ServerCredentials copy;
  ASSERT_TRUE(copy.copy_from(credentials));
  EXPECT_EQ(copy.signing_key.private_scalar, credentials.signing_key.private_scalar);
  ASSERT_EQ(copy.chain.size(), 3u);
  EXPECT_EQ(to_hex(copy.chain.entry(2)), to_hex(root));
}

// A SubjectPublicKeyInfo-like fragment: algorithm identifiers, then the
// given BIT STRING header (tag and length), then `content`.
std::string key_info(const std::string& bit_string_header, const std::string& content) {
  // All parts are hex text, so two characters stand for one byte and the header's length must be
  // counted in bytes, not characters.
  return std::string(kKeyAlgorithm) + bit_string_header + content;
}

// The rows cover the two ways to a key: input of exactly 65 bytes is taken as a raw key, and other
// input is scanned for the algorithm identifiers followed by a fitting BIT STRING.
TEST(LeafPublicKey, FindsTheKeyOnlyWhereEveryRuleHolds) {
  const std::string point = kGenerator;
  const std::string other_point = kMinusGenerator;
  // Tag 03 and length 0x42, which is 66: one byte 00 for the count of unused bits plus the 65-byte
  // point. The malformed rows each break one part of this.
  const std::string good = key_info("0342", "00" + point);
  struct Case {
    const char* name;
    std::string certificate;
    // UnsupportedCertificate means that no place satisfied the layout rules. InvalidEncoding means
    // that 65 key bytes were located but are not a valid point.
    Error error;
    std::string key;
  };
  // The identifiers take 19 bytes, so the 18-byte row cannot contain them. Keeping 128 hex digits
  // of the point keeps 64 bytes; adding 00 then replaces its last byte f5 and moves it off the
  // curve, while adding nothing leaves 65 content bytes where 66 are declared. A malformed
  // occurrence does not end the scan, but the first well-formed one decides the result, even if a
  // different key follows.
  const Case cases[] = {
      {"raw 65-byte key", point, Error::None, point},
      {"raw 65 bytes with another prefix", "05" + point.substr(2), Error::InvalidEncoding, ""},
      {"raw 65 bytes off the curve", point.substr(0, 128) + "00", Error::InvalidEncoding, ""},
      {"18 bytes", std::string(kKeyAlgorithm).substr(0, 36), Error::UnsupportedCertificate, ""},
      {"no algorithm identifiers", std::string(200, 'a'), Error::UnsupportedCertificate, ""},
      {"short-form length", good, Error::None, point},
      {"after other bytes", "3082012a" + good + "a0a1", Error::None, point},
      {"long form, one length byte", key_info("038142", "00" + point), Error::None, point},
      {"long form, eight length bytes", key_info("03880000000000000042", "00" + point), Error::None, point},
      {"long form, nine length bytes", key_info("0389000000000000000042", "00" + point),
       Error::UnsupportedCertificate, ""},
      {"indefinite length", key_info("0380", "00" + point), Error::UnsupportedCertificate, ""},
      {"length 67", key_info("0343", "00" + point + "00"), Error::UnsupportedCertificate, ""},
      {"not a BIT STRING", key_info("0442", "00" + point), Error::UnsupportedCertificate, ""},
      {"unused bits", key_info("0342", "01" + point), Error::UnsupportedCertificate, ""},
      {"compressed point", key_info("0342", "0002" + point.substr(2)), Error::UnsupportedCertificate, ""},
      {"content cut short", key_info("0342", "00" + point.substr(0, 128)), Error::UnsupportedCertificate, ""},
      {"first occurrence malformed, second good", key_info("0343", "00" + other_point) + good, Error::None, point},
      {"first occurrence good wins", key_info("0342", "00" + other_point) + good, Error::None, other_point},
      {"found but off the curve", key_info("0342", "00" + point.substr(0, 128) + "00"), Error::InvalidEncoding, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Result<P256Point> key = extract_leaf_public_key(from_hex(test.certificate));
    EXPECT_EQ(key.error(), test.error);
    // value() is read only in rows that expect a key; `key` stays empty in the others.
    if (test.error == Error::None) {
      EXPECT_EQ(to_hex(key.value()), test.key);
    }
  }
}

// Here the key information lies inside a complete certificate, so the scan has to pass over real
// surrounding fields to reach it.
TEST(LeafPublicKey, FindsTheKeyOfARealCertificate) {
  const VectorCase& leaf = leaf_vector();
  Result<P256Point> key = extract_leaf_public_key(leaf["certificate"]);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(to_hex(key.value()), to_hex(leaf["public_key"]));
}

TEST(DefaultCredentials, OneSeedGivesAKeyAndItsRawPublicKeyAsTheChain) {
  // A fixed seed makes the generated key repeatable, so it can be compared with one derived
  // separately below.
  const auto seed = array_from_hex<32>("5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e");
  int draws = 0;
  ServerCredentials credentials;
  CredentialStatus status = generate_server_credentials(
      [&](std::span<uint8_t, 32> out) {
        // Counts the calls, because one draw must be enough: a second would mean that some random
        // bytes were thrown away or used elsewhere.
        ++draws;
        std::copy(seed.begin(), seed.end(), out.begin());
        return SeedDraw::Drawn;
      },
      credentials);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(draws, 1);
  // Derived straight from the same seed, which ties the generated credentials to the bytes the
  // source delivered.
  const SigningKey expected = signing_key_from_seed(seed).value();
  EXPECT_EQ(credentials.signing_key.private_scalar, expected.private_scalar);
  EXPECT_EQ(credentials.leaf_public_key, expected.public_key);
  // No certificate is built for the default key. The chain's single entry is the raw 65-byte
  // public key, a form that extract_leaf_public_key accepts directly.
  ASSERT_EQ(credentials.chain.size(), 1u);
  EXPECT_EQ(to_hex(credentials.chain.entry(0)), to_hex(expected.public_key));
  // What a client extracts from that chain is the signing key.
  EXPECT_EQ(extract_leaf_public_key(credentials.chain.entry(0)).value(), expected.public_key);
}

TEST(DefaultCredentials, RandomSourceFailuresAreReported) {
  struct Case {
    const char* name;
    SeedDraw draw;
    Kind kind;
    const char* message;
  };
  // The two failures differ in what they carry: a wrong length has its own message, while a failed
  // source gives only the kind and a null message.
  const Case cases[] = {
      {"wrong length", SeedDraw::WrongLength, Kind::RuntimeError, messages::kUnexpectedRandomLength},
      {"source raised", SeedDraw::Failed, Kind::RandomSourceFailed, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ServerCredentials credentials;
    CredentialStatus status =
        generate_server_credentials([&](std::span<uint8_t, 32>) { return test.draw; }, credentials);
    EXPECT_EQ(status.kind, test.kind);
    EXPECT_STREQ(status.message, test.message);
    // Neither failure may leave a chain behind that looks like usable credentials.
    EXPECT_TRUE(credentials.chain.empty());
  }
}

}  // namespace
}  // namespace wirl::tls
