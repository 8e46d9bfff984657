// Tests of the key schedule: the HkdfLabel encoding and Initial secrets of
// RFC 9001 Appendix A.1, and every derivation of a full and a resumed
// handshake against vectors from an independent implementation
// (tests/python/test_tls_reference_vectors.py).
#include <gtest/gtest.h>

#include <string>

#include "tls/key_schedule.h"
#include "tls_test_support.h"

namespace wirl::tls {
namespace {

using testing::find_case;
using testing::load_vectors;
using testing::to_hex;
using testing::VectorCase;

// Compares the key derivation functions with expected values read from two vector files, one for
// the RFC 9001 Initial keys and one for handshakes. Label encoding and Initial keys are tested
// separately; then a parameterized test walks a handshake from its shared secret to the updated
// packet keys, feeding derived secrets into later calls, so an early mismatch tends to cause later
// ones. Transcript hashes always come from the vectors. The last test takes its secrets from there
// too, so it does not depend on that chain. The static list here is loaded once, on the first
// call, which keeps the returned reference valid.
const VectorCase& rfc9001_keys() {
  static const std::vector<VectorCase> cases = load_vectors("rfc9001_packet_protection.txt");
  return find_case(cases, "keys");
}

TEST(HkdfLabel, EncodesTheRfc9001Labels) {
  struct Case {
    std::string_view label;
    uint16_t length;
    // Name of the vector field that holds the expected encoding, looked up in the "keys" case.
    const char* field;
  };
  const Case cases[] = {
      {labels::kClientInitial, 32, "hkdf_label_client_in"}, {labels::kServerInitial, 32, "hkdf_label_server_in"},
      {labels::kQuicKey, 16, "hkdf_label_quic_key"},        {labels::kQuicIv, 12, "hkdf_label_quic_iv"},
      {labels::kQuicHeaderProtection, 16, "hkdf_label_quic_hp"},
  };
  for (const Case& test : cases) {
    std::array<uint8_t, kMaxHkdfLabelSize> out{};
    size_t size = encode_hkdf_label(test.length, test.label, {}, out);
    // The buffer has room for the largest label, so only the first `size` bytes are encoding and
    // the rest must stay out of the comparison.
    EXPECT_EQ(to_hex(std::span(out.data(), size)), to_hex(rfc9001_keys()[test.field])) << test.label;
  }
}

TEST(HkdfLabel, RefusesOverlongLabelsContextsAndOutputs) {
  std::array<uint8_t, kMaxHkdfLabelSize> out{};
  const std::vector<uint8_t> context_255(255, 0xab);
  const std::vector<uint8_t> context_256(256, 0xab);
  // The sum is the encoded layout: 2 bytes of output length, 1 of label length, 7 for "tls13 x", 1
  // of context length and 255 of context, 266 in all. The label counts 7 because callers pass it
  // with its "tls13 " prefix; the encoder adds none.
  EXPECT_EQ(encode_hkdf_label(32, "tls13 x", context_255, out), 2 + 1 + 7 + 1 + 255u);
  // Label and context each have a one-byte length, so 256 cannot be expressed. The encoder reports
  // refusal as size 0, not as an Error.
  EXPECT_EQ(encode_hkdf_label(32, "tls13 x", context_256, out), 0u);
  EXPECT_EQ(encode_hkdf_label(32, std::string(256, 'a'), {}, out), 0u);

  Secret secret{};
  // One byte more than the 32-byte SHA-256 output, the longest this function hands out.
  std::array<uint8_t, 33> too_long{};
  EXPECT_EQ(hkdf_expand_label(secret, labels::kQuicKey, {}, too_long), Error::TooLarge);
  EXPECT_EQ(hkdf_expand_label(secret, labels::kQuicKey, {}, std::span<uint8_t>()), Error::TooLarge);
  // An output of 32 bytes is acceptable, which leaves the oversized context as the only reason for
  // the error.
  EXPECT_EQ(hkdf_expand_label(secret, labels::kResumption, context_256, std::span(too_long).first(32)),
            Error::TooLarge);
}

TEST(InitialKeys, MatchRfc9001AppendixA1) {
  const VectorCase& keys = rfc9001_keys();
  // The salt goes first and the connection ID second, as input keying material; swapping them
  // would give a different secret.
  Result<Secret> initial_secret = hkdf_extract(testing::from_hex("388257c6c2508a5a8d428c347507452e28d96591"),
                                               keys["destination_connection_id"]);
  ASSERT_TRUE(initial_secret.ok());
  EXPECT_EQ(to_hex(initial_secret.value()), to_hex(keys["initial_secret"]));
  Secret client_secret{};
  ASSERT_EQ(hkdf_expand_label(initial_secret.value(), labels::kClientInitial, {}, client_secret), Error::None);
  EXPECT_EQ(to_hex(client_secret), to_hex(keys["client_initial_secret"]));

  // Runs the same chain in a single call, starting from the connection ID alone, and carries it on
  // to the packet keys of both sides.
  Result<InitialKeys> initial = derive_initial_keys(keys["destination_connection_id"]);
  ASSERT_TRUE(initial.ok());
  struct Side {
    const char* name;
    // Refers into `initial`, which must therefore outlive the loop below.
    const PacketKeys& derived;
  };
  for (const Side& side : {Side{"client", initial.value().client}, Side{"server", initial.value().server}}) {
    // Builds the field names for both sides, so "client" looks up "client_key", "client_iv" and
    // "client_hp".
    std::string prefix = side.name;
    EXPECT_EQ(to_hex(side.derived.key), to_hex(keys[prefix + "_key"])) << prefix;
    EXPECT_EQ(to_hex(side.derived.iv), to_hex(keys[prefix + "_iv"])) << prefix;
    EXPECT_EQ(to_hex(side.derived.header_protection_key), to_hex(keys[prefix + "_hp"])) << prefix;
  }
  // The server secret feeds the server keys.
  Result<PacketKeys> server = derive_packet_keys(keys.array<32>("server_initial_secret"));
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(to_hex(server.value().key), to_hex(keys["server_key"]));
}

// Carries no state of its own; each vector case becomes a separate test through GetParam().
class KeyScheduleVectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(KeyScheduleVectors, EveryDerivationMatches) {
  const VectorCase& v = GetParam();
  // The presence of a "psk" field is what marks a case as a resumed handshake.
  const bool resumed = v.has("psk");
  // The empty Secret only gives both branches a value. It is not used as a key, because a full
  // handshake passes a null pointer below.
  const Secret psk = resumed ? v.array<32>("psk") : Secret{};

