// Private keys of every type a server may be given (and some it refuses),
// from tests/cpp/data/tls_signing_keys.txt, and server credentials built
// from them through the TlsCredentials path.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tls/credentials.h"
#include "tls_test_support.h"

namespace wirl::tls::testing {

inline const std::vector<VectorCase>& signing_key_vectors() {
  static const std::vector<VectorCase> cases = load_vectors("tls_signing_keys.txt");
  return cases;
}

inline const VectorCase& signing_key(std::string_view name) { return find_case(signing_key_vectors(), name); }

// The four usable keys, by section name.
inline const std::vector<std::string>& usable_key_names() {
  static const std::vector<std::string> kNames = {"rsa2048", "p256", "p384", "ed25519"};
  return kNames;
}

inline CredentialValue credential_bytes(const std::vector<uint8_t>& bytes) { return {true, true, bytes}; }

// Credentials from the key's PKCS #8 PEM and its PEM chain (leaf, then the
// intermediate that issued it), built once per key and kept for the run.
inline const ServerCredentials& pem_credentials(const std::string& name) {
  static std::map<std::string, std::unique_ptr<ServerCredentials>> built;
  std::unique_ptr<ServerCredentials>& slot = built[name];
  if (!slot) {
    slot = std::make_unique<ServerCredentials>();
    const VectorCase& key = signing_key(name);
    CredentialsInput input;
    input.is_dict = true;
    input.entry_count = 2;
    input.private_key_pem = credential_bytes(key["key_pem"]);
    input.certificate_chain_pem = credential_bytes(key["chain_pem"]);
    CredentialStatus status = build_server_credentials(input, *slot);
    EXPECT_TRUE(status.ok()) << name << ": " << (status.message ? status.message : "");
  }
  return *slot;
}

}  // namespace wirl::tls::testing
