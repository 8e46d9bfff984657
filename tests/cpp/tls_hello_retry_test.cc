// Key exchange with x25519 and secp256r1 and the HelloRetryRequest (RFC 8446
// §4.1.4, §4.2.8, §4.4.1): this library's client and server agree on a group
// directly or after one retry, from a table of group configurations; the
// client refuses every retry it cannot answer and a ServerHello that does not
// follow the retry; the server refuses a second ClientHello that differs
// from the first beyond what a retry may change.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tls/key_share.h"
#include "tls/server_messages.h"
#include "tls_handshake_test_support.h"

namespace wirl::tls {
namespace {

using namespace testing;

// The tests below write these groups as wire bytes too: 001d is x25519 and 0017 is secp256r1, most
// significant byte first.
constexpr uint16_t kX25519 = kGroupX25519, kP256 = kGroupSecp256r1;
// Extension numbers as they stand in the two-byte type field; extension_types and extension_data
// compare against them directly.
constexpr uint16_t kKeyShare = 51, kCookie = 44, kVersions = 43, kPsk = 41, kEarly = 42, kAlpn = 16;
// A retry has no handshake type of its own. It is a ServerHello whose random equals this value, so
// server_hello_with builds either message depending on the random it is given.
const Bytes kRetryRandom = from_hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");

// Both sides completed with the same keys and secrets: which they can only
// have if their transcripts agree.
void expect_agreement(HandshakePair& pair) {
  // A failing ASSERT returns from this helper only, so the calling test carries on. The alert is
  // printed as a number because the error alone does not say which check refused the handshake.
  ASSERT_EQ(pair.client_error, Error::None) << static_cast<int>(pair.client.alert());
  ASSERT_EQ(pair.server_error, Error::None) << static_cast<int>(pair.server.failure_alert());
  ASSERT_TRUE(pair.client.complete() && pair.server.complete());
  HandshakeKeys& client = pair.client_side.keys;
  HandshakeKeys& server = pair.server_side.keys;
  // Directions are crossed, since what one side sends with is what the other receives with.
  // Comparing send with send would fail on a correct handshake.
  EXPECT_TRUE(same_keys(client.handshake_send.keys(), server.handshake_receive.keys()));
  EXPECT_TRUE(same_keys(server.handshake_send.keys(), client.handshake_receive.keys()));
  EXPECT_EQ(client.one_rtt.send_secret(), server.one_rtt.receive_secret());
  EXPECT_EQ(server.one_rtt.send_secret(), client.one_rtt.receive_secret());
  // Both must be present before they are dereferenced. In TLS 1.3 this secret covers the
  // transcript up to the client's Finished, so it also catches a divergence later than the ones
  // the traffic secrets can show.
  ASSERT_TRUE(pair.client.resumption_master_secret() && pair.server.resumption_master_secret());
  EXPECT_EQ(*pair.client.resumption_master_secret(), *pair.server.resumption_master_secret());
  // A handshake can complete with stray bytes still waiting at some level, so every inbox of both
  // sides has to be empty as well.
  for (const Endpoint* side : {&pair.client_side, &pair.server_side}) {
    for (const Bytes& left : side->inbox) EXPECT_TRUE(left.empty()) << "CRYPTO bytes left unconsumed";
  }
}

// The messages of a ClientHello's or ServerHello's extensions block.
std::span<const uint8_t> hello_extensions(std::span<const uint8_t> message, bool client_hello) {
  // Walks the fixed layout up to the extensions: header, version and random, then the session ID
  // with its one-byte length. The result is a view into `message`, so the caller must keep those
  // bytes alive. EXPECT is used because ASSERT cannot return from a function with a result.
  ByteReader reader(message.subspan(kHandshakeHeaderSize));
  std::span<const uint8_t> field;
  EXPECT_TRUE(reader.read_bytes(2 + 32, field));
  EXPECT_TRUE(read_vector(reader, 1, field));
  if (client_hello) {
    // A ClientHello lists cipher suites behind a two-byte length and compression methods behind a
    // one-byte length.
    EXPECT_TRUE(read_vector(reader, 2, field) && read_vector(reader, 1, field));
  } else {
    // A ServerHello has just the chosen suite (2 bytes) and compression method (1 byte), with no
    // lengths. Passing the wrong `client_hello` would misread everything after this point.
    EXPECT_TRUE(reader.read_bytes(3, field));
  }
  EXPECT_TRUE(read_vector(reader, 2, field));
  return field;
}

// Runs a full handshake for each row and each piece size, then checks that both sides report the
// same group and the same answer to whether a retry took place.
TEST(TlsHelloRetry, GroupsAgreeDirectlyOrAfterOneRetry) {
  static constexpr uint16_t kBoth[] = {kX25519, kP256};
  static constexpr uint16_t kP256First[] = {kP256, kX25519};
  static constexpr uint16_t kOnlyX25519[] = {kX25519};
  static constexpr uint16_t kOnlyP256[] = {kP256};
  struct Case {
    const char* name;
    // Empty selects the default, which the supported_groups check below expects to be x25519
    // followed by P-256.
    std::span<const uint16_t> client_groups;
    bool client_share;  // the first ClientHello carries a share
    // The order matters only when no usable share arrived. With the default list the server takes
    // a P-256 share directly, but given {P-256, x25519} and no share it asks for P-256, although
    // the client listed x25519 first.
    std::span<const uint16_t> server_groups;
    bool retry;
    uint16_t group;  // agreed; 0: the server refuses with handshake_failure
  } cases[] = {
      {"defaults: x25519", {}, true, {}, false, kX25519},
      {"client sends a P-256 share directly", kOnlyP256, true, {}, false, kP256},
      {"client prefers P-256, server takes its share", kP256First, true, {}, false, kP256},
      {"server accepts only P-256: retry", kBoth, true, kOnlyP256, true, kP256},
      {"client offers only P-256 without a share: retry", kOnlyP256, false, {}, true, kP256},
      {"client offers both without a share: retry for x25519", kBoth, false, {}, true, kX25519},
      {"server prefers P-256 for its retry", kBoth, false, kP256First, true, kP256},
      {"no common group", kOnlyX25519, true, kOnlyP256, false, 0},
  };
  for (const Case& c : cases) {
    // 0 offers all the bytes at once. 1 and 7 make `feed` offer growing prefixes, so messages, the
    // retry and second ClientHello included, are also seen incomplete and must be left unconsumed
    // until whole.
    for (size_t step : {0, 1, 7}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << step);
      HandshakePair pair;
      pair.client_config.key_exchange_groups = c.client_groups;
      pair.client_config.initial_key_share = c.client_share;
      pair.server_config.key_exchange_groups = c.server_groups;
      pair.start();
      // Copied before run(), whose first transfer empties the client's queue.
      const Bytes first_hello = pair.client_side.out(EncryptionLevel::Initial);
      pair.run(step);
      // With no group in common a retry could not help, so the server must fail without having
      // asked for one. The agreement checks do not apply to this row.
      if (c.group == 0) {
        EXPECT_EQ(pair.server_error, Error::ProtocolViolation);
        EXPECT_EQ(pair.server.failure_alert(), TlsAlert::HandshakeFailure);
        EXPECT_FALSE(pair.server.hello_retry_requested());
        continue;
      }
      expect_agreement(pair);
      EXPECT_EQ(pair.client.hello_retry_requested(), c.retry);
      EXPECT_EQ(pair.server.hello_retry_requested(), c.retry);
      EXPECT_EQ(pair.client.key_exchange_group(), c.group);
      EXPECT_EQ(pair.server.key_exchange_group(), c.group);
      // supported_groups lists what was configured, in order.
      std::span<const uint16_t> offered = c.client_groups.empty() ? std::span<const uint16_t>(kBoth) : c.client_groups;
      // The expected value is a two-byte length in bytes, then each group high byte first. For the
      // default pair that is 2 * 2 = 4, giving 00 04 00 1d 00 17.
      Bytes groups{0, static_cast<uint8_t>(offered.size() * 2)};
      for (uint16_t group : offered) groups.insert(groups.end(), {static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)});
      // 10 is the supported_groups extension.
      EXPECT_EQ(*extension_data(hello_extensions(first_hello, true), 10), groups);
    }
  }
}