  Result<HandshakeSecrets> handshake =
      derive_handshake_secrets(resumed ? &psk : nullptr, v.array<32>("shared_secret"), v.array<32>("hello_hash"));
  ASSERT_TRUE(handshake.ok());
  const HandshakeSecrets& secrets = handshake.value();
  EXPECT_EQ(to_hex(secrets.handshake_secret), to_hex(v["handshake_secret"]));
  EXPECT_EQ(to_hex(secrets.master_secret), to_hex(v["master_secret"]));
  EXPECT_EQ(to_hex(secrets.client_handshake_traffic_secret), to_hex(v["client_handshake_traffic_secret"]));
  EXPECT_EQ(to_hex(secrets.server_handshake_traffic_secret), to_hex(v["server_handshake_traffic_secret"]));

  // Each Finished value is keyed with its sender's own handshake traffic secret. The client's
  // covers a later transcript, one that already includes the server's Finished.
  Result<Digest> server_finished =
      compute_finished(secrets.server_handshake_traffic_secret, v.array<32>("certificate_verify_hash"));
  Result<Digest> client_finished =
      compute_finished(secrets.client_handshake_traffic_secret, v.array<32>("server_finished_hash"));
  EXPECT_EQ(to_hex(server_finished.value()), to_hex(v["server_finished"]));
  EXPECT_EQ(to_hex(client_finished.value()), to_hex(v["client_finished"]));

  // Uses the same transcript hash as the client's Finished, so these secrets are available before
  // that message exists.
  Result<ApplicationSecrets> application =
      derive_application_secrets(secrets.master_secret, v.array<32>("server_finished_hash"));
  ASSERT_TRUE(application.ok());
  EXPECT_EQ(to_hex(application.value().client), to_hex(v["client_application_traffic_secret"]));
  EXPECT_EQ(to_hex(application.value().server), to_hex(v["server_application_traffic_secret"]));

