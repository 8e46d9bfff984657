// Tests of the server's libcrypto signing keys and of the TlsCredentials
// forms that carry them: loading each key type from each encoding (and
// refusing the others), signing with every scheme of each key, matching a
// key against certificates, the server's choice of scheme against a
// client's list, and every check and message of the PEM/DER forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tls/certificate_verify.h"
#include "tls/credentials.h"
#include "tls/crypto_pem.h"
#include "tls/crypto_sign.h"
#include "tls/ecdsa_der.h"
#include "tls/server_signature.h"
#include "tls_handshake_test_support.h"
#include "tls_signing_keys_support.h"

namespace wirl::tls {
namespace {

using namespace testing;
using test::bytes_of;
using Scheme = SignatureScheme;
namespace messages = credential_messages;

// The vector data stores a key's type as a byte holding the numeric value of its SigningKeyType,
// so renumbering the enum means regenerating the vectors. `at(0)` throws on an empty field instead
// of reading past its end.
SigningKeyType type_of(const VectorCase& key) { return static_cast<SigningKeyType>(key["type"].at(0)); }

// Each row loads into a fresh key and then compares four views of the result: the returned status,
// the type, the loaded flag and the scheme list. A refused load has to leave the key with type
// None and no schemes, so that a caller who ignores the status still cannot sign with it.
TEST(CryptoSigningKey, LoadsEachTypeFromEachEncodingAndRefusesTheRest) {
  // Well-formed DER, a SEQUENCE holding the INTEGER 1. The lengths are right, so a refusal has to
  // come from the structure not being a key, not from a truncated parse.
  const std::vector<uint8_t> garbage = from_hex("3003020101");
  const std::string certificate_only(reinterpret_cast<const char*>(signing_key("p256")["chain_pem"].data()),
                                     signing_key("p256")["chain_pem"].size());
  const std::vector<uint8_t> no_key(certificate_only.begin(), certificate_only.end());
  // A certificate file with the key after it: the key is found past the
  // other blocks.
  std::vector<uint8_t> certificate_then_key = no_key;
  const std::vector<uint8_t>& p256_pem = signing_key("p256")["key_pem"];
  certificate_then_key.insert(certificate_then_key.end(), p256_pem.begin(), p256_pem.end());
  // PEM allows free text outside the BEGIN and END lines, and tools that export keys write
  // attributes there, so the loader has to skip ahead to the first marker.
  std::vector<uint8_t> text_then_key = bytes_of("Bag Attributes\n    localKeyID: 01\n");
  text_then_key.insert(text_then_key.end(), p256_pem.begin(), p256_pem.end());
  // The first part of this buffer is a complete key. Refusing it requires the DER path to check
  // that the parse used up the whole input, not just that it succeeded.
  std::vector<uint8_t> der_with_trailer = signing_key("p256")["key_der"];
  der_with_trailer.push_back(0);

  struct Case {
    std::string name;
    std::vector<uint8_t> encoded;
    KeyLoadStatus status;
    SigningKeyType type;
  };
  std::vector<Case> cases;
  for (const std::string& name : usable_key_names()) {
    const VectorCase& key = signing_key(name);
    cases.push_back({name + " PKCS #8 PEM", key["key_pem"], KeyLoadStatus::Loaded, type_of(key)});
    cases.push_back({name + " PKCS #8 DER", key["key_der"], KeyLoadStatus::Loaded, type_of(key)});
    // The traditional encoding is present for some key types and absent for others, so a key adds
    // either two or three rows.
    if (key.has("key_traditional_pem"))
      cases.push_back({name + " traditional PEM", key["key_traditional_pem"], KeyLoadStatus::Loaded, type_of(key)});
  }
  const SigningKeyType none = SigningKeyType::None;
  // The type itself is supported and just the size is refused, which is why this has its own
  // status. The credentials test below relies on it to report a different message from that of an
  // unsupported key.
  cases.push_back({"RSA 1024", signing_key("rsa1024")["key_pem"], KeyLoadStatus::RsaTooSmall, none});
  // This and the next two are intact keys, so the expected answer is UnsupportedType and not
  // NotAKey. P-521 is refused although SignatureScheme has a value for it, and X25519 is a key
  // agreement key that cannot sign at all.
  cases.push_back({"P-521", signing_key("p521")["key_pem"], KeyLoadStatus::UnsupportedType, none});
  cases.push_back({"secp256k1", signing_key("secp256k1")["key_pem"], KeyLoadStatus::UnsupportedType, none});
  cases.push_back({"X25519", signing_key("x25519")["key_pem"], KeyLoadStatus::UnsupportedType, none});
  // `load` takes no passphrase, so an encrypted key cannot be opened and is reported like input
  // that holds no key.
  cases.push_back({"encrypted PEM", signing_key("p256 encrypted")["key_pem"], KeyLoadStatus::NotAKey, none});
  cases.push_back({"a certificate, no key", no_key, KeyLoadStatus::NotAKey, none});
  cases.push_back({"certificate then key", certificate_then_key, KeyLoadStatus::Loaded, SigningKeyType::EcdsaP256});
  cases.push_back({"text before the key", text_then_key, KeyLoadStatus::Loaded, SigningKeyType::EcdsaP256});
  cases.push_back({"DER with a trailing byte", der_with_trailer, KeyLoadStatus::NotAKey, none});
  cases.push_back({"garbage", garbage, KeyLoadStatus::NotAKey, none});
  cases.push_back({"empty", {}, KeyLoadStatus::NotAKey, none});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CryptoSigningKey key;
    EXPECT_EQ(key.load(c.encoded), c.status);
    EXPECT_EQ(key.type(), c.type);
    EXPECT_EQ(key.loaded(), c.status == KeyLoadStatus::Loaded);
    EXPECT_EQ(key.schemes().empty(), c.status != KeyLoadStatus::Loaded);
  }
}

// For each key type, walks the list of schemes and splits it in two: schemes the key owns must
// produce a signature of the right form, the others must be refused with LocalProtocol. Both
// halves run on the same loaded key, so a refusal must not spoil the signatures that come after
// it.
TEST(CryptoSigningKey, SignsWithEachSchemeOfItsKey) {
  Digest transcript_hash{};
  // The bytes 00, 01, 02 and so on are part of the contract with the vectors: the stored Ed25519
  // signature covers the content built from exactly this hash. CopySharesTheKeyAndSignsAlone fills
  // its hash the same way for the same reason.
  for (size_t i = 0; i < transcript_hash.size(); ++i) transcript_hash[i] = static_cast<uint8_t>(i);
  const auto content = certificate_verify_content(transcript_hash);

  struct Case {
    const char* key;
    std::vector<Scheme> schemes;
    // The largest signature, not the usual one. RSA gives 2048 / 8 = 256 bytes. An ECDSA signature
    // is a DER SEQUENCE of two INTEGERs, each of which may need a leading zero byte: for P-256
    // that is 2 + 2 * (2 + 33) = 72, for P-384 2 + 2 * (2 + 49) = 104. Ed25519 has a fixed 64.
    size_t max_size;
  };
  const Case cases[] = {
      {"rsa2048", {Scheme::RsaPssRsaeSha256, Scheme::RsaPssRsaeSha384, Scheme::RsaPssRsaeSha512}, 256},
      {"p256", {Scheme::EcdsaSecp256r1Sha256}, 72},
      {"p384", {Scheme::EcdsaSecp384r1Sha384}, 104},
      {"ed25519", {Scheme::Ed25519}, 64},
  };
  // Two entries, EcdsaSecp521r1Sha512 and RsaPkcs1Sha256, belong to none of the keys above. The
  // second checks that an RSA key refuses an RSA scheme outside its own list, and not just schemes
  // of another key type.
  const Scheme all[] = {Scheme::EcdsaSecp256r1Sha256, Scheme::EcdsaSecp384r1Sha384, Scheme::EcdsaSecp521r1Sha512,
                        Scheme::RsaPssRsaeSha256,     Scheme::RsaPssRsaeSha384,     Scheme::RsaPssRsaeSha512,
                        Scheme::Ed25519,              Scheme::RsaPkcs1Sha256};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CryptoSigningKey key;
    ASSERT_EQ(key.load(signing_key(c.key)["key_der"]), KeyLoadStatus::Loaded);
    // Vector equality compares the order too. The order is the server's preference, because
    // choose_signature_scheme takes the first of these that the client offers.
    EXPECT_EQ(std::vector<Scheme>(key.schemes().begin(), key.schemes().end()), c.schemes);
    EXPECT_EQ(key.max_signature_size(), c.max_size);
    for (Scheme scheme : all) {
      SCOPED_TRACE(static_cast<int>(scheme));
      std::vector<uint8_t> out(kMaxCryptoSignatureSize);
      Result<size_t> size = key.sign(scheme, content, out);
      const bool own = std::find(c.schemes.begin(), c.schemes.end(), scheme) != c.schemes.end();
      if (!own) {
        EXPECT_EQ(size.error(), Error::LocalProtocol);
        continue;
      }
      ASSERT_TRUE(size.ok());
      // The buffer was sized for the largest signature of any key, and the DER length of an ECDSA
      // signature varies from one call to the next. Without the cut, the checks below would see
      // the unused tail as signature bytes.
      out.resize(size.value());
      switch (type_of(signing_key(c.key))) {
        case SigningKeyType::Rsa:
          EXPECT_EQ(out.size(), 256u);  // a 2048-bit RSA signature is the modulus size
          break;
        case SigningKeyType::EcdsaP256:
          EXPECT_TRUE(decode_ecdsa_signature(out).ok());  // DER with P-256-sized integers
          break;
        case SigningKeyType::EcdsaP384:
          EXPECT_EQ(out[0], 0x30);
          // The second byte is the DER length of everything after the two header bytes. At most it
          // is 104 - 2 = 102, under the 128 where DER switches to a longer length form, so one
          // byte is enough here.
          EXPECT_EQ(out[1] + 2u, out.size());
          // The bound is 64 bytes, while a P-384 signature normally takes 102 to 104. The wide gap
          // keeps the check from failing at random when r or s happens to start with zero bytes
          // and is encoded shorter.
          EXPECT_GT(out.size(), 72u - 8);  // 48-byte integers do not fit a P-256 signature
          break;
        case SigningKeyType::Ed25519:
          // Deterministic (RFC 8032): the independent implementation's bytes.
          EXPECT_EQ(to_hex(out), to_hex(signing_key("ed25519")["signature"]));
          break;
        case SigningKeyType::None:
          // The switch reads the type from the vector and not from the loaded key, so this is
          // reached when the vector's type byte is the value of None.
          ADD_FAILURE();
      }
      // A buffer shorter than the largest signature is refused, not overrun.
      std::vector<uint8_t> short_out(key.max_signature_size() - 1);
      EXPECT_EQ(key.sign(scheme, content, short_out).error(), Error::LocalProtocol);
    }
  }
  // A key that was never loaded has no schemes, so the request fails even though the buffer is
  // large enough for any signature.
  CryptoSigningKey empty;
  std::vector<uint8_t> out(kMaxCryptoSignatureSize);
  EXPECT_EQ(empty.sign(Scheme::Ed25519, content, out).error(), Error::LocalProtocol);
}