// The messages exchanged in a retry, as each side queued them: the retry's
// layout, the second ClientHello's changes, and the transcript both sides
// built (RFC 8446 §4.4.1), recomputed here from the bytes.
TEST(TlsHelloRetry, RetryMessagesAndTranscript) {
  // The client keeps its defaults and shares x25519, so a server limited to P-256 has to send a
  // retry. The messages are moved by hand up to the second ClientHello because run() would clear
  // each queue before it could be copied.
  static constexpr uint16_t kOnlyP256[] = {kP256};
  HandshakePair pair;
  pair.server_config.key_exchange_groups = kOnlyP256;
  pair.start();
  const Bytes first_hello = pair.client_side.out(EncryptionLevel::Initial);
  transfer(pair.client_side, pair.server_side);
  auto server_process = [&](EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
    return pair.server.process(level, data, io);
  };
  auto client_process = [&](EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
    return pair.client.process(level, data, io);
  };
  ASSERT_EQ(feed(pair.server_side, EncryptionLevel::Initial, 0, server_process), Error::None);
  const Bytes retry = pair.server_side.out(EncryptionLevel::Initial);
  // A retry settles no secret: the server stays at stage 0 waiting for another ClientHello, with
  // nothing queued at the Handshake level and no handshake keys.
  EXPECT_EQ(pair.server.stage(), 0);
  EXPECT_TRUE(pair.server_side.out(EncryptionLevel::Handshake).empty());
  EXPECT_FALSE(pair.server_side.keys.handshake_send.installed());
  // A ServerHello with the special random, the fixed fields, then
  // supported_versions and the selected group alone (no cookie).
  ASSERT_EQ(split_messages(retry).size(), 1u);
  // The length 0x34 is 52: version 2, random 32, empty session ID 1, suite 2, compression 1,
  // extensions length 2, and two extensions of 4 + 2 bytes each.
  EXPECT_EQ(Bytes(retry.begin(), retry.begin() + 4 + 2 + 32 + 4),
            concat({from_hex("02000034 0303"), kRetryRandom, from_hex("00 1301 00")}));
  std::span<const uint8_t> retry_extensions = hello_extensions(retry, false);
  EXPECT_EQ(extension_types(retry_extensions), (std::vector<uint16_t>{kVersions, kKeyShare}));
  // In a retry the key_share holds the bare group, with neither a length nor a key.
  EXPECT_EQ(*extension_data(retry_extensions, kKeyShare), from_hex("0017"));

  transfer(pair.server_side, pair.client_side);
  ASSERT_EQ(feed(pair.client_side, EncryptionLevel::Initial, 0, client_process), Error::None);
  EXPECT_EQ(pair.client.stage(), 1);
  // The transfer above already emptied the first ClientHello from this queue, so only the answer
  // to the retry is in it.
  const Bytes second_hello = pair.client_side.out(EncryptionLevel::Initial);
  ASSERT_EQ(split_messages(second_hello).size(), 1u);
  // The same random; the key_share now one P-256 share; everything else as before.
  EXPECT_TRUE(std::equal(first_hello.begin() + 6, first_hello.begin() + 38, second_hello.begin() + 6));
  std::span<const uint8_t> first_extensions = hello_extensions(first_hello, true);
  std::span<const uint8_t> second_extensions = hello_extensions(second_hello, true);
  // Comparing the type lists first makes the loop below sufficient: no extension can have been
  // added, dropped or moved.
  EXPECT_EQ(extension_types(first_extensions), extension_types(second_extensions));
  for (uint16_t type : extension_types(first_extensions)) {
    if (type != kKeyShare) EXPECT_EQ(extension_data(first_extensions, type), extension_data(second_extensions, type));
  }
  Bytes share = *extension_data(second_extensions, kKeyShare);
  // List length 2, then group and key length 4, then a 65-byte point. The prefix checked next
  // agrees: 0x0045 is 69 = 4 + 65, and 0x0041 is 65.
  ASSERT_EQ(share.size(), 2u + 4 + 65);
  EXPECT_EQ(Bytes(share.begin(), share.begin() + 6), from_hex("0045 0017 0041"));
  // 0x04 marks an uncompressed point, X followed by Y.
  EXPECT_EQ(share[6], 0x04);

  pair.run();
  expect_agreement(pair);
  // The handshake secrets follow from a transcript that starts with the
  // message_hash of the first ClientHello, then the retry, the second
  // ClientHello and the ServerHello. The ServerHello the client took is not
  // kept: a fresh server with the same configuration writes it again.
  Endpoint replay;
  // The replay yields the same bytes because the random and ephemeral seed are fixed in the
  // configuration and the connection IDs are the same defaults. The comparison with `retry` below
  // confirms it for the first message.
  replay.ids = default_ids();
  ServerHandshake server;
  ASSERT_EQ(server.start(pair.server_config), Error::None);
  ASSERT_TRUE(server.process(EncryptionLevel::Initial, first_hello, replay.io()).ok());
  EXPECT_EQ(replay.out(EncryptionLevel::Initial), retry);
  // Drops the retry from the Initial queue so that the next read returns the ServerHello alone, as
  // the transcript needs.
  replay.crypto_out[0].clear();
  ASSERT_TRUE(server.process(EncryptionLevel::Initial, second_hello, replay.io()).ok());
  const Bytes server_hello = replay.out(EncryptionLevel::Initial);
  Bytes server_share = *extension_data(hello_extensions(server_hello, false), kKeyShare);
  // A ServerHello carries a single share without the outer list length, hence 4 + 65 here against
  // 2 + 4 + 65 in the ClientHello.
  ASSERT_EQ(server_share.size(), 4u + 65);
  EXPECT_EQ(Bytes(server_share.begin(), server_share.begin() + 4), from_hex("0017 0041"));

  // Rebuilds the client's P-256 key from its configured seed. The public key must equal the one
  // sent, found after the 6 bytes of lengths and group, or the shared secret below would be
  // unrelated to the handshake.
  KeyShareKey client_key;
  ASSERT_EQ(client_key.generate(kP256, pair.client_config.ephemeral_seed), Error::None);
  EXPECT_TRUE(std::ranges::equal(client_key.public_key(), std::span<const uint8_t>(share).subspan(6)));
  Result<Secret> shared = client_key.shared_secret(std::span<const uint8_t>(server_share).subspan(4));
  ASSERT_TRUE(shared.ok());
  // Takes a whole transcript as bytes and returns the client's handshake packet keys for it, so
  // that candidate transcripts can be compared with the keys the client really installed.
  auto client_handshake_keys = [&](const Bytes& transcript) {
    Result<Digest> hash = sha256(transcript);
    EXPECT_TRUE(hash.ok());
    Result<HandshakeSecrets> secrets = derive_handshake_secrets(nullptr, shared.value(), hash.value());
    EXPECT_TRUE(secrets.ok());
    return derive_packet_keys(secrets.value().client_handshake_traffic_secret).value();
  };
  Result<Digest> first_hash = sha256(first_hello);
  ASSERT_TRUE(first_hash.ok());
  const Bytes message_hash = concat({from_hex("fe000020"), first_hash.value()});
  EXPECT_TRUE(same_keys(pair.client_side.keys.handshake_send.keys(),
                        client_handshake_keys(concat({message_hash, retry, second_hello, server_hello}))));
  // Hashing the first ClientHello in place, without the message_hash rule,
  // gives other keys.
  EXPECT_FALSE(same_keys(pair.client_side.keys.handshake_send.keys(),
                         client_handshake_keys(concat({first_hello, retry, second_hello, server_hello}))));
}

