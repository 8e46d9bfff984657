// The ClientHello: its layout as the client writes it, the values the client
// refuses to encode, and every rule by which the server refuses one, from a
// table of edits to a real ClientHello.
#include <gtest/gtest.h>

#include <functional>

#include "tls/client_hello.h"
#include "tls/server_messages.h"
#include "tls_handshake_test_support.h"
#include "tls_signing_keys_support.h"

namespace wirl::tls {
namespace {

using namespace testing;

// Extension code points as they appear on the wire, in decimal; 51, for instance, is sent as 00
// 33.
constexpr uint16_t kServerName = 0, kGroups = 10, kSignatures = 13, kAlpn = 16, kPsk = 41, kEarly = 42,
                   kVersions = 43, kPskModes = 45, kKeyShare = 51, kTransportParameters = 57;

// The identity is one static object, so references to it and views of it stay valid for the whole
// run.
const Bytes& ticket_identity() {
  static const Bytes kIdentity = bytes_of("a ticket");
  return kIdentity;
}
// The client's offer, the server's resumption entry and rebind must all use this same key. If one
// differed, the binders would no longer match.
Secret ticket_psk() {
  Secret psk{};
  psk.fill(0x42);
  return psk;
}

// The ClientHello the client queues for `config` (default ids).
Bytes client_hello_for(const ClientHandshakeConfig& config) {
  // Runs a throwaway client just far enough to queue its first message. Nothing may appear at the
  // Handshake level yet, as the client has no keys for it before a ServerHello.
  Endpoint side;
  side.ids = default_ids();
  ClientHandshake client;
  EXPECT_EQ(client.start(config, side.io()), Error::None);
  EXPECT_TRUE(side.out(EncryptionLevel::Handshake).empty());
  return side.out(EncryptionLevel::Initial);
}

// The random and the key seed are fixed, so equal arguments give the same values to check against.
// `early_data` has no effect without `with_psk`, because it is passed on inside the PSK alone.
ClientHandshakeConfig base_config(const Bytes& parameters, bool with_psk, bool early_data = false) {
  ClientHandshakeConfig config;
  config.random.fill(0x11);
  config.ephemeral_seed.fill(0x22);
  config.alpn = h3();
  config.transport_parameters = parameters;
  // The ticket age 99 shows up in the encoded extension as 00000063.
  if (with_psk) config.psk = ClientPsk{ticket_identity(), ticket_psk(), 99, early_data};
  return config;
}

// A ClientHello taken apart, to be edited and put back together.
struct HelloParts {
  uint16_t version = 0;
  Bytes random, session_id, cipher_suites, compression;
  // A list of pairs rather than a map, because the edits need the order and the duplicates: rows
  // swap extensions, append behind pre_shared_key and repeat a type.
  std::vector<std::pair<uint16_t, Bytes>> extensions;
  Bytes after_extensions;  // bytes inside the message after the block

  // Expects a whole ClientHello with its handshake header and copies each field, so the source may
  // be a temporary. It is meant for messages the client wrote, not for edited ones.
  explicit HelloParts(std::span<const uint8_t> message) {
    ByteReader reader(message.subspan(kHandshakeHeaderSize));
    std::span<const uint8_t> field;
    EXPECT_TRUE(read_u16(reader, version));
    EXPECT_TRUE(reader.read_bytes(32, field));
    random = bytes_of(field);
    EXPECT_TRUE(read_vector(reader, 1, field));
    session_id = bytes_of(field);
    EXPECT_TRUE(read_vector(reader, 2, field));
    cipher_suites = bytes_of(field);
    EXPECT_TRUE(read_vector(reader, 1, field));
    compression = bytes_of(field);
    EXPECT_TRUE(read_vector(reader, 2, field));
    // The types come from the same block that is searched, so each lookup finds its extension and
    // the dereference holds.
    for (uint16_t type : extension_types(field)) extensions.emplace_back(type, *extension_data(field, type));
  }

  // Gives the first match or null. The pointer goes into the vector, so it must not be used after
  // an insert or a remove.
  Bytes* find(uint16_t type) {
    for (auto& [t, data] : extensions)
      if (t == type) return &data;
    return nullptr;
  }
  // An extension already present keeps its position and only its data changes. A new one goes
  // before pre_shared_key, or to the end if there is none, so adding early_data to a PSK hello
  // does not break the rule that the PSK comes last.
  void set(uint16_t type, Bytes data) {
    if (Bytes* existing = find(type)) {
      *existing = std::move(data);
    } else {
      insert_before(kPsk, type, std::move(data));
    }
  }
  // Drops each extension of this type, and does nothing if there is none.
  void remove(uint16_t type) {
    std::erase_if(extensions, [&](const auto& e) { return e.first == type; });
  }
  // Inserts before extension `before` (pre_shared_key stays last), or at the end.
  void insert_before(uint16_t before, uint16_t type, Bytes data) {
    auto at = std::find_if(extensions.begin(), extensions.end(), [&](const auto& e) { return e.first == before; });
    extensions.insert(at, {type, std::move(data)});
  }

