// Fuzzes certificate trust (src/tls/crypto_x509.h): chain verification
// against one small set of anchors (the root of tests/cpp/data/
// tls_x509_chains.txt, whose certificates are below), with fuzzed chains,
// names and times; and the peer public key, from a certificate or a raw
// P-256 point, checking fuzzed signatures under fuzzed schemes.
//
// Checks: nothing crashes or leaks; a verdict of the anchors shared by every
// input (which remember what they accepted before) is the verdict of anchors
// made for this input alone; an accepted chain's leaf key is the key of a
// certificate of the test hierarchy (no one else's signature can reach the
// root); a raw point is taken only as 65 bytes starting 04; a scheme that
// cannot sign a CertificateVerify is refused as such; an accepted signature
// stops verifying once its content changes. The shared anchors carry what
// earlier inputs made them accept: a problem that needs such an acceptance
// reproduces by running the input after the one that caused it (or the
// whole corpus directory).
//
// Input layout: byte 0 selects the mode (bit 0).
//   Chain:     flags (bit 0: the name is an address), a signed 32-bit time
//              offset in seconds from a moment inside the hierarchy's
//              validity, a name length byte and the name, then up to 11
//              certificates, each a 16-bit length and its bytes.
//   Signature: the key's source (0: a certificate, 1: a raw P-256 point,
//              2: the test leaf, ignoring the key bytes), a 16-bit scheme,
//              a content length byte and the content, a 16-bit key length
//              and the key, then the signature.
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tls/crypto_x509.h"
#include "tls/signature_scheme.h"

namespace {

using wirl::Error;
using wirl::fuzz::Bytes;
using wirl::fuzz::ControlReader;
using namespace wirl::tls;

// tests/cpp/data/tls_x509_chains.txt, made by tools/gen_x509_test_chains.py.
constexpr std::string_view kRootHex =
    "3082018430820129a00302010202141df9ac3894f70dcbc6178b767a4715d92435fafd300a06082a8648ce3d040302301e31"
    "1c301a06035504030c137769726c2078353039207465737420726f6f74301e170d3235303130313030303030305a170d3435"
    "303130313030303030305a301e311c301a06035504030c137769726c2078353039207465737420726f6f743059301306072a"
    "8648ce3d020106082a8648ce3d03010703420004392813b03c9b37ef8097ab861b8f30271ef0dfa6e84bf14fdf7b00656a3d"
    "8d1749a50416fa305181602cce1b35d6b02fe16e6a8c2eda3394f7ae97ef735f4839a345304330120603551d130101ff0408"
    "30060101ff020101300e0603551d0f0101ff040403020106301d0603551d0e04160414c417ecdb61950ec721d757ddaabe44"
    "679f4cd3a0300a06082a8648ce3d0403020349003046022100872d8b92fec101128ba7af6f9c0fb5f89379d3f53065ff21ad"
    "90f3b03fc50403022100f8ef47a1ceab5ed4ada296c566a639ad010a45809df15d698822e8f3e294b77b";
constexpr std::string_view kIntermediateHex =
    "3082018b30820131a0030201020214753e3ba326a34cc9ff8209010e09b09a9fde0ae7300a06082a8648ce3d040302301e31"
    "1c301a06035504030c137769726c2078353039207465737420726f6f74301e170d3236303130313030303030305a170d3239"
    "303130313030303030305a30263124302206035504030c1b7769726c2078353039207465737420696e7465726d6564696174"
    "653059301306072a8648ce3d020106082a8648ce3d030107034200042c378a4e8afa2802ae55f9a5fa57609568bae008d26a"
    "8ab141898d9a3ac85d65d34626f2c095238c204e26f7609a61045b222d0cd306d1f332649b26fd1e8e74a345304330120603"
    "551d130101ff040830060101ff020100300e0603551d0f0101ff040403020106301d0603551d0e0416041480012cf3d1d80b"
    "540c41fa137fb3430e1fc29e5f300a06082a8648ce3d0403020348003045022100843f498fb2c8f97b51fe28ffd761cf4031"
    "05c69b288718c15ab67526b9b7f33f02200766d3b689d3b2fd65422dd132edeeb004a7c0a254e1fd412f48584bbfb6a8e3";
constexpr std::string_view kLeafHex =
    "308201b030820155a00302010202146437f65ee1fc9d7163c132024fb21b983e985a2e300a06082a8648ce3d040302302631"
    "24302206035504030c1b7769726c2078353039207465737420696e7465726d656469617465301e170d323630363031303030"
    "3030305a170d3330303130313030303030305a30163114301206035504030c0b7365727665722e746573743059301306072a"
    "8648ce3d020106082a8648ce3d0301070342000468c9528bc987b8a00472b1b7ddf15586f86fbe40549e473f8bf46dda944f"
    "3a66aca09833c10204559aa7ea9d74bc18ae4668c685c746a63b23e81e362b4f8643a371306f30290603551d110422302082"
    "0b7365727665722e74657374820b2a2e77696c642e746573748704c0000207300c0603551d130101ff040230003013060355"
    "1d25040c300a06082b06010505070301301f0603551d2304183016801480012cf3d1d80b540c41fa137fb3430e1fc29e5f30"
    "0a06082a8648ce3d0403020349003046022100d9eb010ffcf4939f86135afad6a6446fc976dd2cb42ad33525f2b6cc452d03"
    "7c022100a07d9cca21c4edaf3e9d7c658dae6a7ee9e627b8e924a62d76a7a8a49551a472";
// The leaf's notBefore plus a day: the whole path is valid then.
constexpr int64_t kValidTime = 1780358400;

Bytes from_hex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::shared_ptr<TrustAnchors> anchors_of_root() {
  static const Bytes root = from_hex(kRootHex);
  wirl::Result<std::shared_ptr<TrustAnchors>> anchors = TrustAnchors::create();
  FUZZ_CHECK(anchors.ok(), "anchors");
  wirl::Result<size_t> added = anchors.value()->add_certificates(root);
  FUZZ_CHECK(added.ok() && added.value() == 1, "the root does not load");
  return anchors.value();
}

struct Hierarchy {
  std::shared_ptr<TrustAnchors> shared = anchors_of_root();
  Bytes leaf = from_hex(kLeafHex);
  std::vector<Digest> keys;  // SHA-256 of each certificate's SubjectPublicKeyInfo