// A ServerHello (or, with kRetryRandom, a HelloRetryRequest) with the fixed
// fields this client expects and the given extensions.
Bytes server_hello_with(const Bytes& random, const std::vector<std::pair<uint16_t, Bytes>>& extensions) {
  // Extensions are written in the order given and without checking their content, which lets the
  // tests build messages a client must refuse. Nested fields are closed innermost first: field,
  // block, message.
  ByteBuffer out;
  HandshakeWriter w(out);
  auto message = w.open_message(HandshakeType::ServerHello);
  w.u16(kLegacyVersion);
  w.bytes(random);
  // An empty session ID, then the suite and a zero compression method: the same 00 1301 00 that
  // the real server's retry is checked for above.
  w.u8(0);
  w.u16(kCipherSuiteAes128GcmSha256);
  w.u8(0);
  auto block = w.open(2);
  for (const auto& [type, data] : extensions) {
    w.u16(type);
    auto field = w.open(2);
    w.bytes(data);
    w.close(field);
  }
  w.close(block);
  w.close(message);
  // Checked once, after the last write, in place of a check on each step.
  EXPECT_EQ(w.error(), Error::None);
  return bytes_of(out.view());
}

Bytes retry_for(const char* group_hex) {
  // `group_hex` is the complete key_share content, so it must be the two group bytes alone. 0304
  // is TLS 1.3.
  return server_hello_with(kRetryRandom, {{kVersions, from_hex("0304")}, {kKeyShare, from_hex(group_hex)}});
}