  // The lengths of the message, the fields and the extension block are computed again here, so an
  // edit that changes a size needs no other repair. A row that wants a wrong length has to place
  // it inside an extension's own data.
  Bytes assemble() const {
    ByteBuffer out;
    HandshakeWriter w(out);
    auto message = w.open_message(HandshakeType::ClientHello);
    w.u16(version);
    w.bytes(random);
    // Writes the bytes behind a length of `width` bytes: 1 for the session ID and compression
    // methods, 2 for cipher suites and extension data.
    auto vector = [&](uint8_t width, const Bytes& bytes) {
      auto field = w.open(width);
      w.bytes(bytes);
      w.close(field);
    };
    vector(1, session_id);
    vector(2, cipher_suites);
    vector(1, compression);
    auto block = w.open(2);
    for (const auto& [type, data] : extensions) {
      w.u16(type);
      vector(2, data);
    }
    w.close(block);
    // Written after the block is closed but before the message is, so the message length counts
    // these bytes and the block length does not.
    w.bytes(after_extensions);
    w.close(message);
    EXPECT_EQ(w.error(), Error::None);
    return bytes_of(out.view());
  }
};

// Rewrites the last 32 bytes (the binder of a single-PSK ClientHello) with
// the binder of `psk` over the rest.
void rebind(Bytes& message, const Secret& psk) {
  // The binder covers the message up to the binders list, which for one 32-byte binder takes 2 + 1
  // + 32 = 35 bytes. The header and extension lengths inside the hashed part already count the
  // binder, so the message must have its final size before this runs.
  Result<Digest> hash = sha256(std::span<const uint8_t>(message).first(message.size() - kSingleBindersListSize));
  ASSERT_TRUE(hash.ok());
  Result<Digest> binder = compute_psk_binder(psk, hash.value());
  ASSERT_TRUE(binder.ok());
  std::copy(binder.value().begin(), binder.value().end(), message.end() - kBinderSize);
}

// Width 2 suits the signature schemes and groups, width 1 supported_versions: {0x7f1c, 0x0304}
// with width 1 becomes 04 7f1c 0304. Lists of odd length cannot be made here, so those rows write
// their bytes by hand.
Bytes u16_list(std::initializer_list<uint16_t> values, uint8_t prefix_width = 2) {
  Bytes out;
  size_t length = values.size() * 2;
  if (prefix_width == 2) out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  for (uint16_t v : values) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Each name gets a one-byte length and the list a two-byte one: {"h2", "h3"} becomes 0006 02 6832
// 02 6833. An empty name leaves a lone zero byte.
Bytes alpn_list(std::initializer_list<std::string_view> names) {
  Bytes list;
  for (std::string_view name : names) {
    list.push_back(static_cast<uint8_t>(name.size()));
    list.insert(list.end(), name.begin(), name.end());
  }
  Bytes out{static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  return concat({out, list});
}

// The key is one byte repeated, not a generated key. That does for x25519, but 65 bytes of 0x09
// are no P-256 point, since an uncompressed point starts with 0x04.
Bytes key_share_entry(uint16_t group, size_t key_size, uint8_t fill = 0x09) {
  Bytes entry{static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group), static_cast<uint8_t>(key_size >> 8),
              static_cast<uint8_t>(key_size)};
  entry.insert(entry.end(), key_size, fill);
  return entry;
}

// Turns a run of entries into a key_share list, or an identity into its length-prefixed form.
Bytes with_u16_length(const Bytes& contents) {
  Bytes out{static_cast<uint8_t>(contents.size() >> 8), static_cast<uint8_t>(contents.size())};
  return concat({out, contents});
}

// pre_shared_key data with the given identities and `binders` binders.
Bytes psk_extension(const std::vector<Bytes>& identities, size_t binders) {
  Bytes list;
  for (const Bytes& identity : identities) {
    // Identity with its length, then the four-byte ticket age, 99. For "a ticket" that is 2 + 8 +
    // 4 = 14 bytes, so the list length becomes 000e.
    list = concat({list, with_u16_length(identity), from_hex("00000063")});
  }
  Bytes binder_list;
  for (size_t i = 0; i < binders; ++i) {
    // The binder is 32 zero bytes for now. rebind later fills the last one in, so with two binders
    // the first stays zero.
    binder_list.push_back(32);
    binder_list.insert(binder_list.end(), 32, 0);
  }
  return concat({with_u16_length(list), with_u16_length(binder_list)});
}

// Pins the client's encoding byte for byte, including the order of the extensions, so any change
// to what the client sends has to be made here too.
TEST(TlsClientHello, LayoutWithoutPsk) {
  const Bytes parameters = default_transport_parameters(quic::Role::Client);
  ClientHandshakeConfig config = base_config(parameters, false);
  const Bytes name = bytes_of("example.test");
  config.server_name = name;
  const Bytes message = client_hello_for(config);
  HelloParts hello(message);
  EXPECT_EQ(message[0], 1);
  EXPECT_EQ(hello.version, 0x0303);
  EXPECT_EQ(hello.random, Bytes(32, 0x11));
  // TLS over QUIC has no use for the middlebox compatibility mode, so the client offers no legacy
  // session ID (RFC 9001 §8.4).
  EXPECT_TRUE(hello.session_id.empty());
  EXPECT_EQ(hello.cipher_suites, from_hex("1301"));
  EXPECT_EQ(hello.compression, from_hex("00"));
  std::vector<uint16_t> types;
  for (const auto& [type, data] : hello.extensions) types.push_back(type);
  EXPECT_EQ(types, (std::vector<uint16_t>{kServerName, kGroups, kSignatures, kAlpn, kVersions, kKeyShare,
                                          kTransportParameters, kPskModes}));
  // The name has 12 bytes (000c). With its type byte and two length bytes the list comes to 15
  // (000f).
  EXPECT_EQ(*hello.find(kServerName), concat({from_hex("000f 00 000c"), name}));
  // Both groups, x25519 first; its share alone (RFC 8446 §4.2.8).
  EXPECT_EQ(*hello.find(kGroups), from_hex("0004 001d 0017"));
  // Every scheme the client verifies, then the PKCS #1 schemes for chains.
  EXPECT_EQ(*hello.find(kSignatures), from_hex("0014 0403 0503 0804 0805 0806 0807 0603 0401 0501 0601"));
  EXPECT_EQ(*hello.find(kAlpn), from_hex("0003 02 6833"));
  // supported_versions has a one-byte length in the ClientHello, unlike the two-byte lists before
  // it.
  EXPECT_EQ(*hello.find(kVersions), from_hex("02 0304"));
  // Derives the public key again from the seed in the config, which shows that the client uses
  // that seed for its x25519 share. The entry is 2 + 2 + 32 = 36 bytes, hence 0024.
  Result<X25519Key> share = x25519_public_key(config.ephemeral_seed);
  ASSERT_TRUE(share.ok());
  EXPECT_EQ(*hello.find(kKeyShare), concat({from_hex("0024 001d 0020"), share.value()}));
  EXPECT_EQ(*hello.find(kPskModes), from_hex("01 01"));
  // The configured parameters, then initial_source_connection_id.
  const Bytes& sent = *hello.find(kTransportParameters);
  // Guards the comparison below, which would read past the end of `sent` if it were shorter than
  // `parameters`.
  ASSERT_GE(sent.size(), parameters.size());
  EXPECT_TRUE(std::equal(parameters.begin(), parameters.end(), sent.begin()));
  Result<quic::TransportParameters> decoded = quic::decode_transport_parameters(sent);
  ASSERT_TRUE(decoded.ok());
  // The connection ID is not in the config. The client takes it from the ids of its endpoint and
  // appends it while encoding.
  EXPECT_TRUE(decoded.value().initial_source_connection_id == default_ids().client_source);

  // Without a server name the extension is left out.
  ClientHandshakeConfig unnamed = base_config(parameters, false);
  HelloParts plain(client_hello_for(unnamed));
  EXPECT_EQ(plain.find(kServerName), nullptr);
  // With the name gone, supported_groups moves to the front, so no empty extension is left in its
  // place.
  EXPECT_EQ(plain.extensions.front().first, kGroups);
}

// Runs with and without early data, as the offer adds an extension between psk_key_exchange_modes
// and pre_shared_key.
TEST(TlsClientHello, PskExtensionsComeLastWithAValidBinder) {
  const Bytes parameters = default_transport_parameters(quic::Role::Client);
  for (bool early_data : {false, true}) {
    SCOPED_TRACE(early_data);
    const Bytes message = client_hello_for(base_config(parameters, true, early_data));
    HelloParts hello(message);
    std::vector<uint16_t> types;
    for (const auto& [type, data] : hello.extensions) types.push_back(type);
    std::vector<uint16_t> tail = early_data ? std::vector<uint16_t>{kPskModes, kEarly, kPsk}
                                            : std::vector<uint16_t>{kPskModes, kPsk};
    ASSERT_GE(types.size(), tail.size());
    // Compares only the end of the type list; the order of what precedes it is checked in the test
    // above.
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), types.end() - static_cast<ptrdiff_t>(tail.size())));
    if (early_data) {
      EXPECT_TRUE(hello.find(kEarly)->empty());
    } else {
      EXPECT_EQ(hello.find(kEarly), nullptr);
    }
    const Bytes& psk = *hello.find(kPsk);
    // Everything but the binder: identities list of 14 bytes, identity of 8, the identity, age 99,
    // binders list of 33 bytes, binder of 32.
    EXPECT_EQ(Bytes(psk.begin(), psk.end() - 32),
              concat({from_hex("000e 0008"), ticket_identity(), from_hex("00000063 0021 20")}));
    // The binder cannot be written down as a constant, so it is computed again over a copy. If the
    // copy does not change, the client's binder was right.
    Bytes rebound = message;
    rebind(rebound, ticket_psk());
    EXPECT_EQ(rebound, message) << "the binder is not the PSK's binder over the truncated ClientHello";
  }
}

