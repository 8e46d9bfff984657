// What the client refuses in the server's ServerHello and EncryptedExtensions
// (RFC 8446 §4.1.3, §4.1.4, §4.2; RFC 9001 §8.1), and the alert it names for
// each: a real server's messages, rebuilt with one field changed.
#include <gtest/gtest.h>

#include "tls/signature_scheme.h"
#include "tls_handshake_test_support.h"

namespace wirl::tls {
namespace {

using namespace testing;

// Appends the value big-endian and keeps just its low 16 bits, so a size above 65535 would wrap
// without any error: 0x10005 is written as 00 05.
void put_u16(Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Writes bits 16 to 23 itself and leaves the rest to put_u16, whose casts drop the higher bits:
// 0x012345 becomes 01, then 23 45.
void put_u24(Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 16));
  put_u16(out, value);
}

// Frames a body as a handshake message: one type byte, then a 24-bit length taken from the body as
// it is now. An edited body therefore always gets a matching length, and a refusal cannot come
// from a stale one.
Bytes message(uint8_t type, const Bytes& body) {
  Bytes out{type};
  put_u24(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Type, 16-bit length, data. Empty data still gives a four-byte extension: type 0xfafa becomes fa
// fa 00 00.
Bytes extension(uint16_t type, const Bytes& data) {
  Bytes out;
  put_u16(out, type);
  put_u16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A ServerHello rebuilt from the server's: its random, session ID echo and
// extensions, each replaceable.
struct ServerHelloParts {
  Bytes random;
  Bytes session_id;
  Bytes extensions;  // whole extensions, back to back

  // Reads by fixed offsets without bounds checks, so `whole` must be exactly one well-formed
  // ServerHello, header included. The extensions run to the end of the span; a second message
  // behind it would be swallowed into them.
  static ServerHelloParts of(std::span<const uint8_t> whole) {
    std::span<const uint8_t> body = whole.subspan(kHandshakeHeaderSize);
    ServerHelloParts parts;
    parts.random.assign(body.begin() + 2, body.begin() + 34);
    size_t session_size = body[34];
    parts.session_id.assign(body.begin() + 35, body.begin() + 35 + static_cast<ptrdiff_t>(session_size));
    // Index of the extension block's length: behind the session ID come two bytes of cipher suite
    // and one of compression. With an empty session ID this is 38, so the extensions start at 40.
    size_t at = 35 + session_size + 3;  // cipher suite, compression
    parts.extensions.assign(body.begin() + static_cast<ptrdiff_t>(at + 2), body.end());
    return parts;
  }

  // The version, cipher suite 0x1301 and compression 0 are written as constants, not carried over
  // from the parsed message. The rebuilt hello equals the original only while the server picks
  // that suite.
  Bytes build() const {
    Bytes body = {0x03, 0x03};
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(static_cast<uint8_t>(session_id.size()));
    body.insert(body.end(), session_id.begin(), session_id.end());
    body.insert(body.end(), {0x13, 0x01, 0x00});
    put_u16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());
    return message(static_cast<uint8_t>(HandshakeType::ServerHello), body);
  }
};

// Runs the client to the point where the server's ServerHello is queued for
// it and returns the pair; the ServerHello is the whole Initial inbox.
void start_until_server_hello(HandshakePair& pair) {
  // The ASSERTs below leave just this helper when they fail. The calling test goes on, with the
  // failure already recorded.
  pair.start();
  ASSERT_TRUE(transfer(pair.client_side, pair.server_side));
  auto server_process = [&](EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
    return pair.server.process(level, data, io);
  };
  ASSERT_EQ(feed(pair.server_side, EncryptionLevel::Initial, 0, server_process), Error::None);
  // This also brings over the server's Handshake-level messages, which later steps read from the
  // client's Handshake inbox without another transfer.
  ASSERT_TRUE(transfer(pair.server_side, pair.client_side));
}

Error feed_client(HandshakePair& pair, EncryptionLevel level) {
  auto client_process = [&](EncryptionLevel at, std::span<const uint8_t> data, HandshakeIo io) {
    return pair.client.process(at, data, io);
  };
  return feed(pair.client_side, level, 0, client_process);
}

TEST(TlsClientChecks, ServerHelloOffersNothingTheClientDidNotAskFor) {
  // SHA-256 of "HelloRetryRequest": the random that marks a retry.
  const Bytes retry_random =
      from_hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture. That is why the retry
    // random is handed to each of them as an argument, though a single row uses it.
    void (*change)(ServerHelloParts&, const Bytes&);
    TlsAlert alert;
  } cases[] = {
      {"unchanged", [](ServerHelloParts&, const Bytes&) {}, TlsAlert::None},
      {"a session ID echo the client never sent",
       [](ServerHelloParts& parts, const Bytes&) { parts.session_id = Bytes(32, 0x5a); }, TlsAlert::IllegalParameter},
      {"an extension the client never offered",
       [](ServerHelloParts& parts, const Bytes&) {
         // An extension with no data is enough here, since the type alone must cause the refusal.
         Bytes extra = extension(0xfafa, {});
         parts.extensions.insert(parts.extensions.end(), extra.begin(), extra.end());
       },
       TlsAlert::UnsupportedExtension},
      {"a ClientHello-only extension",
       [](ServerHelloParts& parts, const Bytes&) {
         // A well-formed list (length 2, scheme 0x0403) of a type that TLS defines but does not
         // allow in a ServerHello. The client must tell this from an unknown type:
         // illegal_parameter here, unsupported_extension in the row above.
         Bytes extra = extension(static_cast<uint16_t>(ExtensionType::SignatureAlgorithms), {0x00, 0x02, 0x04, 0x03});
         parts.extensions.insert(parts.extensions.end(), extra.begin(), extra.end());
       },
       TlsAlert::IllegalParameter},
      // A HelloRetryRequest's key_share names a group and nothing more
      // (RFC 8446 §4.2.8): with a key after it, the message is malformed.
      {"a HelloRetryRequest with a whole key share", [](ServerHelloParts& parts, const Bytes& random) { parts.random = random; },
       TlsAlert::DecodeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakePair pair;
    start_until_server_hello(pair);
    // A reference, not a copy: assigning the rebuilt message to it below replaces what feed_client
    // delivers.
    Bytes& inbox = pair.client_side.inbox[static_cast<size_t>(EncryptionLevel::Initial)];
    ServerHelloParts parts = ServerHelloParts::of(inbox);
    c.change(parts, retry_random);
    inbox = parts.build();
    Error error = feed_client(pair, EncryptionLevel::Initial);
    EXPECT_EQ(error, c.alert == TlsAlert::None ? Error::None : Error::ProtocolViolation);
    EXPECT_EQ(pair.client.alert(), c.alert);
    if (c.alert != TlsAlert::None) {
      EXPECT_STRNE(pair.client.failure_reason(), "");
    }
  }
}

TEST(TlsClientChecks, EncryptedExtensionsAnswerOnlyWhatWasAsked) {
  const Bytes h3_alpn = {0x00, 0x03, 0x02, 'h', '3'};
  struct Case {
    const char* name;
    // The "no ALPN" row holds one empty element. That makes the vector non-empty, so the message
    // is rebuilt, yet it adds no bytes to the block.
    std::vector<Bytes> extensions;  // besides quic_transport_parameters
    bool keep_transport_parameters;
    TlsAlert alert;
  } cases[] = {
      {"the server's own", {}, true, TlsAlert::None},
      {"no ALPN", {{}}, true, TlsAlert::NoApplicationProtocol},
      {"another ALPN", {extension(16, {0x00, 0x03, 0x02, 'h', '2'})}, true, TlsAlert::IllegalParameter},
      {"an unknown extension", {extension(16, h3_alpn), extension(0x1234, {})}, true, TlsAlert::UnsupportedExtension},
      {"a ServerHello extension", {extension(16, h3_alpn), extension(43, {0x03, 0x04})}, true,
       TlsAlert::IllegalParameter},
      {"an empty server_name and the groups", {extension(16, h3_alpn), extension(0, {}), extension(10, {0, 2, 0, 0x1d})},
       true, TlsAlert::None},
      {"no transport parameters", {extension(16, h3_alpn)}, false, TlsAlert::MissingExtension},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakePair pair;
    start_until_server_hello(pair);
    ASSERT_EQ(feed_client(pair, EncryptionLevel::Initial), Error::None);
    Bytes& inbox = pair.client_side.inbox[static_cast<size_t>(EncryptionLevel::Handshake)];
    // The server's flight: EncryptedExtensions, Certificate, CertificateVerify, Finished. Only the
    // first is edited, but the client needs the others behind it.
    std::vector<Bytes> flight = split_messages(inbox);
    ASSERT_EQ(flight.size(), 4u);
    if (!c.extensions.empty() || !c.keep_transport_parameters) {
      // Skips the message header and the two length bytes of the extension block, which leaves the
      // bare run of extensions to search.
      std::span<const uint8_t> original = std::span<const uint8_t>(flight[0]).subspan(kHandshakeHeaderSize + 2);
      Bytes block;
      for (const Bytes& extra : c.extensions) block.insert(block.end(), extra.begin(), extra.end());
      if (c.keep_transport_parameters) {
        // The server's own parameters are copied back unchanged, so that a refusal points to the
        // other extensions and not to these.
        std::optional<Bytes> parameters = extension_data(original, 57);
        ASSERT_TRUE(parameters);
        Bytes kept = extension(57, *parameters);
        block.insert(block.end(), kept.begin(), kept.end());
      }
      Bytes body;
      put_u16(body, block.size());
      body.insert(body.end(), block.begin(), block.end());
      flight[0] = message(static_cast<uint8_t>(HandshakeType::EncryptedExtensions), body);
      inbox = concat({flight[0], flight[1], flight[2], flight[3]});
    }
    Error error = feed_client(pair, EncryptionLevel::Handshake);
    // Two rows expect no alert, but just the untouched flight can complete. The row with allowed
    // extra extensions takes the last branch.
    if (c.alert == TlsAlert::None && c.extensions.empty()) {
      EXPECT_EQ(error, Error::None);
      EXPECT_TRUE(pair.client.complete());
    } else if (c.alert != TlsAlert::None) {
      EXPECT_EQ(error, Error::ProtocolViolation);
      EXPECT_EQ(pair.client.alert(), c.alert);
    } else {
      // Allowed extensions pass the checks; the changed message then breaks
      // the transcript, which the server's Finished shows.
      EXPECT_EQ(pair.client.alert(), TlsAlert::DecryptError);
    }
  }
}

TEST(TlsClientChecks, ServerTakesTheClientFinishedAtTheHandshakeLevelOnly) {
  // RFC 9001 §4.1.3: the server still has Initial keys when the client's
  // Finished is due; the same bytes at the Initial level are refused.
  for (EncryptionLevel level : {EncryptionLevel::Handshake, EncryptionLevel::Initial}) {
    HandshakePair pair;
    start_until_server_hello(pair);
    ASSERT_EQ(feed_client(pair, EncryptionLevel::Initial), Error::None);
    ASSERT_EQ(feed_client(pair, EncryptionLevel::Handshake), Error::None);
    ASSERT_TRUE(pair.client.complete());
    // A copy of what the client queued on completing. Both rounds pass their bytes straight to the
    // server, so the encryption level is the only thing that differs.
    Bytes finished = pair.client_side.out(EncryptionLevel::Handshake);
    ASSERT_FALSE(finished.empty());
    HandshakeProgress progress = pair.server.process(level, finished, pair.server_side.io());
    if (level == EncryptionLevel::Handshake) {
      ASSERT_TRUE(progress.ok());
      EXPECT_TRUE(pair.server.complete());
    } else {
      EXPECT_FALSE(progress.ok());
      EXPECT_FALSE(pair.server.complete());
      EXPECT_EQ(pair.server.failure_alert(), TlsAlert::UnexpectedMessage);
    }
  }
}

}  // namespace
}  // namespace wirl::tls
