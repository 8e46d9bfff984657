// The client's reading of the server: every rule by which it refuses a
// ServerHello or the server's flight, from tables of edits made by a test
// server that signs and finishes whatever it is told to send (so each edit
// meets exactly one check); partial data consuming nothing; and the
// NewSessionTicket messages kept after the handshake.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tls/certificate_verify.h"
#include "tls/client_hello.h"
#include "tls/new_session_ticket.h"
#include "tls/server_messages.h"
#include "tls_handshake_test_support.h"

namespace wirl::tls {
namespace {

using namespace testing;

// Drives a real client handshake with messages from a scripted server and checks what the client
// consumes, refuses and leaves unchanged. A started TestClient holds the ClientHello it sent; a
// TestServer starts out valid, is edited by a table row, and then computes its flight from that
// ClientHello and the edited messages. Edits must therefore come before the flight is built. Data
// enters the client in the order ServerHello at the Initial level, flight at the Handshake level,
// tickets at the Application level, and the checks read progress, stage, installed keys and queued
// output.
constexpr uint16_t kAlpn = 16, kPsk = 41, kEarly = 42, kVersions = 43, kKeyShare = 51, kTransportParameters = 57;

// Shared by both sides: the client offers this value and the server's flight derives its secrets
// from it. If the two differed, the server's Finished would not verify in the resumption cases.
Secret offered_psk() {
  Secret psk{};
  psk.fill(0x99);
  return psk;
}

using ExtensionList = std::vector<std::pair<uint16_t, Bytes>>;

// Prefixes the body with a one-byte type and a three-byte big-endian length. A 32-byte Finished
// body gets the header 14 00 00 20 and becomes 36 bytes. The length is computed from the body, so
// an edited body still has correct outer framing.
Bytes message_of(HandshakeType type, const Bytes& body) {
  Bytes header{static_cast<uint8_t>(type), static_cast<uint8_t>(body.size() >> 16),
               static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  return concat({header, body});
}

Bytes u16(uint16_t value) { return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }

// Writes type, length and data for each entry, then puts the total length in front. A single
// supported_versions entry holding 0304 becomes 00 06 00 2b 00 02 03 04. Order and duplicates are
// kept as given, which the duplicate-extension rows depend on. Lengths are cut to 16 bits, so
// callers must stay below 65536 bytes.
Bytes block_of(const ExtensionList& extensions) {
  Bytes block;
  for (const auto& [type, data] : extensions) block = concat({block, u16(type), u16(static_cast<uint16_t>(data.size())), data});
  return concat({u16(static_cast<uint16_t>(block.size())), block});
}

// A ServerHello by parts, valid until edited.
struct ServerHelloParts {
  uint16_t version = 0x0303;
  // Parentheses matter here: this is 32 bytes of 0x5e, while braces would make a list of two
  // bytes.
  Bytes random = Bytes(32, 0x5e);
  Bytes session_id_echo;
  uint16_t cipher_suite = 0x1301;
  uint8_t compression = 0;
  ExtensionList extensions;
  // Written after the extension block but counted in the message length, so the message is
  // complete and the surplus lies inside its body.
  Bytes trailing;

  // Derives the length fields from the current contents at the time of the call, so an edit to a
  // field does not break the framing around it. The session ID length is one byte, which limits
  // the echo to 255 bytes.
  Bytes assemble() const {
    Bytes body = concat({u16(version), random, Bytes{static_cast<uint8_t>(session_id_echo.size())}, session_id_echo,
                         u16(cipher_suite), Bytes{compression}, block_of(extensions), trailing});
    return message_of(HandshakeType::ServerHello, body);
  }
  // Points into the extension list, at the first entry of that type, or is null when there is
  // none. Adding or erasing entries can invalidate the pointer, so edits use it at once.
  Bytes* find(uint16_t type) {
    for (auto& [t, data] : extensions)
      if (t == type) return &data;
    return nullptr;
  }
};

// The server side of a handshake, played by the test: it answers a real
// ClientHello with messages that may be edited before they are signed and
// finished.
struct TestServer {
  // The server's X25519 private value. The public key sent in the ServerHello and the shared
  // secret in flight() both come from it, so it must not change after construction.
  std::array<uint8_t, 32> seed{};
  X25519Key public_key{};
  // The client pins the first chain entry of these same credentials, which is why an unedited
  // Certificate and its signature are accepted.
  const ServerCredentials& credentials = raw_key_credentials();
  ServerHelloParts hello;
  // Holds the complete message with its four-byte header, as does the certificate below, so a row
  // can replace the framing as well as the content.
  Bytes encrypted_extensions;
  Bytes certificate;
  // Replace the computed CertificateVerify or Finished when set.
  std::optional<Bytes> certificate_verify;
  std::optional<Bytes> finished;
  // Decides both whether the PSK enters the key schedule and whether the flight is short. It does
  // not change the ServerHello, so code that edits the pre_shared_key extension afterwards has to
  // update this flag as well.
  bool psk_selected = false;
  // Send Certificate and CertificateVerify even though the PSK was selected.
  bool certificate_when_resumed = false;

  explicit TestServer(bool select_psk = false) : psk_selected(select_psk) {
    seed.fill(0x3c);
    public_key = x25519_public_key(seed).value();
    // The key_share holds the group 001d, the length 0020 and the 32 key bytes. Rows that edit it
    // rely on these positions: index 1 is the low byte of the group and index 3 the low byte of
    // the length.
    hello.extensions = {{kVersions, from_hex("0304")}, {kKeyShare, concat({from_hex("001d 0020"), public_key})}};
    // Selects identity 0, the one identity that the test client offers.
    if (select_psk) hello.extensions.emplace_back(kPsk, from_hex("0000"));
    encrypted_extensions = encrypted_extensions_with(default_extensions());
    ByteBuffer out;
    HandshakeWriter w(out);
    write_certificate(w, credentials.chain);
    certificate = bytes_of(out.view());
  }

  // Encodes the server's default parameters plus the two connection IDs that the client compares
  // with those it knows. Both sides take the IDs from default_ids(), so they agree until a row
  // changes them.
  static Bytes parameters() {
    ByteBuffer encoded;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns something.
    EXPECT_EQ(quic::append_role_default_transport_parameters(quic::Role::Server, encoded), Error::None);
    HandshakeConnectionIds ids = default_ids();
    EXPECT_EQ(quic::append_connection_id_parameter(quic::TransportParameterId::OriginalDestinationConnectionId,
                                                   ids.original_destination, encoded),
              Error::None);
    EXPECT_EQ(quic::append_connection_id_parameter(quic::TransportParameterId::InitialSourceConnectionId,
                                                   ids.server_source, encoded),
              Error::None);
    return bytes_of(encoded.view());
  }
  static ExtensionList default_extensions() {
    // The ALPN data is a list length of 3, a name length of 2 and the bytes 68 33, which spell h3.
    // ALPN comes last, so the row that repeats the last extension duplicates this one.
    return {{kTransportParameters, parameters()}, {kAlpn, from_hex("0003 02 6833")}};
  }
  static Bytes encrypted_extensions_with(const ExtensionList& extensions) {
    return message_of(HandshakeType::EncryptedExtensions, block_of(extensions));
  }

  // The flight after `client_hello` and the edited ServerHello:
  // EncryptedExtensions, Certificate, CertificateVerify, Finished; or, when
  // the PSK was selected, EncryptedExtensions and Finished (RFC 8446 §4.4.2),
  // unless `certificate_when_resumed` asks for the full flight anyway.
  std::vector<Bytes> flight(const Bytes& client_hello) const {
    ParsedClientHello parsed;
    // Skips the four header bytes, since the parser takes the message body. The transcript below
    // takes the whole message, header included.
    EXPECT_EQ(parse_client_hello(std::span<const uint8_t>(client_hello).subspan(4), parsed), Error::None);
    const Bytes server_hello = hello.assemble();
    TranscriptHash transcript;
    // The transcript has to take messages in the order they are sent. Each digest below covers
    // exactly what has been added up to that point, so moving an update changes the secrets, the
    // signature or the Finished.
    EXPECT_EQ(transcript.update(client_hello), Error::None);
    EXPECT_EQ(transcript.update(server_hello), Error::None);
    Result<X25519Key> public_key = x25519_public_key(seed);
    EXPECT_TRUE(public_key.ok());
    // Combines the server's private seed with the client's public share. The ClientHello must
    // contain an X25519 share, because the pointer returned by share_of is used without a check.
    Result<X25519Key> shared = x25519_shared_secret(seed, public_key.value(), parsed.share_of(kGroupX25519)->key.first<32>());
    EXPECT_TRUE(shared.ok());
    Secret psk = offered_psk();
    // The digest here covers ClientHello and ServerHello alone, so the secrets must be derived
    // before EncryptedExtensions is added. Without a selected PSK a null pointer is passed, even
    // if the client offered one.
    HandshakeSecrets secrets =
        derive_handshake_secrets(psk_selected ? &psk : nullptr, shared.value(), transcript.digest().value()).value();
    EXPECT_EQ(transcript.update(encrypted_extensions), Error::None);
    // A resumed flight is authenticated by the PSK, so its Finished covers the transcript up to
    // EncryptedExtensions. This branch returns two messages, so callers that index up to 3 need a
    // server without a selected PSK.
    if (psk_selected && !certificate_when_resumed) {
      Bytes finish = finished.value_or(message_of(
          HandshakeType::Finished,
          bytes_of(compute_finished(secrets.server_handshake_traffic_secret, transcript.digest().value()).value())));
      return {encrypted_extensions, finish};
    }
    EXPECT_EQ(transcript.update(certificate), Error::None);
    Bytes verify;
    // A replacement is sent as it stands, but it still enters the transcript below. The Finished
    // then matches the altered message, and the refusal can be traced to CertificateVerify.
    if (certificate_verify) {
      verify = *certificate_verify;
    } else {
      // The signature covers the transcript up to and including Certificate, so it has to be made
      // after that update and before CertificateVerify is added.
      EcdsaDerSignature signature =
          sign_certificate_verify(credentials.signing_key, transcript.digest().value()).value();
      // The body is the scheme 0403, a two-byte signature length and the DER signature, whose size
      // can differ from one signature to the next.
      verify = message_of(HandshakeType::CertificateVerify,
                          concat({from_hex("0403"), u16(static_cast<uint16_t>(signature.size)),
                                  bytes_of(signature.view())}));
    }
    EXPECT_EQ(transcript.update(verify), Error::None);
    // Computed over the transcript including CertificateVerify, with the server's handshake
    // traffic secret. An altered certificate or extension is thus covered by a correct Finished,
    // and a set replacement is the one way to get a wrong one.
    Bytes finish = finished.value_or(message_of(
        HandshakeType::Finished,
        bytes_of(compute_finished(secrets.server_handshake_traffic_secret, transcript.digest().value()).value())));
    return {encrypted_extensions, certificate, verify, finish};
  }
};

Bytes joined(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const Bytes& message : messages) out.insert(out.end(), message.begin(), message.end());
  return out;
}

// A started client, pinned to the raw-key credentials.
struct TestClient {
  Bytes parameters = default_transport_parameters(quic::Role::Client);
  Bytes identity = bytes_of("ticket");
  Endpoint side;
  ClientHandshake client;
  Bytes client_hello;