  // Needs the hash that includes the client's Finished, so it comes last of the secrets taken from
  // the master secret.
  Result<Secret> resumption_master =
      derive_resumption_master_secret(secrets.master_secret, v.array<32>("client_finished_hash"));
  EXPECT_EQ(to_hex(resumption_master.value()), to_hex(v["resumption_master_secret"]));
  // This PSK is for a later connection and is separate from the `psk` a resumed case started with.
  // The early secret and binder below use it, so full handshakes exercise those derivations too.
  Result<Secret> ticket_psk = derive_resumption_psk(resumption_master.value(), v["ticket_nonce"]);
  EXPECT_EQ(to_hex(ticket_psk.value()), to_hex(v["resumption_psk"]));
  EXPECT_EQ(to_hex(derive_client_early_traffic_secret(ticket_psk.value(), v.array<32>("client_hello_hash")).value()),
            to_hex(v["client_early_traffic_secret"]));
  // The hash covers a ClientHello cut off before its binders, since a binder cannot cover itself.
  EXPECT_EQ(to_hex(compute_psk_binder(ticket_psk.value(), v.array<32>("truncated_hello_hash")).value()),
            to_hex(v["psk_binder"]));

  Result<PacketKeys> keys = derive_packet_keys(application.value().client);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(to_hex(keys.value().key), to_hex(v["client_application_key"]));
  EXPECT_EQ(to_hex(keys.value().iv), to_hex(v["client_application_iv"]));
  EXPECT_EQ(to_hex(keys.value().header_protection_key), to_hex(v["client_application_hp"]));

  // The next generation depends only on the current traffic secret, with no transcript hash
  // involved.
  Result<Secret> next = next_application_secret(application.value().client);
  EXPECT_EQ(to_hex(next.value()), to_hex(v["next_client_application_traffic_secret"]));
  // The header-protection key is handed over from the first generation because only the key and IV
  // are derived from the new secret.
  Result<PacketKeys> next_keys = derive_updated_packet_keys(next.value(), keys.value().header_protection_key);
  ASSERT_TRUE(next_keys.ok());
  EXPECT_EQ(to_hex(next_keys.value().key), to_hex(v["next_client_application_key"]));
  EXPECT_EQ(to_hex(next_keys.value().iv), to_hex(v["next_client_application_iv"]));
  EXPECT_EQ(to_hex(next_keys.value().header_protection_key), to_hex(v["client_application_hp"]))
      << "a key update keeps the header-protection key";
}

INSTANTIATE_TEST_SUITE_P(FullAndResumed, KeyScheduleVectors,
                         ::testing::ValuesIn(load_vectors("tls_key_schedule_vectors.txt")),
                         [](const ::testing::TestParamInfo<VectorCase>& info) {
                           // GoogleTest does not accept spaces in parameter names, so "full
                           // handshake" becomes "full_handshake". Names must also stay unique
                           // after the replacement.
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

TEST(VerifyFinished, AcceptsOnlyTheExactValue) {
  const std::vector<VectorCase> cases = load_vectors("tls_key_schedule_vectors.txt");
  // Refers into `cases`, so the list has to stay alive for the whole test.
  const VectorCase& v = find_case(cases, "full handshake");
  const Secret base = v.array<32>("server_handshake_traffic_secret");
  const Digest hash = v.array<32>("certificate_verify_hash");
  const std::vector<uint8_t> good = v["server_finished"];
  EXPECT_EQ(verify_finished(base, hash, good), Error::None);

  // Flips the lowest bit of one byte at a time, so a comparison that skipped any position would be
  // caught.
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x01;
    EXPECT_EQ(verify_finished(base, hash, bad), Error::DecryptError) << "byte " << i;
  }
  // A correct 31-byte prefix must fail, as must the correct value with a byte appended below: the
  // length has to match as well as the content.
  EXPECT_EQ(verify_finished(base, hash, std::span(good).first(31)), Error::DecryptError);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(verify_finished(base, hash, longer), Error::DecryptError);
  // The right value under another transcript or the other side's secret fails.
  EXPECT_EQ(verify_finished(base, v.array<32>("server_finished_hash"), good), Error::DecryptError);
  // Transcript and value are right here and only the key belongs to the other side, so a Finished
  // cannot be accepted as if sent by the peer.
  EXPECT_EQ(verify_finished(v.array<32>("client_handshake_traffic_secret"), hash, good), Error::DecryptError);
}

}  // namespace
}  // namespace wirl::tls