TEST(TlsClientHello, ValuesThatDoNotFitAreRefused) {
  const Bytes parameters = default_transport_parameters(quic::Role::Client);
  // Each size sits at a limit. A name of 255 bytes still fits its one-byte length and 256 does
  // not. A server name of 65531 needs 2 + 1 + 2 more bytes, 65536 in all, one above what the
  // extension's length can hold.
  const Bytes long_alpn(256, 'a'), longest_alpn(255, 'a'), long_name(65531, 'n'), empty;
  // 65500 bytes fit the length of one extension, but together with the extension headers and the
  // other extensions they exceed the 65535 bytes of the whole block.
  const Bytes long_parameters(65500, 0);
  struct Case {
    const char* name;
    std::function<void(ClientHandshakeConfig&)> edit;
    Error expected;
  } cases[] = {
      {"ALPN of 255 bytes", [&](auto& c) { c.alpn = longest_alpn; }, Error::None},
      {"ALPN of 256 bytes", [&](auto& c) { c.alpn = long_alpn; }, Error::EncodingError},
      {"server name too long", [&](auto& c) { c.server_name = long_name; }, Error::EncodingError},
      {"transport parameters too long", [&](auto& c) { c.transport_parameters = long_parameters; },
       Error::EncodingError},
      {"empty PSK identity", [&](auto& c) { c.psk = ClientPsk{empty, ticket_psk()}; }, Error::EncodingError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHandshakeConfig config = base_config(parameters, false);
    c.edit(config);
    Endpoint side;
    side.ids = default_ids();
    ClientHandshake client;
    EXPECT_EQ(client.start(config, side.io()), c.expected);
    // A refused value must leave no partial ClientHello in the output, and the client stays at
    // stage 0.
    EXPECT_EQ(side.out(EncryptionLevel::Initial).empty(), c.expected != Error::None);
    EXPECT_EQ(client.stage(), c.expected == Error::None ? 1 : 0);
  }
}

// A server with a configured resumption PSK that has not seen a ClientHello.
struct FreshServer {
  Bytes parameters = default_transport_parameters(quic::Role::Server);
  Endpoint side;
  ServerHandshake server;
  // The config stores the address of the credentials, so the argument must be an object that lives
  // on, as the default does.
  explicit FreshServer(const ServerCredentials& credentials = raw_key_credentials()) {
    side.ids = default_ids();
    ServerHandshakeConfig config;
    config.credentials = &credentials;
    config.alpn = h3();
    config.transport_parameters = parameters;
    // The server knows the one identity and key that the PSK hellos offer, so those resume unless
    // an edit gets in the way.
    config.resumption = ServerResumption{ticket_identity(), ticket_psk()};
    EXPECT_EQ(server.start(config), Error::None);
  }
  // On success the result is the number of bytes consumed: the whole size of a complete
  // ClientHello, or 0 while the message is still cut short.
  HandshakeProgress take(std::span<const uint8_t> message) {
    return server.process(EncryptionLevel::Initial, message, side.io());
  }
  // A refusal has to come before any effect: no progress in stage, no output at any level, no keys
  // installed. A server that installed keys or queued part of its flight before its last check
  // would fail here.
  void expect_untouched() {
    EXPECT_EQ(server.stage(), 0);
    for (const ByteBuffer& out : side.crypto_out) EXPECT_TRUE(out.empty());
    EXPECT_FALSE(side.keys.handshake_send.installed());
    EXPECT_FALSE(side.keys.one_rtt.installed());
    EXPECT_FALSE(side.keys.zero_rtt.installed());
  }
};

TEST(TlsClientHello, ServerChecks) {
  const Bytes client_parameters = default_transport_parameters(quic::Role::Client);
  // Two genuine hellos serve as the base for the rows, and each row edits its own copy. The
  // "unchanged" rows show that taking them apart and putting them together is harmless.
  const Bytes plain = client_hello_for(base_config(client_parameters, false));
  const Bytes with_psk = client_hello_for(base_config(client_parameters, true));
  // Replacing the extension also drops the connection ID the client had appended. Rows that test
  // another parameter therefore add `client_cid` back, or they would be refused for the missing ID
  // instead.
  auto parameters_with = [&](const Bytes& extra) { return concat({client_parameters, extra}); };
  // Parameter 0x0f, initial_source_connection_id, with a length of 4 and the ID itself.
  const Bytes client_cid = from_hex("0f04c0ffee01");

  struct Case {
    const char* name;
    // Selects the base hello and, unless `keep_binder` is set, has the binder computed again after
    // the edit.
    bool psk;
    std::function<void(HelloParts&)> edit;
    bool accepted;
    // Runs for accepted rows only; a refused row never reaches it.
    std::function<void(FreshServer&)> check = nullptr;
    // For rows where the binder itself is wrong or no longer fills the last 32 bytes. Rebinding
    // the "wrong binder" row would undo its edit, and with an extension behind pre_shared_key it
    // would overwrite the wrong bytes.
    bool keep_binder = false;
    // What a refused hello fails with: invalid transport parameters have
    // their own error (RFC 9000 §7.4).
    Error refusal = Error::ProtocolViolation;
    TlsAlert alert = TlsAlert::None;  // checked when set
  };
  KeyShareKey p256_key;
  // A real key from a fixed seed, because the server checks that a P-256 share is a point on the
  // curve and a filled key_share_entry would be refused.
  std::array<uint8_t, 32> p256_seed{};
  p256_seed.fill(0x71);
  ASSERT_EQ(p256_key.generate(kGroupSecp256r1, p256_seed), Error::None);
  const Bytes p256_share = bytes_of(p256_key.public_key());
  // Reads the server's choice from its EncryptedExtensions, the first message of the flight. The
  // client lists h2 first, so this shows that the server searches the list for its own protocol.
  auto selected_alpn = [](FreshServer& s) {
    std::vector<Bytes> flight = split_messages(s.side.out(EncryptionLevel::Handshake));
    ASSERT_FALSE(flight.empty());
    ParsedEncryptedExtensions extensions;
    ASSERT_EQ(parse_encrypted_extensions(std::span<const uint8_t>(flight[0]).subspan(4), extensions), Error::None);
    ASSERT_TRUE(extensions.alpn);
    EXPECT_EQ(bytes_of(*extensions.alpn), h3());
  };
  const Case cases[] = {
      {"unchanged", false, [](HelloParts&) {}, true},
      {"unchanged with PSK", true, [](HelloParts&) {}, true, [](FreshServer& s) { EXPECT_TRUE(s.server.psk_accepted()); }},
      {"legacy version 0x0301", false, [](HelloParts& h) { h.version = 0x0301; }, false},
      {"32-byte session ID", false, [](HelloParts& h) { h.session_id.assign(32, 7); }, false},
      {"no cipher suites", false, [](HelloParts& h) { h.cipher_suites.clear(); }, false},
      {"odd cipher suites", false, [](HelloParts& h) { h.cipher_suites = from_hex("130113"); }, false},
      {"only another suite", false, [](HelloParts& h) { h.cipher_suites = from_hex("1302"); }, false},
      {"another suite first", false, [](HelloParts& h) { h.cipher_suites = from_hex("13021301"); }, true},
      {"compression method 1", false, [](HelloParts& h) { h.compression = from_hex("01"); }, false},
      {"two compression methods", false, [](HelloParts& h) { h.compression = from_hex("0001"); }, false},
      {"bytes after the extensions", false, [](HelloParts& h) { h.after_extensions = from_hex("00"); }, false},
      {"duplicate known extension", false,
       [](HelloParts& h) { h.insert_before(kPskModes, kGroups, from_hex("0002001d")); }, false},
      {"duplicate unknown extension", false,
       [](HelloParts& h) {
         // The type means nothing to the server, yet a repeated extension is refused whether it is
         // known or not (RFC 8446 §4.2).
         h.insert_before(kPskModes, 0x1234, {});
         h.insert_before(kPskModes, 0x1234, {});
       },
       false},
      {"unknown extensions skipped", false,
       [](HelloParts& h) {
         // One unknown type goes in front and one at the end, as this hello has no pre_shared_key.
         // The server must skip both without reading their data.
         h.insert_before(kGroups, 0xfafa, from_hex("00"));
         h.set(58, from_hex("ffff"));
       },
       true},
      {"no supported_versions", false, [](HelloParts& h) { h.remove(kVersions); }, false},
      {"TLS 1.2 only", false, [](HelloParts& h) { h.set(kVersions, u16_list({0x0303}, 1)); }, false},
      {"TLS 1.3 among others", false, [](HelloParts& h) { h.set(kVersions, u16_list({0x7f1c, 0x0304}, 1)); }, true},
      {"odd supported_versions", false, [](HelloParts& h) { h.set(kVersions, from_hex("03 030403")); }, false},
      {"empty supported_versions", false, [](HelloParts& h) { h.set(kVersions, from_hex("00")); }, false},
      {"no signature_algorithms", false, [](HelloParts& h) { h.remove(kSignatures); }, false},
      {"no ECDSA P-256", false, [](HelloParts& h) { h.set(kSignatures, u16_list({0x0804})); }, false},
      {"odd signature_algorithms", false, [](HelloParts& h) { h.set(kSignatures, from_hex("0003040304")); }, false},
      {"no supported_groups", false, [](HelloParts& h) { h.remove(kGroups); }, false},
      {"empty supported_groups", false, [](HelloParts& h) { h.set(kGroups, from_hex("0000")); }, false},
      {"no key_share", false, [](HelloParts& h) { h.remove(kKeyShare); }, false},
      // RFC 8446 §4.2.8.2: a P-256 share is a valid uncompressed point.
      {"only a secp256r1 share, not a point", false,
       [](HelloParts& h) { h.set(kKeyShare, with_u16_length(key_share_entry(0x0017, 65))); }, false, nullptr, false,
       Error::ProtocolViolation, TlsAlert::IllegalParameter},
      {"only a valid secp256r1 share", false,
       [&](HelloParts& h) { h.set(kKeyShare, with_u16_length(concat({from_hex("0017 0041"), p256_share}))); }, true,
       [](FreshServer& s) { EXPECT_EQ(s.server.key_exchange_group(), kGroupSecp256r1); }},
      {"secp256r1 share of 33 bytes", false,
       [](HelloParts& h) { h.set(kKeyShare, with_u16_length(key_share_entry(0x0017, 33, 0x02))); }, false, nullptr,
       false, Error::ProtocolViolation, TlsAlert::IllegalParameter},
      {"a share of a group not in supported_groups", false,
       [](HelloParts& h) { h.set(kGroups, u16_list({0x0017})); }, false, nullptr, false, Error::ProtocolViolation,
       TlsAlert::IllegalParameter},
      {"no group the server accepts", false,
       [](HelloParts& h) {
         // The group and its share agree with each other, and 97 bytes is the size of an
         // uncompressed P-384 point. What remains wrong is that no group is shared, hence
         // handshake_failure and not illegal_parameter.
         h.set(kGroups, u16_list({0x0018}));
         h.set(kKeyShare, with_u16_length(key_share_entry(0x0018, 97)));
       },
       false, nullptr, false, Error::ProtocolViolation, TlsAlert::HandshakeFailure},
      {"secp256r1 share before x25519", false,
       [](HelloParts& h) {
         // The P-256 share here is not a point, and the hello is still accepted. The server must
         // pick x25519 although it comes second, and must not refuse over a share it does not use.
         Bytes shares = concat({key_share_entry(0x0017, 65), key_share_entry(kGroupX25519, 32)});
         h.set(kKeyShare, with_u16_length(shares));
       },
       true},
      {"two x25519 shares", false,
       [](HelloParts& h) {
         // A client may send at most one share for each group (RFC 8446 §4.2.8), even if both
         // entries are well formed.
         h.set(kKeyShare,
               with_u16_length(concat({key_share_entry(kGroupX25519, 32), key_share_entry(kGroupX25519, 32)})));
       },
       false},
      {"31-byte x25519 share", false,
       [](HelloParts& h) { h.set(kKeyShare, with_u16_length(key_share_entry(kGroupX25519, 31))); }, false},
      {"all-zero x25519 share", false,
       [](HelloParts& h) { h.set(kKeyShare, with_u16_length(key_share_entry(kGroupX25519, 32, 0))); }, false},
      {"key_share list length off", false,
       [](HelloParts& h) { h.set(kKeyShare, concat({from_hex("0025"), key_share_entry(kGroupX25519, 32)})); },
       false},
      {"no transport parameters", false, [](HelloParts& h) { h.remove(kTransportParameters); }, false},
      {"transport parameters without the client's CID", false,
       [&](HelloParts& h) { h.set(kTransportParameters, client_parameters); },
       false, nullptr, false, Error::TransportParameterError},
      {"transport parameters with another CID", false,
       [&](HelloParts& h) { h.set(kTransportParameters, parameters_with(from_hex("0f04c0ffee02"))); },
       false, nullptr, false, Error::TransportParameterError},
      {"transport parameters with a reset token", false,
       [&](HelloParts& h) {
         // Parameter 0x02 with 0x10 bytes is a stateless reset token, which only a server may send
         // (RFC 9000 §18.2). The client's ID is in place, so the token is the one fault.
         h.set(kTransportParameters, parameters_with(concat({client_cid, from_hex("0210"), Bytes(16, 1)})));
       },
       false, nullptr, false, Error::TransportParameterError},
      {"transport parameters with original_destination_connection_id", false,
       [&](HelloParts& h) { h.set(kTransportParameters, parameters_with(concat({client_cid, from_hex("0000")}))); },
       false, nullptr, false, Error::TransportParameterError},
      {"transport parameters with preferred_address", false,
       [&](HelloParts& h) {
         // The length 0x2a is 42: 24 bytes of addresses and ports, a one-byte ID with its length,
         // and a 16-byte token. The value is well formed, so the refusal is for a client sending
         // it at all.
         h.set(kTransportParameters,
               parameters_with(concat({client_cid, from_hex("0d2a"), Bytes(24, 0), from_hex("0177"), Bytes(16, 2)})));
       },
       false, nullptr, false, Error::TransportParameterError},
      {"transport parameters that do not decode", false,
       [&](HelloParts& h) { h.set(kTransportParameters, parameters_with(concat({client_cid, from_hex("0405")}))); },
       false, nullptr, false, Error::TransportParameterError},
      {"ALPN h2 and h3", false, [](HelloParts& h) { h.set(kAlpn, alpn_list({"h2", "h3"})); }, true, selected_alpn},
      {"ALPN h2 only", false, [](HelloParts& h) { h.set(kAlpn, alpn_list({"h2"})); }, false},
      {"ALPN with a longer name", false, [](HelloParts& h) { h.set(kAlpn, alpn_list({"h33"})); }, false},
      {"no ALPN", false, [](HelloParts& h) { h.remove(kAlpn); }, false},
      {"ALPN with an empty name", false, [](HelloParts& h) { h.set(kAlpn, alpn_list({"h3", ""})); }, false},
      {"ALPN with an empty list", false, [](HelloParts& h) { h.set(kAlpn, from_hex("0000")); }, false},
      {"server name", false, [](HelloParts& h) { h.set(kServerName, from_hex("0006 00 0003 616263")); }, true},
      {"server name of another type twice", false,
       [](HelloParts& h) { h.set(kServerName, from_hex("000d 00 0003 616263 07 0001 61 07 0000")); }, true},
      {"two host names", false,
       [](HelloParts& h) { h.set(kServerName, from_hex("000c 00 0003 616263 00 0003 646566")); }, false},
      {"empty host name", false, [](HelloParts& h) { h.set(kServerName, from_hex("0003 00 0000")); }, false},
      {"server name list length off", false,
       [](HelloParts& h) { h.set(kServerName, from_hex("0007 00 0003 616263")); }, false},
      {"early_data without a PSK", false, [](HelloParts& h) { h.set(kEarly, {}); }, false},
      {"psk_key_exchange_modes without psk_dhe_ke", false, [](HelloParts& h) { h.set(kPskModes, from_hex("01 00")); },
       false},
      {"empty psk_key_exchange_modes", false, [](HelloParts& h) { h.set(kPskModes, from_hex("00")); }, false},
      {"no psk_key_exchange_modes", false, [](HelloParts& h) { h.remove(kPskModes); }, true},
      {"PSK without psk_key_exchange_modes", true, [](HelloParts& h) { h.remove(kPskModes); }, false},
      {"PSK with psk_ke only", true, [](HelloParts& h) { h.set(kPskModes, from_hex("01 00")); }, false},
      {"PSK with both modes", true, [](HelloParts& h) { h.set(kPskModes, from_hex("02 0001")); }, true},
      {"PSK with early_data", true, [](HelloParts& h) { h.set(kEarly, {}); }, true,
       [](FreshServer& s) {
         // A configured PSK never takes early data.
         EXPECT_TRUE(s.server.psk_accepted());
         // The early data offer is turned down without ending the handshake: the PSK is accepted,
         // but no 0-RTT keys appear.
         EXPECT_FALSE(s.server.early_data_accepted());
         EXPECT_FALSE(s.side.keys.zero_rtt.installed());
       }},
      {"non-empty early_data", true, [](HelloParts& h) { h.set(kEarly, from_hex("00")); }, false},
      {"pre_shared_key not last", true, [](HelloParts& h) { h.extensions.emplace_back(0x1234, Bytes{}); }, false,
       nullptr, true},
      {"two identities, two binders", true,
       [](HelloParts& h) { h.set(kPsk, psk_extension({ticket_identity(), bytes_of("other")}, 2)); }, false},
      {"two identities, one binder", true,
       [](HelloParts& h) { h.set(kPsk, psk_extension({ticket_identity(), bytes_of("other")}, 1)); }, false},
      {"one identity, two binders", true, [](HelloParts& h) { h.set(kPsk, psk_extension({ticket_identity()}, 2)); },
       false},
      {"no identities", true, [](HelloParts& h) { h.set(kPsk, psk_extension({}, 1)); }, false},
      {"empty identity", true, [](HelloParts& h) { h.set(kPsk, psk_extension({Bytes{}}, 1)); }, false},
      {"31-byte binder", true,
       [](HelloParts& h) {
         // Starts from a valid extension ending in 0021 20 and 32 binder bytes, and takes one byte
         // off the end. The next two lines correct both lengths, so the encoding is consistent and
         // the binder's size alone is wrong.
         Bytes data = psk_extension({ticket_identity()}, 1);
         data.pop_back();
         // With 31 binder bytes left, the binder's own length byte is the 32nd from the end.
         data[data.size() - 32] = 31;
         // One place further forward is the low byte of the list length: 1 + 31 = 32.
         data[data.size() - 33] = 32;
         h.set(kPsk, data);
       },
       false, nullptr, true},
      {"unknown identity: full handshake", true, [](HelloParts& h) { h.set(kPsk, psk_extension({bytes_of("x")}, 1)); },
       true, [](FreshServer& s) { EXPECT_FALSE(s.server.psk_accepted()); }},
      {"wrong binder", true, [](HelloParts& h) { h.find(kPsk)->back() ^= 1; }, false, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloParts parts(c.psk ? with_psk : plain);
    c.edit(parts);
    Bytes message = parts.assemble();
    // The binder covers the bytes before it, so any edit makes the old one invalid. Without this
    // step a PSK row would be refused for its binder, whatever rule it is meant to test. It must
    // follow assemble, which fixes the lengths.
    if (c.psk && !c.keep_binder) rebind(message, ticket_psk());
    // A new server for each row, since one that has refused a message keeps refusing.
    FreshServer fresh;
    HandshakeProgress progress = fresh.take(message);
    if (!c.accepted) {
      EXPECT_EQ(progress.error(), c.refusal);
      if (c.alert != TlsAlert::None) EXPECT_EQ(fresh.server.failure_alert(), c.alert);
      fresh.expect_untouched();
      continue;
    }
    ASSERT_TRUE(progress.ok()) << "refused";
    EXPECT_EQ(progress.value(), message.size());
    EXPECT_EQ(fresh.server.stage(), 1);
    // An accepted hello takes the server through its whole flight in one call, so the 1-RTT keys
    // are there before the client has answered.
    EXPECT_TRUE(fresh.side.keys.one_rtt.installed());
    if (c.check) c.check(fresh);
  }
}

// RFC 8446 §4.1.2, §4.2.8: after a HelloRetryRequest the second ClientHello
// repeats the first but for the key share (one, of the group asked for),
// early_data, cookie and pre_shared_key. Edits of a real second ClientHello,
// fed to a server that took the first.
TEST(TlsClientHello, ServerComparesTheSecondClientHelloWithTheFirst) {
  // Static storage keeps the array in place for each server that is started from this config
  // below.
  static constexpr uint16_t kOnlyP256[] = {kGroupSecp256r1};
  // A real exchange: the client shares x25519, the server asks for P-256.
  HandshakePair pair;
  // Must be set before start. The client's first hello holds an x25519 share alone, so a server
  // limited to P-256 has to ask for another.
  pair.server_config.key_exchange_groups = kOnlyP256;
  pair.start();
  const Bytes first = pair.client_side.out(EncryptionLevel::Initial);
  // Brings a fresh server to the point where it has answered the first hello with a retry and
  // waits for the second. The stage is still 0 there, since a retry is not yet an accepted hello.
  // The endpoint must be new as well.
  auto server_for_retry = [&](ServerHandshake& server, Endpoint& side) {
    side.ids = default_ids();
    ASSERT_EQ(server.start(pair.server_config), Error::None);
    HandshakeProgress progress = server.process(EncryptionLevel::Initial, first, side.io());
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(progress.value(), first.size());
    ASSERT_TRUE(server.hello_retry_requested());
    EXPECT_EQ(server.stage(), 0);
  };
  Endpoint retry_side;
  ServerHandshake retry_server;
  server_for_retry(retry_server, retry_side);
  // Removes the first hello from the client's Initial output, so that `second` below holds the new
  // message and nothing before it.
  pair.client_side.crypto_out[0].clear();
  ASSERT_TRUE(pair.client.process(EncryptionLevel::Initial, retry_side.out(EncryptionLevel::Initial),
                                  pair.client_side.io())
                  .ok());
  const Bytes second = pair.client_side.out(EncryptionLevel::Initial);
  ASSERT_FALSE(second.empty());
  // find points into a temporary HelloParts, which lives until the end of the statement; the data
  // is copied before it goes.
  const Bytes p256_share = *HelloParts(second).find(kKeyShare);
  const Bytes x25519_share = *HelloParts(first).find(kKeyShare);

  struct Case {
    const char* name;
    std::function<void(HelloParts&)> edit;
    TlsAlert alert;  // None: accepted
  } cases[] = {
      {"unchanged", [](HelloParts&) {}, TlsAlert::None},
      {"another random", [](HelloParts& h) { h.random[0] ^= 1; }, TlsAlert::IllegalParameter},
      {"another cipher suite list", [](HelloParts& h) { h.cipher_suites = from_hex("13021301"); },
       TlsAlert::IllegalParameter},
      {"another ALPN list", [](HelloParts& h) { h.set(kAlpn, alpn_list({"h2", "h3"})); }, TlsAlert::IllegalParameter},
      {"signature_algorithms shortened", [](HelloParts& h) { h.set(kSignatures, u16_list({0x0403})); },
       TlsAlert::IllegalParameter},
      {"an extension added", [](HelloParts& h) { h.insert_before(kPskModes, 0xfafa, {}); }, TlsAlert::IllegalParameter},
      {"an extension removed", [](HelloParts& h) { h.remove(kPskModes); }, TlsAlert::IllegalParameter},
      {"extensions reordered",
       [](HelloParts& h) { std::swap(h.extensions[0], h.extensions[1]); }, TlsAlert::IllegalParameter},
      {"the x25519 share again", [&](HelloParts& h) { h.set(kKeyShare, x25519_share); }, TlsAlert::IllegalParameter},
      {"both shares",
       [&](HelloParts& h) {
         // Each share is a complete list with its own two-byte length. Both prefixes are cut off
         // and one is written for the joined entries: 69 bytes for P-256 and 36 for x25519 give
         // 105.
         h.set(kKeyShare, with_u16_length(concat({std::span<const uint8_t>(p256_share).subspan(2),
                                                  std::span<const uint8_t>(x25519_share).subspan(2)})));
       },
       TlsAlert::IllegalParameter},
      {"no share", [](HelloParts& h) { h.set(kKeyShare, from_hex("0000")); }, TlsAlert::IllegalParameter},
      {"a cookie the server never sent", [](HelloParts& h) { h.insert_before(kTransportParameters, 44, from_hex("0001 00")); },
       TlsAlert::IllegalParameter},
      {"key_share moved (only the others keep their order)",
       [](HelloParts& h) {
         // Copied before the remove, which would leave a pointer from find dangling.
         Bytes share = *h.find(kKeyShare);
         h.remove(kKeyShare);
         // Lands in front of signature_algorithms. The relative order of the other extensions is
         // unchanged, and that is what the server compares.
         h.insert_before(kSignatures, kKeyShare, share);
       },
       TlsAlert::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloParts parts(second);
    c.edit(parts);
    const Bytes edited = parts.assemble();
    Endpoint side;
    ServerHandshake server;
    server_for_retry(server, side);
    // Clears the HelloRetryRequest, so the check for empty output below shows that a refused hello
    // gets no further answer.
    side.crypto_out[0].clear();
    HandshakeProgress progress = server.process(EncryptionLevel::Initial, edited, side.io());
    if (c.alert != TlsAlert::None) {
      EXPECT_EQ(progress.error(), Error::ProtocolViolation);
      EXPECT_EQ(server.failure_alert(), c.alert);
      // A refusal leaves the server where the retry had put it, with no ServerHello and no
      // handshake keys.
      EXPECT_EQ(server.stage(), 0);
      EXPECT_TRUE(side.out(EncryptionLevel::Initial).empty());
      EXPECT_FALSE(side.keys.handshake_send.installed());
      continue;
    }
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(server.stage(), 1);
    // The key exchange uses the group the server asked for, not the x25519 share of the first
    // hello.
    EXPECT_EQ(server.key_exchange_group(), kGroupSecp256r1);
  }

  // A third ClientHello is out of place once the flight is out.
  Endpoint side;
  ServerHandshake server;
  server_for_retry(server, side);
  // The genuine second hello completes the server's flight. The same bytes sent once more are
  // refused for their timing, as the alert in the last check shows, not for their contents.
  ASSERT_TRUE(server.process(EncryptionLevel::Initial, second, side.io()).ok());
  EXPECT_EQ(server.process(EncryptionLevel::Initial, second, side.io()).error(), Error::ProtocolViolation);
  EXPECT_EQ(server.failure_alert(), TlsAlert::UnexpectedMessage);
}

// The parser alone, where the server's binder check would refuse anyway.
TEST(TlsClientHello, ServerSignsWithTheFirstSchemeOfItsKeyThatTheClientOffers) {
  const Bytes client_parameters = default_transport_parameters(quic::Role::Client);
  const Bytes plain = client_hello_for(base_config(client_parameters, false));
  const Bytes with_psk = client_hello_for(base_config(client_parameters, true));
  struct Case {
    const char* name;
    const ServerCredentials* credentials;
    std::initializer_list<uint16_t> offered;
    // Empty when nothing offered fits the server's key. The handshake is then refused, except in
    // the resumed row.
    std::optional<uint16_t> chosen;
    bool psk = false;
  };
  // The raw key can sign with ECDSA P-256 (0x0403) and nothing else in this table, so dropping
  // that scheme from the offer ends the handshake.
  const ServerCredentials* raw = &raw_key_credentials();
  const Case cases[] = {
      {"raw key", raw, {0x0804, 0x0403}, 0x0403},
      {"raw key, no ECDSA P-256 offered", raw, {0x0804, 0x0503}, std::nullopt},
      {"raw key, resumed: nothing to sign", raw, {0x0804}, std::nullopt, true},
      {"RSA, client's order ignored", &pem_credentials("rsa2048"), {0x0403, 0x0806, 0x0804}, 0x0804},
      {"RSA, SHA-512 only", &pem_credentials("rsa2048"), {0x0806}, 0x0806},
      {"RSA, PKCS #1 only", &pem_credentials("rsa2048"), {0x0401, 0x0403}, std::nullopt},
      {"PEM P-256", &pem_credentials("p256"), {0x0807, 0x0403}, 0x0403},
      {"P-384", &pem_credentials("p384"), {0x0403, 0x0503}, 0x0503},
      {"P-384, P-256 only", &pem_credentials("p384"), {0x0403}, std::nullopt},
      {"Ed25519", &pem_credentials("ed25519"), {0x0403, 0x0807}, 0x0807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloParts parts(c.psk ? with_psk : plain);
    // Replaces the list in place, so the order of the extensions stays as the client wrote it.
    parts.set(kSignatures, u16_list(c.offered));
    Bytes message = parts.assemble();
    if (c.psk) rebind(message, ticket_psk());
    FreshServer fresh(*c.credentials);
    HandshakeProgress progress = fresh.take(message);
    // A resumed handshake is authenticated by the PSK and sends no CertificateVerify, so it
    // succeeds although the client offers no scheme this key can use.
    if (c.psk) {
      ASSERT_TRUE(progress.ok());
      EXPECT_TRUE(fresh.server.psk_accepted());
      continue;
    }
    if (!c.chosen) {
      // RFC 8446 §4.4.2.2: no scheme in common ends the handshake.
      EXPECT_EQ(progress.error(), Error::ProtocolViolation);
      EXPECT_EQ(fresh.server.failure_alert(), TlsAlert::HandshakeFailure);
      fresh.expect_untouched();
      continue;
    }
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(fresh.server.failure_alert(), TlsAlert::None);
    std::vector<Bytes> flight = split_messages(fresh.side.out(EncryptionLevel::Handshake));
    // Indices used below: 1 is the Certificate, 2 the CertificateVerify. Each begins with its
    // four-byte header, so the contents start at offset 4.
    ASSERT_EQ(flight.size(), 4u);
    ParsedCertificate certificate;
    ASSERT_EQ(parse_certificate(std::span<const uint8_t>(flight[1]).subspan(4), certificate), Error::None);
    ASSERT_GE(certificate.count, 1u);
    // The first entry must be the configured leaf certificate or raw key. Comparing in hex makes a
    // mismatch readable.
    EXPECT_EQ(to_hex(certificate.entries[0]), to_hex(c.credentials->chain.entry(0)));
    ASSERT_EQ(flight[2][0], static_cast<uint8_t>(HandshakeType::CertificateVerify));
    // After the header come the scheme in bytes 4 and 5 and the signature's length in 6 and 7. The
    // RSA row that offers 0x0806 before 0x0804 expects 0x0804, so the server's order of preference
    // decides.
    EXPECT_EQ((flight[2][4] << 8) | flight[2][5], *c.chosen);
    const size_t signature_size = (flight[2][6] << 8) | flight[2][7];
    // Eight bytes precede the signature, so this shows that it fills the rest of the message
    // exactly.
    EXPECT_EQ(flight[2].size(), 8 + signature_size);
    // An upper bound and not an equality, because a DER-encoded ECDSA signature varies in length
    // from one signing to the next.
    EXPECT_LE(signature_size, c.credentials->max_signature_size());
  }
}

TEST(TlsClientHello, ParserWantsPreSharedKeyLast) {
  const Bytes client_parameters = default_transport_parameters(quic::Role::Client);
  HelloParts parts(client_hello_for(base_config(client_parameters, true)));
  ParsedClientHello parsed;
  Bytes last = parts.assemble();
  // The parser takes the body without the four-byte header.
  ASSERT_EQ(parse_client_hello(std::span<const uint8_t>(last).subspan(4), parsed), Error::None);
  EXPECT_TRUE(parsed.psk_offered);
  EXPECT_EQ(bytes_of(parsed.psk_identity), ticket_identity());
  EXPECT_EQ(parsed.obfuscated_ticket_age, 99u);
  // In a hello with a single PSK the binder is the last 32 bytes of the message, the same place
  // that rebind writes to.
  EXPECT_EQ(bytes_of(parsed.binder), Bytes(last.end() - 32, last.end()));
  // Appended directly instead of through set, which would have put it before pre_shared_key. The
  // binder is left as it was, since the parser checks the layout and not the binder.
  parts.extensions.emplace_back(0x1234, Bytes{});
  Bytes not_last = parts.assemble();
  EXPECT_EQ(parse_client_hello(std::span<const uint8_t>(not_last).subspan(4), parsed), Error::ProtocolViolation);
}

TEST(TlsClientHello, ServerWaitsForTheWholeMessage) {
  const Bytes client_parameters = default_transport_parameters(quic::Role::Client);
  const Bytes message = client_hello_for(base_config(client_parameters, true));
  FreshServer fresh;
  // Tries each proper prefix, from no bytes at all to one short of the whole. The server consumes
  // nothing, so each call passes the message again from its start.
  for (size_t cut = 0; cut < message.size(); ++cut) {
    HandshakeProgress progress = fresh.take(std::span<const uint8_t>(message).first(cut));
    ASSERT_TRUE(progress.ok()) << cut;
    ASSERT_EQ(progress.value(), 0u) << cut;
  }
  fresh.expect_untouched();
  // The same server then accepts the whole message, which shows that the partial attempts left
  // nothing behind.
  HandshakeProgress progress = fresh.take(message);
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress.value(), message.size());
}

TEST(TlsClientHello, ServerRefusesOtherMessages) {
  const Bytes client_parameters = default_transport_parameters(quic::Role::Client);
  const Bytes hello = client_hello_for(base_config(client_parameters, false));
  struct Case {
    const char* name;
    // Two rows are a single byte, so the type alone must be enough for a refusal. The header 01
    // 010001 announces 65537 bytes and is refused at once; waiting for that body would return
    // success with 0 consumed.
    Bytes first;
    Bytes second;  // fed after `first` was accepted, when not empty
  } cases[] = {
      {"Finished before ClientHello", concat({from_hex("14000020"), Bytes(32, 0)}), {}},
      {"ServerHello", from_hex("02"), {}},
      {"NewSessionTicket", from_hex("04"), {}},
      {"over-long ClientHello header", from_hex("01010001"), {}},
      {"second ClientHello", hello, hello},
      {"Finished of 31 bytes", hello, concat({from_hex("1400001f"), Bytes(31, 0)})},
      {"wrong Finished", hello, concat({from_hex("14000020"), Bytes(32, 0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshServer fresh;
    HandshakeProgress progress = fresh.take(c.first);
    // Rows without a second message test the first one on a server that has seen nothing, which
    // must then stay as it was.
    if (c.second.empty()) {
      EXPECT_EQ(progress.error(), Error::ProtocolViolation);
      fresh.expect_untouched();
    } else {
      ASSERT_TRUE(progress.ok());
      // The first message went in at the Initial level and this one goes in at the Handshake
      // level, where the client's Finished is due. A hello, a Finished one byte short and one with
      // a wrong value must each be refused there.
      EXPECT_EQ(fresh.server.process(EncryptionLevel::Handshake, c.second, fresh.side.io()).error(),
                Error::ProtocolViolation);
      // A refused Finished must not report the handshake as complete, although the server already
      // holds the 1-RTT keys.
      EXPECT_FALSE(fresh.server.take_completion());
    }
    // Failure is final.
    EXPECT_EQ(fresh.take(hello).error(), Error::ProtocolViolation);
  }
}

}  // namespace
}  // namespace wirl::tls
