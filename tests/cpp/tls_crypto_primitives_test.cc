// Tests of the crypto layer's hash, MAC, AES and X25519 primitives against
// published vectors (FIPS 180-4 examples, RFC 4231, FIPS 197, test case 2 of
// the GCM definition, RFC 7748), and of the state rules the rest of
// the TLS code relies on: a copyable hash state, GCM restoring the ciphertext
// after a failed open, and contexts surviving re-keying.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/crypto_aes.h"
#include "tls/crypto_hash.h"
#include "tls/crypto_x25519.h"
#include "tls_test_support.h"

namespace wirl::tls {
namespace {

using testing::array_from_hex;
using testing::text_bytes;
using testing::from_hex;
using testing::to_hex;

// A message with its expected SHA-256 digest in lowercase hex, the form in which to_hex output is
// compared.
struct HashCase {
  const char* name;
  std::string message;
  const char* digest;
};

// The order matters, since later tests use index 0 as the empty digest and index 1 as the digest
// of "abc". The last message has 56 bytes; padding needs at least 9 more, and 65 bytes no longer
// fit one 64-byte block, so a second one is processed.
const HashCase kSha256Cases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

// Checks the one-shot function and the running hash against the same digest, so an error in how
// the running hash buffers partial input cannot hide.
TEST(Sha256, OneShotAndStreamingAtEverySplitAgreeWithPublishedDigests) {
  for (const HashCase& test : kSha256Cases) {
    SCOPED_TRACE(test.name);
    Result<Digest> one_shot = sha256(text_bytes(test.message));
    ASSERT_TRUE(one_shot.ok());
    EXPECT_EQ(to_hex(one_shot.value()), test.digest);
    // The bound is inclusive, so both empty halves are tried. "abc" is split at 0, 1, 2 and 3, and
    // the empty message still gets one pass with two empty updates.
    for (size_t split = 0; split <= test.message.size(); ++split) {
      Sha256 running;
      std::span<const uint8_t> message = text_bytes(test.message);
      ASSERT_EQ(running.update(message.first(split)), Error::None);
      ASSERT_EQ(running.update(message.subspan(split)), Error::None);
      Result<Digest> digest = running.digest();
      ASSERT_TRUE(digest.ok());
      EXPECT_EQ(to_hex(digest.value()), test.digest) << "split at " << split;
    }
  }
}

TEST(Sha256, ReadingTheDigestDoesNotEndTheRunningHash) {
  Sha256 transcript;
  ASSERT_EQ(transcript.update(text_bytes("ab")), Error::None);
  // Taken in the middle of the message. If digest() finalised the state itself, the update with
  // "c" would fail or give something other than the digest of "abc".
  Result<Digest> partial = transcript.digest();
  ASSERT_EQ(transcript.update(text_bytes("c")), Error::None);
  Result<Digest> full = transcript.digest();
  ASSERT_TRUE(partial.ok() && full.ok());
  EXPECT_EQ(to_hex(partial.value()), to_hex(sha256(text_bytes("ab")).value()));
  EXPECT_EQ(to_hex(full.value()), kSha256Cases[1].digest);
}

// Both objects continue from "ab" with different bytes, so any state shared between them would
// spoil at least one of the digests.
TEST(Sha256, CopiesContinueIndependently) {
  Sha256 original;
  ASSERT_EQ(original.update(text_bytes("ab")), Error::None);
  Sha256 copy;
  ASSERT_EQ(copy.copy_from(original), Error::None);
  ASSERT_EQ(copy.update(text_bytes("c")), Error::None);
  ASSERT_EQ(original.update(text_bytes("x")), Error::None);
  EXPECT_EQ(to_hex(copy.digest().value()), kSha256Cases[1].digest);
  EXPECT_EQ(to_hex(original.digest().value()), to_hex(sha256(text_bytes("abx")).value()));

  // The digest was already read from `original`, yet the moved state must still stand for "abx".
  // `original` is not used again after the move.
  Sha256 moved(std::move(original));
  EXPECT_EQ(to_hex(moved.digest().value()), to_hex(sha256(text_bytes("abx")).value()));
  // reset() must return the object to the state before any input, which the digest of the empty
  // message proves.
  moved.reset();
  EXPECT_EQ(to_hex(moved.digest().value()), kSha256Cases[0].digest);
}

// A key and message with the expected MAC in hex. The key is a byte vector because its length is
// what sets the rows apart.
struct HmacCase {
  const char* name;
  std::vector<uint8_t> key;
  std::string message;
  const char* mac;
};

// HMAC pads keys of up to 64 bytes to a full block and hashes longer ones first. The 20-byte and
// 4-byte keys take the first path and the 131-byte key the second.
TEST(HmacSha256, MatchesRfc4231) {
  const HmacCase cases[] = {
      {"case 1", std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2 short key", {'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 6 key longer than a block", std::vector<uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const HmacCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::span<const uint8_t> message = text_bytes(test.message);
    Result<Digest> whole = hmac_sha256(test.key, {message});
    // The message is passed as a list of parts that must count as their concatenation. The empty
    // middle part must add nothing, and each message is longer than 3 bytes, so first(3) stays in
    // range.
    Result<Digest> in_parts = hmac_sha256(test.key, {message.first(3), {}, message.subspan(3)});
    ASSERT_TRUE(whole.ok() && in_parts.ok());
    EXPECT_EQ(to_hex(whole.value()), test.mac);
    EXPECT_EQ(to_hex(in_parts.value()), test.mac);
  }
}

TEST(Aes128Block, EncryptsTheFips197ExampleAndFollowsRekeying) {
  Aes128Block block;
  std::array<uint8_t, 16> out{};
  const auto plaintext = array_from_hex<16>("00112233445566778899aabbccddeeff");
  // Without a key, encrypt must report an error instead of producing output.
  EXPECT_EQ(block.encrypt(plaintext, out), Error::ProtocolViolation) << "no key yet";

  ASSERT_EQ(block.set_key(array_from_hex<16>("000102030405060708090a0b0c0d0e0f")), Error::None);
  ASSERT_EQ(block.encrypt(plaintext, out), Error::None);
  EXPECT_EQ(to_hex(out), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // Same block again: ECB keeps no state between blocks.
  ASSERT_EQ(block.encrypt(plaintext, out), Error::None);
  EXPECT_EQ(to_hex(out), "69c4e0d86a7b0430d8cdb78070b4c55a");

  // The object already holds a key here. The next result must depend on the new key alone, so
  // round keys left over from the first one would show.
  ASSERT_EQ(block.set_key(std::array<uint8_t, 16>{}), Error::None);
  ASSERT_EQ(block.encrypt(std::array<uint8_t, 16>{}, out), Error::None);
  EXPECT_EQ(to_hex(out), "66e94bd4ef8a2c3b884cfa59ca342b2e");
}

// GoogleTest builds a new fixture for each test, so a test that changes or clears the key of
// `aead_` does not affect the others.
class Aes128GcmTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can take it that `aead_`
  // has its key.
  void SetUp() override { ASSERT_EQ(aead_.set_key(key_), Error::None); }

  const std::array<uint8_t, 16> key_ = array_from_hex<16>("feffe9928665731c6d6a8f9467308308");
  const std::array<uint8_t, 12> nonce_ = array_from_hex<12>("cafebabefacedbaddecaf888");
  const std::vector<uint8_t> header_ = from_hex("c3000000010102");
  // 20 bytes make one full AES block and a partial one of 4 bytes, so the handling of an
  // incomplete last block is covered too.
  const std::vector<uint8_t> plaintext_ = from_hex("0102030405060708090a0b0c0d0e0f1011121314");
  Aes128Gcm aead_;
};

TEST_F(Aes128GcmTest, ZeroKeyZeroNonceMatchesPublishedGcmTestCase2) {
  Aes128Gcm aead;
  ASSERT_EQ(aead.set_key(std::array<uint8_t, 16>{}), Error::None);
  // seal and open work in place: the buffer goes in as plaintext and comes out as ciphertext,
  // while the tag has an array of its own.
  std::array<uint8_t, 16> data{};
  std::array<uint8_t, 16> tag{};
  ASSERT_EQ(aead.seal(std::array<uint8_t, 12>{}, {}, data, tag), Error::None);
  EXPECT_EQ(to_hex(data), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(to_hex(tag), "ab6e47d42cec13bdf53a67b21257bddf");
  // An empty plaintext gives just the tag (test case 1).
  ASSERT_EQ(aead.seal(std::array<uint8_t, 12>{}, {}, {}, tag), Error::None);
  EXPECT_EQ(to_hex(tag), "58e2fccefa7e3061367f1d57a4e7455a");
}

TEST_F(Aes128GcmTest, AdditionalDataInPartsEqualsTheConcatenation) {
  // Two copies, because each seal overwrites its buffer. Key and nonce are the same for both, so
  // any difference can come only from how the header was divided.
  std::vector<uint8_t> whole = plaintext_;
  std::vector<uint8_t> parts = plaintext_;
  std::array<uint8_t, 16> whole_tag{};
  std::array<uint8_t, 16> parts_tag{};
  std::span<const uint8_t> header(header_);
  ASSERT_EQ(aead_.seal(nonce_, {header}, whole, whole_tag), Error::None);
  // The 7-byte header is split into 2 and 5 bytes. The tag has to depend on the bytes and not on
  // where the parts meet.
  ASSERT_EQ(aead_.seal(nonce_, {header.first(2), header.subspan(2)}, parts, parts_tag), Error::None);
  EXPECT_EQ(whole, parts);
  EXPECT_EQ(whole_tag, parts_tag);
  ASSERT_EQ(aead_.open(nonce_, {header}, whole, whole_tag), Error::None);
  EXPECT_EQ(whole, plaintext_);
}

// Every kind of tampering fails the open and leaves the ciphertext as it was,
// so the caller can try another key on the same bytes.
TEST_F(Aes128GcmTest, AnyAlterationFailsAndRestoresTheCiphertext) {
  std::vector<uint8_t> sealed = plaintext_;
  std::array<uint8_t, 16> tag{};
  ASSERT_EQ(aead_.seal(nonce_, {header_}, sealed, tag), Error::None);

  // Holds one byte index for each input of open(). Each row sets exactly one of them, so a failure
  // can be traced to a single input.
  struct Alteration {
    const char* name;
    size_t ciphertext_byte;  // SIZE_MAX: leave alone
    size_t tag_byte;
    size_t header_byte;
    size_t nonce_byte;
  };
  const Alteration alterations[] = {
      {"ciphertext first byte", 0, SIZE_MAX, SIZE_MAX, SIZE_MAX},
      {"ciphertext last byte", 19, SIZE_MAX, SIZE_MAX, SIZE_MAX},
      {"tag", SIZE_MAX, 15, SIZE_MAX, SIZE_MAX},
      {"associated data", SIZE_MAX, SIZE_MAX, 3, SIZE_MAX},
      {"nonce", SIZE_MAX, SIZE_MAX, SIZE_MAX, 11},
  };
  for (const Alteration& alteration : alterations) {
    SCOPED_TRACE(alteration.name);
    // Fresh copies for each row, so alterations do not add up and `sealed` is still intact for the
    // last check.
    std::vector<uint8_t> data = sealed;
    std::array<uint8_t, 16> bad_tag = tag;
    std::vector<uint8_t> header = header_;
    std::array<uint8_t, 12> nonce = nonce_;
    if (alteration.ciphertext_byte != SIZE_MAX) data[alteration.ciphertext_byte] ^= 0x01;
    // Index 15 and the top bit: the change is in the last byte of the tag, so a comparison that
    // stopped early would miss it.
    if (alteration.tag_byte != SIZE_MAX) bad_tag[alteration.tag_byte] ^= 0x80;
    if (alteration.header_byte != SIZE_MAX) header[alteration.header_byte] ^= 0x04;
    if (alteration.nonce_byte != SIZE_MAX) nonce[alteration.nonce_byte] ^= 0x01;
    // Recorded after the alteration, because a failed open has to give back the bytes it received,
    // altered byte included, and not the original ciphertext.
    const std::vector<uint8_t> before = data;
    EXPECT_EQ(aead_.open(nonce, {header}, data, bad_tag), Error::DecryptError);
    EXPECT_EQ(data, before);
  }
  // The untouched packet still opens after the failures.
  ASSERT_EQ(aead_.open(nonce_, {header_}, sealed, tag), Error::None);
  EXPECT_EQ(sealed, plaintext_);
}

TEST_F(Aes128GcmTest, RekeyingReplacesTheKeyAndClearForgetsIt) {
  std::vector<uint8_t> data = plaintext_;
  std::array<uint8_t, 16> tag{};
  ASSERT_EQ(aead_.seal(nonce_, {}, data, tag), Error::None);
  ASSERT_EQ(aead_.set_key(std::array<uint8_t, 16>{}), Error::None);
  // The other key must fail and leave the ciphertext as it was. The open with the original key
  // just below works on the same buffer and depends on that.
  EXPECT_EQ(aead_.open(nonce_, {}, data, tag), Error::DecryptError);
  ASSERT_EQ(aead_.set_key(key_), Error::None);
  EXPECT_EQ(aead_.open(nonce_, {}, data, tag), Error::None);

  // After clear() the object behaves like one that never had a key: has_key() is false and seal()
  // refuses with ProtocolViolation, as Aes128Block does before its first key.
  aead_.clear();
  EXPECT_FALSE(aead_.has_key());
  EXPECT_EQ(aead_.seal(nonce_, {}, data, tag), Error::ProtocolViolation);
}

// All three values are 32-byte strings in hex, in the little-endian byte order that X25519 uses.
struct X25519Case {
  const char* name;
  const char* private_key;
  const char* peer_public_key;
  const char* shared_secret;
};

TEST(X25519, MatchesRfc7748) {
  // RFC 7748 §5.2 (first vector) and §6.1 (both directions).
  const X25519Case cases[] = {
      {"5.2 vector 1", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"6.1 alice", "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"6.1 bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const X25519Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto private_key = array_from_hex<32>(test.private_key);
    // x25519_shared_secret also takes the caller's own public key, so it is derived first from the
    // private key of the row.
    Result<X25519Key> public_key = x25519_public_key(private_key);
    ASSERT_TRUE(public_key.ok());
    Result<X25519Key> shared = x25519_shared_secret(private_key, public_key.value(),
                                                    array_from_hex<32>(test.peer_public_key));
    ASSERT_TRUE(shared.ok());
    // The alice and bob rows list the same secret, so passing both shows that the two sides agree
    // as well as that each matches the vector.
    EXPECT_EQ(to_hex(shared.value()), test.shared_secret);
  }
  // Row 1 is alice. Her public key must equal the peer key listed in the bob row, which checks
  // x25519_public_key on its own and not just through the shared secret.
  Result<X25519Key> alice = x25519_public_key(array_from_hex<32>(cases[1].private_key));
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(to_hex(alice.value()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(X25519, LowOrderPeerKeysAreRejected) {
  // The same private key that works in the alice row above, so a rejection here can only be due to
  // the peer's value.
  const auto private_key = array_from_hex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Result<X25519Key> public_key = x25519_public_key(private_key);
  ASSERT_TRUE(public_key.ok());
  // u = 0 and u = 1 lie in the small subgroup: every clamped scalar maps them
  // to the all-zero output (RFC 7748 §6.1).
  const char* low_order_points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  // The third value is a point of order 8. Clamping makes each scalar a multiple of 8, so this
  // point also ends at the all-zero output.
  for (const char* point : low_order_points) {
    SCOPED_TRACE(point);
    Result<X25519Key> shared = x25519_shared_secret(private_key, public_key.value(), array_from_hex<32>(point));
    // The exchange must end in an error and not return the all-zero secret, which would be the
    // same for any private key.
    EXPECT_EQ(shared.error(), Error::IdentityElement);
  }
}

}  // namespace
}  // namespace wirl::tls