  // The early data flag has an effect just when a PSK is offered too, since it travels inside the
  // PSK settings. After construction the client has started and waits for the ServerHello.
  explicit TestClient(bool offer_psk = false, bool early_data = false,
                      const quic::TransportParameters* remembered = nullptr) {
    side.ids = default_ids();
    ClientHandshakeConfig config;
    // The random and the key seed are fixed, not drawn anew. One test computes a flight from a
    // probe client's ClientHello and plays it to other clients, which needs their ClientHellos to
    // be identical.
    config.random.fill(1);
    config.ephemeral_seed.fill(2);
    config.alpn = h3();
    config.server_certificate = raw_key_credentials().chain.entry(0);
    config.transport_parameters = parameters;
    config.remembered_transport_parameters = remembered;
    if (offer_psk) config.psk = ClientPsk{identity, offered_psk(), 0, early_data};
    EXPECT_EQ(client.start(config, side.io()), Error::None);
    client_hello = side.out(EncryptionLevel::Initial);
    // Empties this output queue once the ClientHello has been copied, so that later checks do not
    // find it again.
    side.crypto_out[0].clear();
  }
  // The progress value is the number of bytes consumed. Bytes beyond it remain the caller's and
  // have to be presented again with what follows.
  HandshakeProgress take(EncryptionLevel level, const Bytes& bytes) { return client.process(level, bytes, side.io()); }
};

// The baseline for the refusal tables: with no edit, the full and the resumed handshake both
// complete. If this test fails, a refusal elsewhere says nothing about the rule its row names.
TEST(TlsServerFlight, UneditedFlightCompletes) {
  for (bool psk : {false, true}) {
    SCOPED_TRACE(psk);
    TestClient c(psk);
    TestServer s(psk);
    const Bytes server_hello = s.hello.assemble();
    HandshakeProgress progress = c.take(EncryptionLevel::Initial, server_hello);
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(progress.value(), server_hello.size());
    // Stage 1 is the state before an accepted ServerHello and stage 2 the state after it. The
    // refusal tests use these numbers to show that a bad message did not move the client forward.
    EXPECT_EQ(c.client.stage(), 2);
    EXPECT_TRUE(c.side.keys.handshake_send.installed());
    const Bytes flight = joined(s.flight(c.client_hello));
    progress = c.take(EncryptionLevel::Handshake, flight);
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(progress.value(), flight.size());
    EXPECT_TRUE(c.client.complete());
    EXPECT_EQ(c.client.psk_accepted(), psk);
    // The client Finished, and only it, is queued.
    std::vector<Bytes> sent = split_messages(c.side.out(EncryptionLevel::Handshake));
    ASSERT_EQ(sent.size(), 1u);
    // Four header bytes plus a 32-byte verify value; the type byte 20 checked next is Finished.
    EXPECT_EQ(sent[0].size(), 36u);
    EXPECT_EQ(sent[0][0], 20);
  }
}

TEST(TlsServerFlight, ServerHelloChecks) {
  // Well formed in group and length, but an all-zero public key gives an all-zero shared secret,
  // which TLS 1.3 requires an endpoint to refuse.
  const Bytes zero_share = concat({from_hex("001d 0020"), Bytes(32, 0)});
  // A row edits a valid ServerHello. Rows that offer no PSK also show what happens when the server
  // selects something the client did not ask for, while the last three offer one and vary the
  // selected identity.
  struct Case {
    const char* name;
    std::function<void(ServerHelloParts&)> edit;
    bool accepted;
    bool offer_psk = false;
  } cases[] = {
      // RFC 8446 §4.1.3: the echo must be the client's (empty) session ID.
      {"32-byte session ID echo", [](auto& h) { h.session_id_echo.assign(32, 0xaa); }, false},
      {"255-byte session ID echo", [](auto& h) { h.session_id_echo.assign(255, 0xaa); }, false},
      {"legacy version 0x0304", [](auto& h) { h.version = 0x0304; }, false},
      {"another cipher suite", [](auto& h) { h.cipher_suite = 0x1302; }, false},
      {"compression 1", [](auto& h) { h.compression = 1; }, false},
      {"bytes after the extensions", [](auto& h) { h.trailing = from_hex("00"); }, false},
      // RFC 8446 §4.2: an extension the client never offered is refused.
      {"unknown extension", [](auto& h) { h.extensions.emplace_back(0x7777, from_hex("01")); }, false},
      {"duplicate extension", [](auto& h) { h.extensions.push_back(h.extensions[0]); }, false},
      {"duplicate unknown extension",
       [](auto& h) {
         // The type is both unknown and repeated, and the data is empty, so the row does not
         // depend on how the content is read.
         h.extensions.emplace_back(0x7777, Bytes{});
         h.extensions.emplace_back(0x7777, Bytes{});
       },
       false},
      {"no supported_versions", [](auto& h) { std::erase_if(h.extensions, [](auto& e) { return e.first == kVersions; }); },
       false},
      {"supported_versions TLS 1.2", [](auto& h) { *h.find(kVersions) = from_hex("0303"); }, false},
      {"supported_versions of 3 bytes", [](auto& h) { *h.find(kVersions) = from_hex("030400"); }, false},
      {"no key_share", [](auto& h) { std::erase_if(h.extensions, [](auto& e) { return e.first == kKeyShare; }); },
       false},
      {"key_share of another group", [](auto& h) { (*h.find(kKeyShare))[1] = 0x17; }, false},
      {"key_share of 31 bytes",
       [](auto& h) {
         Bytes& share = *h.find(kKeyShare);
         share.pop_back();
         // The length byte goes from 32 to 31 along with the removed key byte. The entry remains
         // consistent in itself, and the key size is what is wrong.
         share[3] = 31;
       },
       false},
      {"key_share with a trailing byte", [](auto& h) { h.find(kKeyShare)->push_back(0); }, false},
      {"HelloRetryRequest", [](auto& h) {
         // RFC 8446 §4.1.3: the special random and a key_share naming a group only.
         h.random = from_hex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
         *h.find(kKeyShare) = from_hex("001d");
       },
       false},
      {"all-zero key share", [&](auto& h) { *h.find(kKeyShare) = zero_share; }, false},
      {"PSK selected but none offered", [](auto& h) { h.extensions.emplace_back(kPsk, from_hex("0000")); }, false},
      {"PSK identity 1 selected", [](auto& h) { h.extensions.emplace_back(kPsk, from_hex("0001")); }, false, true},
      {"pre_shared_key of 3 bytes", [](auto& h) { h.extensions.emplace_back(kPsk, from_hex("000000")); }, false, true},
      {"PSK identity 0 selected", [](auto& h) { h.extensions.emplace_back(kPsk, from_hex("0000")); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(c.offer_psk);
    // Built without a PSK even for rows that offer one, because the row's own edit adds the
    // pre_shared_key extension. Building it with one would put the extension in twice.
    TestServer server(false);
    c.edit(server.hello);
    // Brings the flag in line with the edited ServerHello. For the accepted PSK row this makes
    // flight() mix in the PSK and leave out the certificate, as the client expects.
    server.psk_selected = server.hello.find(kPsk) != nullptr;
    const Bytes message = server.hello.assemble();
    HandshakeProgress progress = client.take(EncryptionLevel::Initial, message);
    if (!c.accepted) {
      EXPECT_EQ(progress.error(), Error::ProtocolViolation);
      EXPECT_NE(client.client.alert(), TlsAlert::None) << "every refusal names its alert";
      // A refused ServerHello must leave no trace: the stage is unchanged and no handshake keys
      // are installed.
      EXPECT_EQ(client.client.stage(), 1);
      EXPECT_FALSE(client.side.keys.handshake_send.installed());
      continue;
    }
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(progress.value(), message.size());
    // The rest of the handshake agrees with the edited ServerHello.
    std::vector<Bytes> flight = server.flight(client.client_hello);
    // Completing the handshake shows that both sides derived the same secrets from the edited
    // ServerHello, which acceptance of the message alone would not prove.
    progress = client.take(EncryptionLevel::Handshake, joined(flight));
    EXPECT_TRUE(progress.ok());
    EXPECT_TRUE(client.client.complete());
  }
}

TEST(TlsServerFlight, ServerHelloAtTheWrongLevelOrOfTheWrongType) {
  TestServer server;
  const Bytes hello = server.hello.assemble();
  // Two rows are incomplete messages that are refused without waiting for more. The lone byte 04
  // is already the wrong type, and the header 02 010001 announces 65537 bytes, so buffering the
  // rest would be pointless.
  struct Case {
    const char* name;
    EncryptionLevel level;
    Bytes bytes;
  } cases[] = {
      {"ServerHello at Handshake", EncryptionLevel::Handshake, hello},
      {"ServerHello at the application level", EncryptionLevel::Application, hello},
      {"EncryptedExtensions first", EncryptionLevel::Initial, server.encrypted_extensions},
      {"a lone type byte of another message", EncryptionLevel::Initial, from_hex("04")},
      {"over-long ServerHello header", EncryptionLevel::Initial, from_hex("02010001")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client;
    EXPECT_EQ(client.take(c.level, c.bytes).error(), Error::ProtocolViolation);
    // The second message is a valid ServerHello at the right level, so its refusal shows that the
    // first error is permanent.
    EXPECT_EQ(client.take(EncryptionLevel::Initial, hello).error(), Error::ProtocolViolation) << "failure not final";
  }
}

TEST(TlsServerFlight, FlightChecks) {
  // Turns an edit of the extension list into an edit of the server. It starts from a fresh default
  // list and rebuilds the whole message, so rows do not affect one another and the lengths are
  // right again.
  auto ee = [](std::function<void(ExtensionList&)> edit) {
    return [edit](TestServer& s) {
      ExtensionList extensions = TestServer::default_extensions();
      edit(extensions);
      s.encrypted_extensions = TestServer::encrypted_extensions_with(extensions);
    };
  };
  auto remove = [](uint16_t type) {
    return [type](ExtensionList& e) { std::erase_if(e, [&](auto& x) { return x.first == type; }); };
  };
  // Overwrites the first extension of that type in place, or appends one when the type is absent.
  // It therefore never creates a duplicate; the duplicate row adds its copy directly.
  auto set = [](uint16_t type, Bytes data) {
    return [type, data](ExtensionList& e) {
      for (auto& [t, d] : e)
        if (t == type) {
          d = data;
          return;
        }
      e.emplace_back(type, data);
    };
  };
  const Bytes parameters = TestServer::parameters();
  const Bytes leaf = bytes_of(raw_key_credentials().chain.entry(0));
  auto certificate_with = [](const Bytes& body) { return message_of(HandshakeType::Certificate, body); };
  // Certificate lists and their entries use three-byte lengths, unlike the two-byte lengths of
  // extensions.
  auto u24 = [](size_t v) { return Bytes{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; };

  struct Case {
    const char* name;
    std::function<void(TestServer&)> edit;
    bool accepted;
    // What a refused flight fails with: invalid transport parameters have
    // their own error (RFC 9000 §7.4).
    Error refusal = Error::ProtocolViolation;
  };
  // Some rows append raw bytes to valid transport parameters. The lone 04 is an identifier with no
  // length, 10 01 aa is a one-byte parameter with identifier 0x10, and 0b 04 80004000 holds a
  // four-byte variable-length integer: the top bits 10 give the size and the rest is 0x4000 =
  // 16384 = 2^14.
  const Case cases[] = {
      {"unknown extension", ee(set(0x7777, from_hex("00"))), false},
      {"no transport parameters", ee(remove(kTransportParameters)), false},
      {"transport parameters that do not decode", ee(set(kTransportParameters, concat({parameters, from_hex("04")}))),
       false, Error::TransportParameterError},
      {"transport parameters without original_destination_connection_id",
       ee(set(kTransportParameters, [] {
            ByteBuffer encoded;
            // Encodes the server's source connection ID alone, so the parameters decode but the
            // original destination ID that the client looks for is absent.
            EXPECT_EQ(quic::append_connection_id_parameter(quic::TransportParameterId::InitialSourceConnectionId,
                                                           default_ids().server_source, encoded),
                      Error::None);
            return bytes_of(encoded.view());
          }())),
       false, Error::TransportParameterError},
      {"transport parameters with a retry_source_connection_id", ee(set(kTransportParameters, concat({parameters, from_hex("1001aa")}))),
       false, Error::TransportParameterError},
      {"transport parameters with max_ack_delay 2^14",
       ee(set(kTransportParameters, concat({parameters, from_hex("0b0480004000")}))), false,
       Error::TransportParameterError},
      {"no ALPN", ee(remove(kAlpn)), false},
      {"ALPN h2", ee(set(kAlpn, from_hex("0003 02 6832"))), false},
      {"ALPN of two names", ee(set(kAlpn, from_hex("0006 02 6833 02 6832"))), false},
      {"ALPN with an empty name", ee(set(kAlpn, from_hex("0001 00"))), false},
      {"ALPN with a trailing byte", ee(set(kAlpn, from_hex("0003 02 6833 00"))), false},
      {"duplicate extension", ee([](ExtensionList& e) { e.push_back(e.back()); }), false},
      {"non-empty early_data", ee(set(kEarly, from_hex("00"))), false},
      {"EncryptedExtensions with a trailing byte",
       [](TestServer& s) {
         // The extra byte is inside the message length but outside the extension block, so the
         // block itself parses and the leftover has to be noticed.
         s.encrypted_extensions = message_of(HandshakeType::EncryptedExtensions,
                                             concat({block_of(TestServer::default_extensions()), from_hex("00")}));
       },
       false},
      {"empty certificate list", [&](TestServer& s) { s.certificate = certificate_with(from_hex("00 000000")); }, false},
      {"certificate list length off",
       [&](TestServer& s) {
         // An entry takes 3 length bytes, the leaf and 2 bytes of extensions length, so leaf + 5.
         // The list claims leaf + 6, one byte more than is there.
         s.certificate = certificate_with(concat({from_hex("00"), u24(leaf.size() + 6), u24(leaf.size()), leaf, from_hex("0000")}));
       },
       false},
      {"certificate entry without its extensions",
       [&](TestServer& s) { s.certificate = certificate_with(concat({from_hex("00"), u24(leaf.size() + 3), u24(leaf.size()), leaf})); },
       false},
      // RFC 8446 §4.4.2: the server's request context is empty.
      {"a request context",
       [&](TestServer& s) {
         Bytes entries = concat({u24(leaf.size()), leaf, from_hex("0000")});
         // The context has length 2 and content ab cd, and the rest of the message is valid, so
         // the non-empty context is the fault.
         s.certificate = certificate_with(concat({from_hex("02 abcd"), u24(entries.size()), entries}));
       },
       false},
      {"a second entry (the pin looks at the leaf only)",
       [&](TestServer& s) {
         // The second entry is three bytes that are no certificate, with empty extensions. The
         // flight is still accepted, so entries after the leaf need correct framing but their
         // content is not examined.
         Bytes entries = concat({u24(leaf.size()), leaf, from_hex("0000"), u24(3), from_hex("010203 0000")});
         s.certificate = certificate_with(concat({from_hex("00"), u24(entries.size()), entries}));
       },
       true},
      {"CertificateVerify with RSA-PSS",
       [](TestServer& s) {
         // The scheme 0804 is followed by a two-byte signature, so the lengths fit and the scheme
         // is what differs from the 0403 used elsewhere.
         s.certificate_verify = message_of(HandshakeType::CertificateVerify, from_hex("0804 0002 3000"));
       },
       false},
      {"CertificateVerify with a bad signature",
       [](TestServer& s) {
         // Well-formed DER holding r = 1 and s = 1 under the expected scheme, so it has the shape
         // of a signature but does not sign this transcript.
         s.certificate_verify = message_of(HandshakeType::CertificateVerify,
                                           from_hex("0403 0008 3006 020101 020101"));
       },
       false},
      {"CertificateVerify with a trailing byte",
       [](TestServer& s) {
         // The signature length is 0, yet one more byte follows within the message.
         s.certificate_verify = message_of(HandshakeType::CertificateVerify, from_hex("0403 0000 00"));
       },
       false},
      {"wrong Finished", [](TestServer& s) { s.finished = message_of(HandshakeType::Finished, Bytes(32, 1)); }, false},
      {"Finished of 33 bytes", [](TestServer& s) { s.finished = message_of(HandshakeType::Finished, Bytes(33, 1)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client;
    TestServer server;
    // The edit comes before flight(), so the signature and Finished are computed over the edited
    // messages and do not fail as a side effect.
    c.edit(server);
    ASSERT_TRUE(client.take(EncryptionLevel::Initial, server.hello.assemble()).ok());
    std::vector<Bytes> flight = server.flight(client.client_hello);
    // The server selects no PSK here, so the flight has its four messages and these indexes exist.
    const Bytes all = concat({flight[0], flight[1], flight[2], flight[3]});
    HandshakeProgress progress = client.take(EncryptionLevel::Handshake, all);
    if (!c.accepted) {
      EXPECT_EQ(progress.error(), c.refusal);
      // The refusal must be complete even when the last message is the bad one: the stage stays
      // put, no 1-RTT keys appear, no client Finished is queued, and the peer's transport
      // parameters are not handed out although EncryptedExtensions carried them.
      EXPECT_EQ(client.client.stage(), 2);
      EXPECT_FALSE(client.side.keys.one_rtt.installed());
      EXPECT_TRUE(client.side.out(EncryptionLevel::Handshake).empty());
      EXPECT_FALSE(client.client.take_peer_transport_parameters());
      continue;
    }
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(progress.value(), all.size());
    EXPECT_TRUE(client.client.complete());
  }
}

TEST(TlsServerFlight, FlightMessagesInOrderAndNothingAfter) {
  TestServer server;
  TestClient probe;
  // Made once from the probe's ClientHello. The messages are genuine, so the rows below fail
  // through order, omission or surplus and not through altered content.
  std::vector<Bytes> f = server.flight(probe.client_hello);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"Certificate first", concat({f[1], f[0], f[2], f[3]})},
      {"CertificateVerify missing", concat({f[0], f[1], f[3]})},
      {"NewSessionTicket in place of Finished", concat({f[0], f[1], f[2], from_hex("04")})},
      {"a byte after Finished", concat({f[0], f[1], f[2], f[3], from_hex("04")})},
      {"a second Finished", concat({f[0], f[1], f[2], f[3], f[3]})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client;
    ASSERT_TRUE(client.take(EncryptionLevel::Initial, server.hello.assemble()).ok());
    // Surplus bytes behind Finished in the same call make the whole flight fail. This differs from
    // the Initial level, where bytes behind the ServerHello are left unconsumed.
    EXPECT_EQ(client.take(EncryptionLevel::Handshake, c.bytes).error(), Error::ProtocolViolation);
    // Matters most for the rows with a complete flight and something after it: a valid Finished
    // must not install keys when the call as a whole is refused.
    EXPECT_FALSE(client.side.keys.one_rtt.installed());
  }
}

TEST(TlsServerFlight, ResumedFlightHasNoCertificate) {
  // Adds an empty early_data extension, by which the server says it accepts early data.
  const auto early_data = [](TestServer& s) {
    ExtensionList extensions = TestServer::default_extensions();
    extensions.emplace_back(kEarly, Bytes{});
    s.encrypted_extensions = TestServer::encrypted_extensions_with(extensions);
  };
  struct Case {
    const char* name;
    bool offer_psk;
    bool early_data_offered;
    std::function<void(TestServer&)> edit;
    bool accepted;
  } cases[] = {
      {"EncryptedExtensions and Finished", true, false, [](TestServer&) {}, true},
      {"Certificate in a resumed flight", true, false, [](TestServer& s) { s.certificate_when_resumed = true; },
       false},
      {"early data accepted as offered", true, true, early_data, true},
      {"early data accepted but not offered", true, false, early_data, false},
      {"early data accepted without the PSK", false, false, early_data, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(c.offer_psk, c.early_data_offered);
    // The server selects the PSK exactly when the client offers it, so the rows differ just in
    // early data and in whether a certificate is sent.
    TestServer server(c.offer_psk);
    c.edit(server);
    ASSERT_TRUE(client.take(EncryptionLevel::Initial, server.hello.assemble()).ok());
    const Bytes flight = joined(server.flight(client.client_hello));
    HandshakeProgress progress = client.take(EncryptionLevel::Handshake, flight);
    EXPECT_EQ(progress.ok(), c.accepted);
    EXPECT_EQ(client.client.complete(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(progress.value(), flight.size());
      // For accepted rows the result must equal what was offered: false for the plain resumption
      // row, true for the row where both sides agree on early data.
      EXPECT_EQ(client.client.early_data_accepted(), c.early_data_offered);
    }
  }
}

TEST(TlsServerFlight, PartialDataConsumesNothing) {
  TestServer server;
  TestClient client;
  const Bytes hello = server.hello.assemble();
  // Tries the proper prefixes from zero bytes up, presenting the data from its start each time
  // because nothing was consumed. A result of 0 means that more is needed and is not an error.
  for (size_t cut = 0; cut < hello.size(); ++cut) {
    HandshakeProgress progress = client.take(EncryptionLevel::Initial, Bytes(hello.begin(), hello.begin() + cut));
    ASSERT_TRUE(progress.ok() && progress.value() == 0) << cut;
  }
  EXPECT_FALSE(client.side.keys.handshake_send.installed());
  // The ServerHello followed by stray Initial bytes: those wait.
  HandshakeProgress progress = client.take(EncryptionLevel::Initial, concat({hello, from_hex("08")}));
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress.value(), hello.size());
  // Once the ServerHello is done, the client neither consumes nor refuses bytes at the Initial
  // level.
  EXPECT_EQ(client.take(EncryptionLevel::Initial, from_hex("08")).value(), 0u);
  // The same holds for application-level bytes that arrive before the handshake is complete.
  EXPECT_EQ(client.take(EncryptionLevel::Application, from_hex("0400")).value(), 0u);

  std::vector<Bytes> f = server.flight(client.client_hello);
  const Bytes flight = concat({f[0], f[1], f[2], f[3]});
  // The flight is taken as one unit. Prefixes that end exactly between two messages also consume
  // nothing, so the caller has to keep the whole flight until its last byte arrives.
  for (size_t cut = 0; cut < flight.size(); ++cut) {
    progress = client.take(EncryptionLevel::Handshake, Bytes(flight.begin(), flight.begin() + cut));
    ASSERT_TRUE(progress.ok() && progress.value() == 0) << cut;
  }
  EXPECT_EQ(client.client.stage(), 2);
  // The earlier attempts must not have queued a Finished or installed keys, or the final call
  // would act on a client that had already moved on.
  EXPECT_TRUE(client.side.out(EncryptionLevel::Handshake).empty());
  EXPECT_FALSE(client.side.keys.one_rtt.installed());
  progress = client.take(EncryptionLevel::Handshake, flight);
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress.value(), flight.size());
  EXPECT_TRUE(client.client.complete());
}

// A completed client, ready for tickets.
struct CompletedClient : TestClient {
  // Uses the default client without a PSK, hence the four-message flight. ASSERT cannot be used in
  // a constructor, so a failure here is recorded and the test carries on.
  CompletedClient() {
    TestServer server;
    EXPECT_TRUE(take(EncryptionLevel::Initial, server.hello.assemble()).ok());
    std::vector<Bytes> f = server.flight(client_hello);
    EXPECT_TRUE(take(EncryptionLevel::Handshake, concat({f[0], f[1], f[2], f[3]})).ok());
    EXPECT_TRUE(client.complete());
  }
};

// The 32-bit lifetime is written as two halves, so 7200 = 0x1c20 becomes 00 00 1c 20. The age
// value is fixed at 01020304, and the nonce length is one byte while the ticket and extensions
// lengths are two.
Bytes ticket_message(uint32_t lifetime, const Bytes& nonce, const Bytes& ticket, const Bytes& extensions) {
  Bytes body = concat({u16(static_cast<uint16_t>(lifetime >> 16)), u16(static_cast<uint16_t>(lifetime)),
                       from_hex("01020304"), Bytes{static_cast<uint8_t>(nonce.size())}, nonce,
                       u16(static_cast<uint16_t>(ticket.size())), ticket, u16(static_cast<uint16_t>(extensions.size())),
                       extensions});
  return message_of(HandshakeType::NewSessionTicket, body);
}

TEST(TlsServerFlight, NewSessionTickets) {
  CompletedClient c;
  ASSERT_TRUE(c.client.resumption_master_secret());
  const Bytes nonce = from_hex("00");
  // The extensions hold early_data with the limit 0x4000 and an unknown, empty type 7777. The
  // ticket is accepted and its extension bytes are kept as received, whereas an unknown extension
  // in EncryptedExtensions ends the handshake.
  const Bytes with_early = ticket_message(7200, nonce, bytes_of("T0"), from_hex("002a 0004 00004000 7777 0000"));
  HandshakeProgress progress = c.take(EncryptionLevel::Application, with_early);
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress.value(), with_early.size());
  ASSERT_EQ(c.client.session_tickets().size(), 1u);
  // The reads through this reference come before further tickets are taken, because the later ones
  // push T0 out of the list.
  const ReceivedSessionTicket& first = c.client.session_tickets()[0];
  EXPECT_EQ(first.lifetime(), 7200u);
  EXPECT_EQ(first.age_add(), 0x01020304u);
  EXPECT_EQ(bytes_of(first.nonce()), nonce);
  EXPECT_EQ(bytes_of(first.ticket()), bytes_of("T0"));
  EXPECT_EQ(bytes_of(first.extensions()), from_hex("002a 0004 00004000 7777 0000"));
  EXPECT_EQ(first.max_early_data_size(), std::optional<uint32_t>(0x4000));
  ASSERT_TRUE(first.psk());
  // The ticket's PSK depends on its nonce as well as on the handshake's resumption master secret,
  // so tickets of one connection with different nonces give different keys.
  EXPECT_EQ(*first.psk(), derive_resumption_psk(*c.client.resumption_master_secret(), nonce).value());

  // Nine more, two in one call and the rest byte by byte: the newest eight stay.
  Bytes two = concat({ticket_message(1, {}, bytes_of("T1"), {}), ticket_message(2, {}, bytes_of("T2"), {})});
  // One call takes both messages, so the consumed count is the size of the pair.
  ASSERT_EQ(c.take(EncryptionLevel::Application, two).value(), two.size());
  // Adds T3 to T9, which makes ten tickets with T0, T1 and T2. Eight are kept in order of arrival,
  // so T0 and T1 are gone, index 0 is T2 and index 7 is T9.
  for (int i = 3; i <= 9; ++i) {
    Bytes message = ticket_message(static_cast<uint32_t>(i), from_hex("ab"), bytes_of("T" + std::to_string(i)), {});
    for (size_t cut = 0; cut < message.size(); ++cut)
      ASSERT_EQ(c.take(EncryptionLevel::Application, Bytes(message.begin(), message.begin() + cut)).value(), 0u);
    ASSERT_EQ(c.take(EncryptionLevel::Application, message).value(), message.size());
  }
  ASSERT_EQ(c.client.session_tickets().size(), kMaxReceivedTickets);
  EXPECT_EQ(bytes_of(c.client.session_tickets()[0].ticket()), bytes_of("T2"));
  EXPECT_EQ(bytes_of(c.client.session_tickets()[7].ticket()), bytes_of("T9"));
  EXPECT_FALSE(c.client.session_tickets()[7].max_early_data_size());
}

TEST(TlsServerFlight, MalformedTicketsAreRefused) {
  // The limit is inclusive: a ticket of kMaxTicketSize bytes is kept and one byte more is refused.
  const Bytes largest(kMaxTicketSize, 't'), too_large(kMaxTicketSize + 1, 't');
  // The extension rows sit on either side of a limit of 4096 bytes: 4 + 4092 = 4096 is accepted
  // and 4 + 4093 = 4097 is refused. The hand-written message announces 0x0f = 15 body bytes where
  // its fields take 4 + 4 + 1 + 2 + 1 + 2 = 14, leaving one over.
  struct Case {
    const char* name;
    EncryptionLevel level;
    Bytes message;
    bool accepted;
  } cases[] = {
      {"largest ticket", EncryptionLevel::Application, ticket_message(1, {}, largest, {}), true},
      {"ticket too large", EncryptionLevel::Application, ticket_message(1, {}, too_large, {}), false},
      {"empty ticket", EncryptionLevel::Application, ticket_message(1, {}, {}, {}), false},
      {"extensions too large", EncryptionLevel::Application,
       ticket_message(1, {}, bytes_of("t"), concat({from_hex("7777 0ffd"), Bytes(4093, 0)})), false},
      {"largest extensions", EncryptionLevel::Application,
       ticket_message(1, {}, bytes_of("t"), concat({from_hex("7777 0ffc"), Bytes(4092, 0)})), true},
      {"early_data of 3 bytes", EncryptionLevel::Application, ticket_message(1, {}, bytes_of("t"), from_hex("002a 0003 000000")),
       false},
      {"duplicate extension", EncryptionLevel::Application,
       ticket_message(1, {}, bytes_of("t"), from_hex("7777 0000 7777 0000")), false},
      {"truncated extension", EncryptionLevel::Application, ticket_message(1, {}, bytes_of("t"), from_hex("7777 0001")),
       false},
      {"bytes after the extensions", EncryptionLevel::Application,
       from_hex("04 00000f 00000001 00000002 00 0001 74 0000 00"), false},
      {"ticket at the Handshake level", EncryptionLevel::Handshake, ticket_message(1, {}, bytes_of("t"), {}), false},
      {"Finished after the handshake", EncryptionLevel::Application,
       message_of(HandshakeType::Finished, Bytes(32, 0)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new completed client for each row, since an error is final and the ticket count below has
    // to start from zero.
    CompletedClient client;
    HandshakeProgress progress = client.take(c.level, c.message);
    if (c.accepted) {
      ASSERT_TRUE(progress.ok());
      EXPECT_EQ(client.client.session_tickets().size(), 1u);
    } else {
      EXPECT_EQ(progress.error(), Error::ProtocolViolation);
      // A refused message must not leave a partly read ticket in the list.
      EXPECT_EQ(client.client.session_tickets().size(), 0u);
    }
  }
}

}  // namespace
}  // namespace wirl::tls
