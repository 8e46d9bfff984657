// Chain verification against a small hierarchy (tests/cpp/data/
// tls_x509_chains.txt), and the anchors' memory of accepted chains: every
// verdict given by anchors that have accepted the chain before must be the
// verdict of anchors that never saw it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/crypto_x509.h"
#include "tls_test_support.h"

namespace wirl::tls::testing {
namespace {

// The vector file is loaded once, on first use, and the reference stays valid for the rest of the
// run, so both tests and `seconds` can index into the same parsed case.
const VectorCase& hierarchy() {
  static const std::vector<VectorCase> cases = load_vectors("tls_x509_chains.txt");
  return find_case(cases, "hierarchy");
}

// Reads a field as a big-endian unsigned number: bytes 01 02 give 0, then 1, then 1 * 256 + 2 =
// 258. A field longer than eight bytes would not fit the result.
int64_t seconds(const std::string& field) {
  int64_t value = 0;
  for (uint8_t byte : hierarchy()[field]) value = value << 8 | byte;
  return value;
}

// Every call builds a new object holding just the root, so its memory of chains starts empty. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<TrustAnchors> anchors_of_root() {
  Result<std::shared_ptr<TrustAnchors>> anchors = TrustAnchors::create();
  EXPECT_TRUE(anchors.ok());
  Result<size_t> added = anchors.value()->add_certificates(hierarchy()["root"]);
  EXPECT_TRUE(added.ok() && added.value() == 1);
  return anchors.value();
}

// Owns the bytes of one verification request, leaf certificate first. The tests fill it by
// position, so reordering the fields would change what their brace lists mean.
struct Verification {
  std::vector<std::vector<uint8_t>> chain;
  std::vector<uint8_t> name;
  bool is_ip_address = false;
  int64_t time = 0;
};

CertificateVerdict verify(const TrustAnchors& anchors, const Verification& input, PeerPublicKey& leaf_key) {
  // The views borrow from `input.chain`, which therefore has to outlive the call.
  std::vector<std::span<const uint8_t>> views(input.chain.begin(), input.chain.end());
  ServerIdentityCheck check{input.name, input.is_ip_address, input.time};
  return verify_server_chain(anchors, views, check, leaf_key);
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TlsX509Chain, RememberedAcceptanceNeverOutlivesWhatAFreshVerificationAccepts) {
  const VectorCase& pki = hierarchy();
  const std::vector<uint8_t> leaf = pki["leaf"], intermediate = pki["intermediate"];
  std::vector<uint8_t> bad_signature = leaf;
  // A certificate ends with its signature, so flipping one bit near the end leaves the signed
  // contents, names and dates included, as they were. Warm anchors must still tell this leaf from
  // the one they accepted.
  bad_signature[bad_signature.size() - 3] ^= 0x01;
  // One day into the leaf's validity.
  const int64_t valid = seconds("leaf_not_before") + 86400;
  const std::vector<uint8_t> name = bytes_of("server.test");
  const std::vector<uint8_t> address = {192, 0, 2, 7};

  // Anchors that accepted the chain once, for the name and for the address.
  std::shared_ptr<TrustAnchors> warm = anchors_of_root();
  for (const Verification& first : {Verification{{leaf, intermediate}, name, false, valid},
                                    Verification{{leaf, intermediate}, address, true, valid}}) {
    PeerPublicKey key;
    ASSERT_TRUE(verify(*warm, first, key).ok());
  }
  // One chain accepted for two identities counts as two entries. Without this check the
  // comparisons below could pass with nothing remembered at all.
  ASSERT_EQ(warm->remembered_chains(), 2u);

  struct Case {
    const char* label;
    Verification input;
    TlsAlert expected;
  };
  // The cases share `warm`, so an acceptance in one row, such as the wildcard name, may still be
  // remembered when later rows run.
  const Case cases[] = {
      {"same chain and name, later", {{leaf, intermediate}, name, false, valid + 3600}, TlsAlert::None},
      {"same chain, the address", {{leaf, intermediate}, address, true, valid + 60}, TlsAlert::None},
      {"wildcard name", {{leaf, intermediate}, bytes_of("a.wild.test"), false, valid}, TlsAlert::None},
      {"another name", {{leaf, intermediate}, bytes_of("other.test"), false, valid}, TlsAlert::BadCertificate},
      {"the name as an address", {{leaf, intermediate}, name, true, valid}, TlsAlert::BadCertificate},
      {"another address", {{leaf, intermediate}, {192, 0, 2, 8}, true, valid}, TlsAlert::BadCertificate},
      {"name with a trailing byte", {{leaf, intermediate}, bytes_of("server.tests"), false, valid},
       TlsAlert::BadCertificate},
      // The intermediate ends before the leaf: the path, not the leaf,
      // bounds how long the acceptance holds.
      {"last second of the intermediate", {{leaf, intermediate}, name, false, seconds("intermediate_not_after") - 1},
       TlsAlert::None},
      {"the intermediate has expired", {{leaf, intermediate}, name, false, seconds("intermediate_not_after")},
       TlsAlert::CertificateExpired},
      {"the leaf has expired", {{leaf, intermediate}, name, false, seconds("leaf_not_after") + 1},
       TlsAlert::CertificateExpired},
      {"the leaf is not yet valid", {{leaf, intermediate}, name, false, seconds("leaf_not_before") - 1},
       TlsAlert::CertificateExpired},
      {"the address, after expiry", {{leaf, intermediate}, address, true, seconds("intermediate_not_after") + 1},
       TlsAlert::CertificateExpired},
      {"another authority's chain", {{pki["stranger_leaf"], pki["stranger_intermediate"]}, name, false, valid},
       TlsAlert::UnknownCa},
      {"our leaf, another intermediate", {{leaf, pki["stranger_intermediate"]}, name, false, valid},
       TlsAlert::UnknownCa},
      {"the leaf alone", {{leaf}, name, false, valid}, TlsAlert::UnknownCa},
      {"a leaf signature altered", {{bad_signature, intermediate}, name, false, valid}, TlsAlert::BadCertificate},
      {"an unrelated extra certificate", {{leaf, intermediate, pki["stranger_leaf"]}, name, false, valid},
       TlsAlert::None},
      {"the intermediate as the leaf", {{intermediate}, name, false, valid}, TlsAlert::UnsupportedCertificate},
  };
  for (const Case& c : cases) {
    // Twice on the warm anchors (the second after any acceptance of the
    // first), once on anchors that never saw the chain.
    PeerPublicKey warm_key, again_key, fresh_key;
    CertificateVerdict remembered = verify(*warm, c.input, warm_key);
    CertificateVerdict again = verify(*warm, c.input, again_key);
    // The temporary anchors last only until the end of this statement, yet `fresh_key` is used
    // further down, so a key has to remain usable without the caller holding the anchors.
    CertificateVerdict fresh = verify(*anchors_of_root(), c.input, fresh_key);
    // Only the fresh verdict is compared with the table; the warm ones are compared with the fresh
    // one, which separates a wrong verification from a wrong memory.
    EXPECT_EQ(fresh.alert, c.expected) << c.label << ": " << fresh.reason;
    EXPECT_EQ(remembered.alert, fresh.alert) << c.label << ": " << remembered.reason;
    EXPECT_EQ(again.alert, fresh.alert) << c.label << ": " << again.reason;
    if (!fresh.ok()) {
      // A refusal must not hand out a key, even when the same leaf was accepted earlier under
      // another name or time.
      EXPECT_TRUE(warm_key.empty() && again_key.empty()) << c.label;
      continue;
    }
    // The key handed out is the leaf's, whether remembered or not.
    for (const PeerPublicKey* key : {&warm_key, &again_key, &fresh_key}) {
      Result<Digest> spki = key->spki_sha256();
      ASSERT_TRUE(spki.ok()) << c.label;
      EXPECT_EQ(std::vector<uint8_t>(spki.value().begin(), spki.value().end()), pki["leaf_spki_sha256"]) << c.label;
    }
  }
}

TEST(TlsX509Chain, RememberedChainsAreBounded) {
  const VectorCase& pki = hierarchy();
  std::shared_ptr<TrustAnchors> anchors = anchors_of_root();
  const int64_t valid = seconds("leaf_not_before") + 86400;
  // Eight names past the capacity, so the last eight rounds run with the memory already full.
  const size_t names = TrustAnchors::kRememberedChains + 8;
  for (size_t i = 0; i < names; ++i) {
    PeerPublicKey key;
    // Each round uses a new name under the leaf's wildcard (host0.wild.test, host1.wild.test and
    // so on), because repeating a name would not show the count growing.
    Verification input{{pki["leaf"], pki["intermediate"]}, bytes_of("host" + std::to_string(i) + ".wild.test"),
                       false, valid};
    // Verification has to keep succeeding once the memory is full; the bound limits what is
    // remembered, not what is accepted.
    ASSERT_TRUE(verify(*anchors, input, key).ok()) << i;
    // The count is 1 after the first round, reaches the capacity when `i` is one below it, and
    // stays there.
    EXPECT_EQ(anchors->remembered_chains(), std::min(i + 1, TrustAnchors::kRememberedChains));
  }
  // Adding anchors forgets what was accepted.
  ASSERT_TRUE(anchors->add_certificates(pki["intermediate"]).ok());
  EXPECT_EQ(anchors->remembered_chains(), 0u);
  // Refusals are not remembered.
  PeerPublicKey key;
  // New anchors, so a count of zero below comes from the refusal alone and not from the clearing
  // above.
  std::shared_ptr<TrustAnchors> cold = anchors_of_root();
  EXPECT_FALSE(verify(*cold, {{pki["leaf"], pki["intermediate"]}, bytes_of("other.test"), false, valid}, key).ok());
  EXPECT_EQ(cold->remembered_chains(), 0u);
}

}  // namespace
}  // namespace wirl::tls::testing