// Tries every usable key against every usable certificate, including pairs of different key types.
// A foreign certificate is a successful call with the value false; the error is kept for input
// that is not a certificate, so callers can tell a mismatch from a broken file.
TEST(CryptoSigningKey, MatchesOnlyTheCertificateOfItsOwnKey) {
  for (const std::string& key_name : usable_key_names()) {
    CryptoSigningKey key;
    ASSERT_EQ(key.load(signing_key(key_name)["key_pem"]), KeyLoadStatus::Loaded);
    for (const std::string& certificate_name : usable_key_names()) {
      SCOPED_TRACE(key_name + " against the certificate of " + certificate_name);
      Result<bool> same = key.matches_certificate(signing_key(certificate_name)["certificate"]);
      ASSERT_TRUE(same.ok());
      EXPECT_EQ(same.value(), key_name == certificate_name);
    }
    const std::vector<uint8_t> not_a_certificate = from_hex("3003020101");
    EXPECT_EQ(key.matches_certificate(not_a_certificate).error(), Error::UnsupportedCertificate);
  }
}

TEST(CryptoSigningKey, CopySharesTheKeyAndSignsAlone) {
  CryptoSigningKey original;
  ASSERT_EQ(original.load(signing_key("ed25519")["key_pem"]), KeyLoadStatus::Loaded);
  CryptoSigningKey copy;
  ASSERT_EQ(copy.copy_from(original), Error::None);
  // Resetting the source before the copy signs shows that the copy holds the key in its own right.
  // A copy that merely pointed into `original` would have nothing left to sign with.
  original.reset();
  Digest transcript_hash{};
  for (size_t i = 0; i < transcript_hash.size(); ++i) transcript_hash[i] = static_cast<uint8_t>(i);
  // Exactly the Ed25519 maximum, the smallest buffer `sign` accepts; one byte less is refused in
  // the test above.
  std::vector<uint8_t> out(64);
  Result<size_t> size = copy.sign(Scheme::Ed25519, certificate_verify_content(transcript_hash), out);
  ASSERT_TRUE(size.ok());
  // Ed25519 signatures are deterministic, so equal bytes prove that the copy signs with the same
  // private key, not just with some valid one.
  EXPECT_EQ(to_hex(out), to_hex(signing_key("ed25519")["signature"]));
}