  Hierarchy() {
    for (std::string_view hex : {kRootHex, kIntermediateHex, kLeafHex}) {
      PeerPublicKey key;
      Bytes der = from_hex(hex);
      FUZZ_CHECK(certificate_public_key(der, key) == Error::None, "a test certificate does not parse");
      wirl::Result<Digest> spki = key.spki_sha256();
      FUZZ_CHECK(spki.ok(), "spki");
      keys.push_back(spki.value());
    }
  }
};

Hierarchy& hierarchy() {
  static Hierarchy instance;
  return instance;
}

void fuzz_chain(ControlReader& input) {
  Hierarchy& pki = hierarchy();
  const uint8_t flags = input.byte();
  const int64_t time = kValidTime + static_cast<int32_t>(input.u32());
  std::span<const uint8_t> name = input.take(input.byte());
  std::vector<std::span<const uint8_t>> chain;
  while (!input.empty() && chain.size() <= kMaxPeerChainLength) chain.push_back(input.take(input.u16()));

  ServerIdentityCheck check{name, (flags & 1) != 0, time};
  PeerPublicKey shared_key, fresh_key;
  CertificateVerdict shared = verify_server_chain(*pki.shared, chain, check, shared_key);
  std::shared_ptr<TrustAnchors> fresh_anchors = anchors_of_root();
  CertificateVerdict fresh = verify_server_chain(*fresh_anchors, chain, check, fresh_key);
  FUZZ_CHECK(shared.alert == fresh.alert, "remembered verdict differs from a fresh verification");
  FUZZ_CHECK(pki.shared->remembered_chains() <= TrustAnchors::kRememberedChains, "memory of chains unbounded");
  if (!shared.ok()) {
    FUZZ_CHECK(shared_key.empty() && fresh_key.empty(), "a refused chain gave a key");
    FUZZ_CHECK(fresh_anchors->remembered_chains() == 0, "a refusal was remembered");
    return;
  }
  FUZZ_CHECK(!chain.empty() && chain.size() <= kMaxPeerChainLength, "accepted a chain of a refused length");
  wirl::Result<Digest> shared_spki = shared_key.spki_sha256();
  wirl::Result<Digest> fresh_spki = fresh_key.spki_sha256();
  FUZZ_CHECK(shared_spki.ok() && fresh_spki.ok(), "accepted leaf without a key");
  FUZZ_CHECK(shared_spki.value() == fresh_spki.value(), "remembered leaf key differs");
  bool known = false;
  for (const Digest& key : pki.keys) known = known || key == shared_spki.value();
  FUZZ_CHECK(known, "accepted a chain that does not lead to the test root");
}

void fuzz_signature(ControlReader& input) {
  Hierarchy& pki = hierarchy();
  const uint8_t source = input.byte() % 3;
  const uint16_t scheme = input.u16();
  std::span<const uint8_t> content = input.take(input.byte());
  std::span<const uint8_t> key_bytes = input.take(input.u16());
  std::span<const uint8_t> signature = input.rest();

  PeerPublicKey key;
  Error loaded = Error::None;
  if (source == 0) {
    loaded = certificate_public_key(key_bytes, key);
  } else if (source == 1) {
    loaded = raw_p256_public_key(key_bytes, key);
    FUZZ_CHECK((loaded == Error::None) <= (key_bytes.size() == 65 && key_bytes[0] == 0x04),
               "a raw point accepted in another form");
  } else {
    loaded = certificate_public_key(pki.leaf, key);
    FUZZ_CHECK(loaded == Error::None, "the test leaf does not parse");
  }
  FUZZ_CHECK(loaded == Error::None || loaded == Error::UnsupportedCertificate, "unexpected key error");
  FUZZ_CHECK((loaded == Error::None) == !key.empty(), "key state disagrees with the result");
  if (loaded == Error::None) FUZZ_CHECK(key.spki_sha256().ok(), "a loaded key has no SubjectPublicKeyInfo");

  Error verified = key.verify(scheme, content, signature);
  FUZZ_CHECK(verified == Error::None || verified == Error::SignatureVerificationFailed ||
                 verified == Error::ProtocolViolation || verified == Error::OutOfMemory,
             "unexpected verification error");
  if (!valid_for_certificate_verify(scheme) || key.empty())
    FUZZ_CHECK(verified == Error::ProtocolViolation, "a scheme or key that cannot verify was used");
  if (verified == Error::None) {
    Bytes altered(content.begin(), content.end());
    altered.push_back(0);
    altered[0] ^= 0x01;
    FUZZ_CHECK(key.verify(scheme, altered, signature) == Error::SignatureVerificationFailed,
               "a signature verifies over other content");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ControlReader input(data, size);
  if (input.byte() & 1)
    fuzz_signature(input);
  else
    fuzz_chain(input);
  return 0;
}