// Feeds handmade server messages to a client that has sent its first ClientHello. Refused rows
// check the alert and that no handshake keys appeared; accepted rows check the second ClientHello.
TEST(TlsHelloRetry, ClientAnswersOnlyARetryItCanAnswer) {
  static constexpr uint16_t kOnlyX25519[] = {kX25519};
  KeyShareKey server_p256, server_x25519;
  std::array<uint8_t, 32> seed{};
  seed.fill(0x6b);
  ASSERT_EQ(server_p256.generate(kP256, seed), Error::None);
  ASSERT_EQ(server_x25519.generate(kX25519, seed), Error::None);
  auto hello_with_share = [](uint16_t group, std::span<const uint8_t> key) {
    // The key length is written as a zero byte and one low byte, which fits keys of up to 255
    // bytes; those used here are 32 and 65.
    Bytes share{static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group), 0, static_cast<uint8_t>(key.size())};
    // Any random other than kRetryRandom makes this an ordinary ServerHello.
    return server_hello_with(Bytes(32, 0x21), {{kVersions, from_hex("0304")}, {kKeyShare, concat({share, key})}});
  };
  Bytes bad_point = bytes_of(server_p256.public_key());
  // Flips the lowest bit of Y, the last of the 65 bytes. Length, prefix and X stay valid, so only
  // a check of the curve equation can refuse the point.
  bad_point[64] ^= 1;
  // Two length bytes (4) and four cookie bytes. The echo is compared as whole extension data,
  // length included.
  const Bytes cookie = from_hex("00 04 c0 0c 1e 5a");

  struct Case {
    const char* name;
    std::span<const uint16_t> groups;  // empty: both
    std::vector<Bytes> messages;       // fed in order at the Initial level
    TlsAlert alert;                    // None: every message is taken
    // The key_share and cookie the second ClientHello carries (when taken).
    uint16_t second_share_group = 0;
    // nullopt is an expectation too: the second ClientHello must then carry no cookie extension.
    std::optional<Bytes> echoed_cookie = std::nullopt;
  };
  // The alert shows which kind of check refused the message. An empty cookie (0000, a zero length)
  // is a decoding error, while a well-formed group the client cannot use is an illegal parameter.
  // A second retry is unexpected whichever group it names.
  const Case cases[] = {
      {"retry for P-256", {}, {retry_for("0017")}, TlsAlert::None, kP256},
      {"retry for P-256 with a cookie", {},
       {server_hello_with(kRetryRandom, {{kVersions, from_hex("0304")}, {kKeyShare, from_hex("0017")}, {kCookie, cookie}})},
       TlsAlert::None, kP256, cookie},
      {"retry with only a cookie keeps the x25519 share", {},
       {server_hello_with(kRetryRandom, {{kVersions, from_hex("0304")}, {kCookie, cookie}})}, TlsAlert::None, kX25519,
       cookie},
      {"retry for the group already shared", {}, {retry_for("001d")}, TlsAlert::IllegalParameter},
      {"retry for a group not offered (secp384r1)", {}, {retry_for("0018")}, TlsAlert::IllegalParameter},
      {"retry for P-256 when only x25519 was offered", kOnlyX25519, {retry_for("0017")}, TlsAlert::IllegalParameter},
      {"retry that changes nothing", {}, {server_hello_with(kRetryRandom, {{kVersions, from_hex("0304")}})},
       TlsAlert::IllegalParameter},
      {"retry with an empty cookie", {},
       {server_hello_with(kRetryRandom, {{kVersions, from_hex("0304")}, {kCookie, from_hex("0000")}})},
       TlsAlert::DecodeError},
      {"retry selecting a PSK", {},
       {server_hello_with(kRetryRandom,
                          {{kVersions, from_hex("0304")}, {kKeyShare, from_hex("0017")}, {kPsk, from_hex("0000")}})},
       TlsAlert::IllegalParameter},
      {"retry without supported_versions", {}, {server_hello_with(kRetryRandom, {{kKeyShare, from_hex("0017")}})},
       TlsAlert::ProtocolVersion},
      {"a second retry", {}, {retry_for("0017"), retry_for("001d")}, TlsAlert::UnexpectedMessage},
      {"a second retry for the same group", {}, {retry_for("0017"), retry_for("0017")}, TlsAlert::UnexpectedMessage},
      {"x25519 ServerHello after a retry for P-256", {},
       {retry_for("0017"), hello_with_share(kX25519, server_x25519.public_key())}, TlsAlert::IllegalParameter},
      {"P-256 ServerHello with a point off the curve", {},
       {retry_for("0017"), hello_with_share(kP256, bad_point)}, TlsAlert::IllegalParameter},
      {"P-256 ServerHello without a retry", {}, {hello_with_share(kP256, server_p256.public_key())},
       TlsAlert::IllegalParameter},
      {"P-256 ServerHello after the retry", {},
       {retry_for("0017"), hello_with_share(kP256, server_p256.public_key())}, TlsAlert::None, kP256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakePair pair;
    pair.client_config.key_exchange_groups = c.groups;
    pair.start();
    const Bytes first_hello = pair.client_side.out(EncryptionLevel::Initial);
    // Without this the first ClientHello would still be queued and be counted among the messages
    // sent in answer.
    pair.client_side.crypto_out[0].clear();
    Error error = Error::None;
    for (const Bytes& message : c.messages) {
      HandshakeProgress progress = pair.client.process(EncryptionLevel::Initial, message, pair.client_side.io());
      if (!progress.ok()) {
        error = progress.error();
        break;
      }
      // Each message is passed in whole, so an accepted one must be consumed to its last byte.
      EXPECT_EQ(progress.value(), message.size());
    }
    if (c.alert != TlsAlert::None) {
      EXPECT_EQ(error, Error::ProtocolViolation);
      EXPECT_EQ(pair.client.alert(), c.alert);
      EXPECT_FALSE(pair.client_side.keys.handshake_send.installed());
      continue;
    }
    ASSERT_EQ(error, Error::None);
    EXPECT_TRUE(pair.client.hello_retry_requested());
    std::vector<Bytes> sent = split_messages(pair.client_side.out(EncryptionLevel::Initial));
    // This holds for the row that goes on to accept a ServerHello as well: taking it must add
    // nothing at the Initial level.
    ASSERT_EQ(sent.size(), 1u) << "one second ClientHello";
    std::span<const uint8_t> extensions = hello_extensions(sent[0], true);
    Bytes share = *extension_data(extensions, kKeyShare);
    ASSERT_GE(share.size(), 4u);
    // Bytes 0 and 1 are the list length and 2 and 3 the group, so 00 17 reads as 0x0017. The size
    // check above keeps these reads in range.
    EXPECT_EQ(share[2] << 8 | share[3], c.second_share_group);
    // For P-256 this is 2 + 4 + 65 = 71 and for x25519 2 + 4 + 32 = 38; a leftover first share
    // would make it longer.
    EXPECT_EQ(share.size(), 2 + 4 + key_share_size(c.second_share_group)) << "exactly one share";
    EXPECT_EQ(extension_data(extensions, kCookie), c.echoed_cookie);
    // Reached when the retry brought only a cookie. No new group was requested, so the key must
    // not change either.
    if (c.second_share_group == kX25519) {
      // The share already sent is sent again.
      EXPECT_EQ(*extension_data(hello_extensions(first_hello, true), kKeyShare), share);
    }
  }
}

}  // namespace
}  // namespace wirl::tls