TEST(SignatureSchemeChoice, FirstOfTheServersSchemesThatTheClientOffers) {
  // Writes the code points as they appear on the wire, high byte first: 0x0806 becomes 08 06. The
  // two-byte length that precedes the list in the extension is left out, because
  // choose_signature_scheme is given the entries alone.
  auto list = [](std::initializer_list<uint16_t> codes) {
    std::vector<uint8_t> bytes;
    for (uint16_t code : codes) {
      bytes.push_back(static_cast<uint8_t>(code >> 8));
      bytes.push_back(static_cast<uint8_t>(code));
    }
    return bytes;
  };
  const std::vector<Scheme> rsa = {Scheme::RsaPssRsaeSha256, Scheme::RsaPssRsaeSha384, Scheme::RsaPssRsaeSha512};
  const std::vector<Scheme> p256 = {Scheme::EcdsaSecp256r1Sha256};
  const std::vector<Scheme> p384 = {Scheme::EcdsaSecp384r1Sha384};
  const std::vector<Scheme> ed25519 = {Scheme::Ed25519};
  struct Case {
    const char* name;
    // A reference to one of the vectors above, which therefore have to be declared before the
    // table and live as long as it does.
    const std::vector<Scheme>& ours;
    std::vector<uint8_t> offered;
    std::optional<Scheme> chosen;
  };
  // The first row fixes whose preference wins. The client lists 0x0806 first, but the server's
  // list starts with rsa_pss_rsae_sha256, 0x0804, and that is also on offer, so it is chosen. With
  // no scheme in common the result is empty, and no fallback is picked.
  const Case cases[] = {
      {"RSA, client prefers SHA-512", rsa, list({0x0806, 0x0805, 0x0804}), Scheme::RsaPssRsaeSha256},
      {"RSA, only SHA-384", rsa, list({0x0403, 0x0805}), Scheme::RsaPssRsaeSha384},
      {"RSA, only SHA-512", rsa, list({0x0806}), Scheme::RsaPssRsaeSha512},
      {"RSA, PKCS #1 only", rsa, list({0x0401, 0x0501, 0x0601}), std::nullopt},
      {"RSA, rsa_pss_pss only", rsa, list({0x0809, 0x080a}), std::nullopt},
      {"P-256 among others", p256, list({0x0807, 0x0804, 0x0403}), Scheme::EcdsaSecp256r1Sha256},
      {"P-256, only P-384 offered", p256, list({0x0503}), std::nullopt},
      {"P-384", p384, list({0x0403, 0x0503}), Scheme::EcdsaSecp384r1Sha384},
      {"P-384, only P-256 offered", p384, list({0x0403}), std::nullopt},
      {"Ed25519", ed25519, list({0x0403, 0x0807}), Scheme::Ed25519},
      {"Ed25519, Ed448 only", ed25519, list({0x0808}), std::nullopt},
      // A byte-misaligned match must not count: 0x04 0x03 straddling two
      // entries (0x0804, 0x0300) is not ecdsa_secp256r1_sha256.
      {"code points read in pairs", p256, list({0x0804, 0x0300}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_signature_scheme(c.ours, c.offered), c.chosen);
  }
}

// Each row fills in some of the credential forms and names the outcome. Where a row breaks two
// rules at once, the expected message also fixes the order of the checks: the 1024-bit RSA key
// does not belong to the chain it is given with, yet its size is what gets reported.
TEST(ServerCredentials, PemAndDerFormsWithEveryCheckAndMessage) {
  const VectorCase& p256 = signing_key("p256");
  const VectorCase& rsa = signing_key("rsa2048");
  // Thirty-two arbitrary bytes that play three parts below: a raw private key, a private key
  // scalar, and a leaf that is not X.509.
  const std::vector<uint8_t> seed(32, 7);
  // The markers are intact but `!` is not a base64 character. The reader therefore finds a block
  // it cannot decode, which is a different message from finding no certificate at all.
  const std::vector<uint8_t> bad_pem = bytes_of("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  const std::vector<uint8_t> key_only = p256["key_pem"];
  // The DER chain of the P-256 leaf and the intermediate, as `certificates`.
  CertificateChain p256_chain;
  ASSERT_EQ(read_pem_certificates(p256["chain_pem"], p256_chain), PemChainStatus::Read);
  ASSERT_EQ(p256_chain.size(), 2u);
  std::vector<uint8_t> leaf(p256_chain.entry(0).begin(), p256_chain.entry(0).end());
  std::vector<uint8_t> intermediate(p256_chain.entry(1).begin(), p256_chain.entry(1).end());
  EXPECT_EQ(to_hex(leaf), to_hex(p256["certificate"]));
  const std::vector<CredentialValue> der_chain = {credential_bytes(leaf), credential_bytes(intermediate)};
  // Present, but not a byte string. It differs from `none`, which stands for an entry that was not
  // given.
  const CredentialValue not_bytes{true, false, {}};

  // The rows fill these members by position, so reordering them silently changes what each row
  // means. `certificates` comes last because most rows leave it out, and it is a view: `der_chain`
  // has to outlive the table.
  struct Fields {
    CredentialValue certificate, certificate_chain_pem, private_key, private_key_scalar, private_key_pem;
    std::span<const CredentialValue> certificates;
  };
  struct Case {
    const char* name;
    Fields fields;
    CredentialErrorKind kind;
    const char* message;
    // The rows that expect an error leave this at 0, so they also check that a refused build puts
    // no certificates into the output.
    size_t chain_size = 0;
  };
  const CredentialValue none;
  const Case cases[] = {
      {"PEM chain and PEM key", {none, credential_bytes(p256["chain_pem"]), none, none, credential_bytes(key_only)},
       CredentialErrorKind::None, nullptr, 2},
      {"DER chain and PEM key", {none, none, none, none, credential_bytes(key_only), der_chain},
       CredentialErrorKind::None, nullptr, 2},
      {"DER leaf and DER key", {credential_bytes(leaf), none, none, none, credential_bytes(p256["key_der"])},
       CredentialErrorKind::None, nullptr, 1},
      {"RSA key with the P-256 chain",
       {none, credential_bytes(p256["chain_pem"]), none, none, credential_bytes(rsa["key_pem"])},
       CredentialErrorKind::ValueError, messages::kLeafPrivateKeyMismatch},
      {"P-256 key with the RSA chain",
       {none, credential_bytes(rsa["chain_pem"]), none, none, credential_bytes(key_only)},
       CredentialErrorKind::ValueError, messages::kLeafPrivateKeyMismatch},
      {"RSA 1024", {none, credential_bytes(rsa["chain_pem"]), none, none,
                    credential_bytes(signing_key("rsa1024")["key_pem"])},
       CredentialErrorKind::ValueError, messages::kRsaKeyTooSmall},
      {"X25519 key", {none, credential_bytes(rsa["chain_pem"]), none, none,
                      credential_bytes(signing_key("x25519")["key_pem"])},
       CredentialErrorKind::ValueError, messages::kKeyPemUnsupported},
      {"encrypted key", {none, credential_bytes(p256["chain_pem"]), none, none,
                         credential_bytes(signing_key("p256 encrypted")["key_pem"])},
       CredentialErrorKind::ValueError, messages::kKeyPemUnreadable},
      {"key not bytes", {none, credential_bytes(p256["chain_pem"]), none, none, not_bytes},
       CredentialErrorKind::ValueError, messages::kKeyPemNotBytes},
      {"chain not bytes", {none, not_bytes, none, none, credential_bytes(key_only)},
       CredentialErrorKind::ValueError, messages::kChainPemNotBytes},
      {"chain with no certificate", {none, credential_bytes(key_only), none, none, credential_bytes(key_only)},
       CredentialErrorKind::ValueError, messages::kChainPemEmpty},
      {"chain with a broken block", {none, credential_bytes(bad_pem), none, none, credential_bytes(key_only)},
       CredentialErrorKind::ValueError, messages::kChainPemMalformed},
      {"PEM key with a leaf that is not X.509",
       {credential_bytes(seed), none, none, none, credential_bytes(key_only)}, CredentialErrorKind::ValueError,
       messages::kLeafNotX509},
      {"seed and PEM key", {none, credential_bytes(p256["chain_pem"]), credential_bytes(seed), none,
                            credential_bytes(key_only)},
       CredentialErrorKind::ValueError, messages::kPrivateKeyForms},
      {"scalar and PEM key", {none, credential_bytes(p256["chain_pem"]), none, credential_bytes(seed),
                              credential_bytes(key_only)},
       CredentialErrorKind::ValueError, messages::kPrivateKeyForms},
      {"certificate and PEM chain", {credential_bytes(leaf), credential_bytes(p256["chain_pem"]), none, none,
                                     credential_bytes(key_only)},
       CredentialErrorKind::ValueError, messages::kCertificateForms},
      {"certificates and PEM chain", {none, credential_bytes(p256["chain_pem"]), none, none,
                                      credential_bytes(key_only), der_chain},
       CredentialErrorKind::ValueError, messages::kCertificateForms},
      // The raw key with a PEM chain: the leaf key is found by the scan and
      // compared as for a DER chain.
      {"seed with a PEM chain of another key", {none, credential_bytes(p256["chain_pem"]), credential_bytes(seed),
                                                none, none},
       CredentialErrorKind::ValueError, messages::kLeafKeyMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialsInput input;
    input.is_dict = true;
    input.certificate = c.fields.certificate;
    input.certificate_chain_pem = c.fields.certificate_chain_pem;
    input.private_key = c.fields.private_key;
    input.private_key_scalar = c.fields.private_key_scalar;
    input.private_key_pem = c.fields.private_key_pem;
    // The list counts as present when it has items, so a row cannot express a list that was given
    // but empty.
    input.certificates = {!c.fields.certificates.empty(), true, c.fields.certificates};
    // Counts the forms that are present, as the size of a dict holding just these would: a PEM
    // chain with a PEM key gives 2. A new credential form has to be added to this sum as well as
    // to the assignments above.
    input.entry_count = size_t{input.certificate.present} + input.certificate_chain_pem.present +
                        input.certificates.present + input.private_key.present + input.private_key_scalar.present +
                        input.private_key_pem.present;
    ServerCredentials credentials;
    CredentialStatus status = build_server_credentials(input, credentials);
    EXPECT_EQ(status.kind, c.kind);
    // Success carries a null message. EXPECT_STREQ accepts two null pointers as equal and tells
    // null from an empty string, so one check covers both outcomes.
    EXPECT_STREQ(status.message, c.message);
    EXPECT_EQ(credentials.chain.size(), c.chain_size);
    // Holds because each successful row gives its key as `private_key_pem`, the form that is
    // loaded into `crypto_key`.
    EXPECT_EQ(credentials.crypto_key.loaded(), c.kind == CredentialErrorKind::None);
  }
}

// Checks that ServerCredentials reports the schemes and the largest signature size of whichever
// key it holds, raw or libcrypto. The raw key offers the same single scheme as a P-256 key from
// PEM, so the rest of the handshake need not know which of the two signs.
TEST(ServerCredentials, SchemesFollowTheKey) {
  struct Case {
    const ServerCredentials* credentials;
    std::vector<Scheme> schemes;
    size_t max_signature_size;
  };
  ServerCredentials raw;
  std::array<uint8_t, kSigningKeySeedSize> seed{};
  ASSERT_EQ(default_credentials_from_seed(seed, raw), Error::None);
  const Case cases[] = {
      {&raw, {Scheme::EcdsaSecp256r1Sha256}, kMaxEcdsaDerSize},
      {&pem_credentials("rsa2048"), {Scheme::RsaPssRsaeSha256, Scheme::RsaPssRsaeSha384, Scheme::RsaPssRsaeSha512},
       256},
      {&pem_credentials("p256"), {Scheme::EcdsaSecp256r1Sha256}, 72},
      {&pem_credentials("p384"), {Scheme::EcdsaSecp384r1Sha384}, 104},
      {&pem_credentials("ed25519"), {Scheme::Ed25519}, 64},
  };
  for (const Case& c : cases) {
    std::span<const Scheme> schemes = c.credentials->signature_schemes();
    EXPECT_EQ(std::vector<Scheme>(schemes.begin(), schemes.end()), c.schemes);
    EXPECT_EQ(c.credentials->max_signature_size(), c.max_signature_size);
  }
}

// A P-256 key from PEM signs through libcrypto (random nonces, not the raw
// key's deterministic ones); this library's client, which pins the leaf and
// verifies ecdsa_secp256r1_sha256, must accept the result.
TEST(ServerCredentials, PemP256HandshakeVerifiesOnOurClient) {
  // The pair runs both ends in memory. Looking at both errors and both completion flags matters,
  // because a server can finish its flight without error while the client rejects the signature in
  // it.
  HandshakePair pair(pem_credentials("p256"));
  pair.start();
  pair.run();
  EXPECT_EQ(pair.client_error, Error::None);
  EXPECT_EQ(pair.server_error, Error::None);
  EXPECT_TRUE(pair.client.complete());
  EXPECT_TRUE(pair.server.complete());
}

}  // namespace
}  // namespace wirl::tls
