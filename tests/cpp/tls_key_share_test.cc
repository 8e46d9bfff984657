// The key-exchange groups: P-256 ECDH against RFC 5903 §8.1, a key pair for
// each group agreeing with its peer's, and every P-256 share RFC 8446
// §4.2.8.2 refuses.
#include <gtest/gtest.h>

#include "tls/crypto_p256.h"
#include "tls/key_share.h"
#include "tls_handshake_test_support.h"

namespace wirl::tls {
namespace {

using namespace testing;

// Tests P-256 arithmetic directly, then key agreement through KeyShareKey. A KeyShareKey must
// first run generate(), which turns a group and a 32-byte seed into a key pair; public_key() then
// supplies the bytes for the peer, and shared_secret() combines the peer's bytes with the private
// key. Fixed seeds make every run repeatable. The refusal test starts from a share that is known
// to work, so that many of its bad inputs differ from it in one respect only.
TEST(KeyShare, P256DiffieHellmanMatchesRfc5903) {
  // RFC 5903 §8.1: the initiator's scalar i, the responder's public value
  // g^r, and the X coordinate of g^ir.
  const P256Scalar i = array_from_hex<32>("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
  const P256Scalar r = array_from_hex<32>("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53");
  // Uncompressed form: the prefix 04, then 32 bytes of X and 32 of Y, 65 bytes or 130 hex digits.
  const std::string g_i = "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
                          "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
  const std::string g_r = "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
                          "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
  Result<P256Point> public_i = p256_multiply_base(i);
  ASSERT_TRUE(public_i.ok());
  EXPECT_EQ(to_hex(public_i.value()), g_i);
  // Pairs each scalar with the other side's public value; both products must have the same X
  // coordinate.
  for (const auto& [scalar, peer] : {std::pair{i, g_r}, std::pair{r, g_i}}) {
    Result<P256Point> decoded = p256_decode_point(from_hex(peer));
    ASSERT_TRUE(decoded.ok());
    Result<P256Point> product = p256_multiply(scalar, decoded.value());
    ASSERT_TRUE(product.ok());
    EXPECT_EQ(to_hex(p256_point_x(product.value())),
              "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
  }
  // A zero scalar yields the identity, which has no X coordinate to use as a secret, so it must
  // come back as an error.
  EXPECT_EQ(p256_multiply(P256Scalar{}, p256_decode_point(from_hex(g_r)).value()).error(), Error::IdentityElement);
}

TEST(KeyShare, BothSidesOfEachGroupAgree) {
  std::array<uint8_t, 32> seed_a{}, seed_b{};
  // The seeds differ so that the two sides hold different keys and agreement is not trivial.
  seed_a.fill(0x5a);
  seed_b.fill(0xa5);
  for (uint16_t group : kKeyExchangeGroups) {
    SCOPED_TRACE(group);
    KeyShareKey a, b;
    ASSERT_EQ(a.generate(group, seed_a), Error::None);
    ASSERT_EQ(b.generate(group, seed_b), Error::None);
    EXPECT_EQ(a.group(), group);
    // The share length depends on the group, so it is checked against key_share_size() and not a
    // constant.
    EXPECT_EQ(a.public_key().size(), key_share_size(group));
    Result<Secret> ab = a.shared_secret(b.public_key());
    Result<Secret> ba = b.shared_secret(a.public_key());
    ASSERT_TRUE(ab.ok() && ba.ok());
    EXPECT_EQ(ab.value(), ba.value());
    // The same seed gives the same key; another group, another key.
    KeyShareKey again;
    ASSERT_EQ(again.generate(group, seed_a), Error::None);
    EXPECT_TRUE(std::ranges::equal(again.public_key(), a.public_key()));
  }
  KeyShareKey x25519, p256;
  ASSERT_EQ(x25519.generate(kGroupX25519, seed_a), Error::None);
  ASSERT_EQ(p256.generate(kGroupSecp256r1, seed_a), Error::None);
  // Skips the 04 prefix and takes the 32 bytes of X. Comparing the whole 65-byte share would prove
  // nothing, since the lengths alone would differ.
  EXPECT_FALSE(std::ranges::equal(x25519.public_key(), p256.public_key().subspan(1, 32)));
  KeyShareKey unknown;
  // A group that generate() does not support leaves the object without a key, so the
  // shared_secret() call that follows fails with the same error.
  EXPECT_EQ(unknown.generate(0x0018, seed_a), Error::LocalProtocol);
  EXPECT_EQ(unknown.shared_secret(x25519.public_key()).error(), Error::LocalProtocol);
}

TEST(KeyShare, InvalidPeerSharesAreRefused) {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x33);
  KeyShareKey p256, x25519;
  ASSERT_EQ(p256.generate(kGroupSecp256r1, seed), Error::None);
  ASSERT_EQ(x25519.generate(kGroupX25519, seed), Error::None);
  // This is the key's own public share, which is a legitimate peer value too, so the first case
  // below can expect success.
  const Bytes valid = bytes_of(p256.public_key());
  // Edits a copy, so `valid` stays intact for the other cases.
  auto edited = [&](auto edit) {
    Bytes share = valid;
    edit(share);
    return share;
  };
  // The field prime of P-256. Coordinates must be smaller than it, so an X equal to it is refused
  // and not reduced to 0.
  const Bytes p_bytes = from_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // The compressed case names the same point as `valid`: its prefix is 03 when the last byte of Y
  // is odd and 02 when it is even. Only the form is at fault there, not the point.
  struct Case {
    const char* name;
    Bytes share;
    Error expected;
  } cases[] = {
      {"valid", valid, Error::None},
      {"compressed form (RFC 8446 §4.2.8.2)", concat({from_hex(valid[64] & 1 ? "03" : "02"),
                                                            Bytes(valid.begin() + 1, valid.begin() + 33)}),
       Error::InvalidEncoding},
      {"hybrid prefix 06", edited([](Bytes& s) { s[0] = 0x06; }), Error::InvalidEncoding},
      {"off the curve", edited([](Bytes& s) { s[64] ^= 1; }), Error::InvalidEncoding},
      {"X equal to p", concat({from_hex("04"), p_bytes, Bytes(valid.begin() + 33, valid.end())}),
       Error::InvalidEncoding},
      {"all zero", Bytes(65, 0), Error::InvalidEncoding},
      {"identity encoding", from_hex("00"), Error::InvalidEncoding},
      {"64 bytes", Bytes(valid.begin(), valid.end() - 1), Error::InvalidEncoding},
      {"an X25519 key", bytes_of(x25519.public_key()), Error::InvalidEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Secret> shared = p256.shared_secret(c.share);
    // error() is read only on failure; success is mapped to Error::None so that one comparison
    // serves both outcomes.
    EXPECT_EQ(shared.ok() ? Error::None : shared.error(), c.expected);
  }
  // X25519: the wrong size, and a low-order point (RFC 8446 §7.4.2).
  EXPECT_EQ(x25519.shared_secret(valid).error(), Error::InvalidEncoding);
  // This share has the right length, unlike the 65-byte one above, so the refusal has a different
  // cause and a different error.
  EXPECT_EQ(x25519.shared_secret(Bytes(32, 0)).error(), Error::IdentityElement);
}

}  // namespace
}  // namespace wirl::tls
