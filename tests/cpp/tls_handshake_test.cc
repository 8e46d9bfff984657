// Client and server handshakes run against each other in memory: full and
// PSK handshakes reach the same keys on both sides, with raw-key and X.509
// credentials; pinning, ALPN, early data and the remembered transport
// parameters decide the outcome; and any split of the CRYPTO data gives the
// same result.
#include <gtest/gtest.h>

#include <map>

#include "tls/certificate_verify.h"
#include "tls/crypto_memory.h"
#include "tls/leaf_public_key.h"
#include "tls_handshake_test_support.h"

namespace wirl::tls {
namespace {

using namespace testing;

// Seals a 1-RTT packet with `sender`'s current keys and opens it with
// `receiver`'s: true when the payload comes back intact.
bool one_rtt_round_trip(OneRttKeys& sender, OneRttKeys& receiver) {
  // The header travels in the clear in front of the payload. Both calls below get its length, so
  // that they know where the protected part begins.
  const Bytes header = from_hex("41c0ffee01");
  const Bytes payload = bytes_of("a 1-RTT payload");
  Bytes packet = concat({header, payload});
  // Room for the 16-byte authentication tag that sealing adds: 5 bytes of header, 15 of payload
  // and 16 of tag make 36.
  packet.resize(packet.size() + 16);
  // Seals in place under packet number 7. The number goes into the AEAD nonce, so the receiver has
  // to be given the same one or the tag will not verify.
  if (sender.send().seal(7, packet, header.size()) != Error::None) return false;
  Result<size_t> opened = receiver.open(false, 7, packet, header.size());
  // The opened length leaves out the tag, and the plaintext sits behind the header where the
  // ciphertext was. Comparing both length and bytes catches keys that differ as well as a wrong
  // offset.
  return opened.ok() && opened.value() == payload.size() &&
         std::equal(payload.begin(), payload.end(), packet.begin() + static_cast<ptrdiff_t>(header.size()));
}

// Both sides completed and hold matching keys in both directions.
void expect_matching_keys(HandshakePair& pair) {
  HandshakeKeys& client = pair.client_side.keys;
  HandshakeKeys& server = pair.server_side.keys;
  // Asserted and not just expected, because the lines below read keys that exist only once they
  // are installed.
  ASSERT_TRUE(client.handshake_send.installed() && server.handshake_receive.installed());
  EXPECT_TRUE(same_keys(client.handshake_send.keys(), server.handshake_receive.keys()));
  EXPECT_TRUE(same_keys(server.handshake_send.keys(), client.handshake_receive.keys()));
  // The two directions must not share keys. Without this check, a schedule that derived one secret
  // for both directions would pass every comparison of client against server.
  EXPECT_FALSE(same_keys(client.handshake_send.keys(), server.handshake_send.keys()));
  ASSERT_TRUE(client.one_rtt.installed() && server.one_rtt.installed());
  EXPECT_EQ(client.one_rtt.send_secret(), server.one_rtt.receive_secret());
  EXPECT_EQ(server.one_rtt.send_secret(), client.one_rtt.receive_secret());
  // Derives the packet keys again from the server's copy of the secret and compares them with what
  // the client actually seals with. This ties the keys in use to the secret, which the comparison
  // of the secrets alone does not.
  Result<PacketKeys> client_send = derive_packet_keys(server.one_rtt.receive_secret());
  ASSERT_TRUE(client_send.ok());
  EXPECT_TRUE(same_keys(client.one_rtt.send().keys(), client_send.value()));
  EXPECT_TRUE(one_rtt_round_trip(client.one_rtt, server.one_rtt));
  EXPECT_TRUE(one_rtt_round_trip(server.one_rtt, client.one_rtt));
  ASSERT_TRUE(pair.client.resumption_master_secret() && pair.server.resumption_master_secret());
  EXPECT_EQ(*pair.client.resumption_master_secret(), *pair.server.resumption_master_secret());
}

// The common ending of a successful handshake. A failed ASSERT in here, or in
// expect_matching_keys, leaves just that helper and not the calling test, so the caller's later
// checks still run and may report follow-on failures.
void expect_complete(HandshakePair& pair) {
  ASSERT_EQ(pair.client_error, Error::None);
  ASSERT_EQ(pair.server_error, Error::None);
  ASSERT_TRUE(pair.client.complete());
  ASSERT_TRUE(pair.server.complete());
  expect_matching_keys(pair);
  // Each inbox holds the CRYPTO bytes received per encryption level. Anything left over would mean
  // that a side declared itself complete with a message, or part of one, still unread.
  for (const Endpoint* side : {&pair.client_side, &pair.server_side}) {
    for (const Bytes& left : side->inbox) EXPECT_TRUE(left.empty()) << "CRYPTO bytes left unconsumed";
  }
}

TEST(TlsHandshake, FullHandshakeWithRawKeyReachesMatchingKeys) {
  HandshakePair pair;
  pair.start();
  pair.run();
  expect_complete(pair);
  EXPECT_FALSE(pair.client.psk_accepted());
  EXPECT_FALSE(pair.server.psk_accepted());
  EXPECT_FALSE(pair.client.early_data_accepted());
  EXPECT_FALSE(pair.client_side.keys.zero_rtt.installed());
  EXPECT_FALSE(pair.server_side.keys.zero_rtt.installed());

  // Each side's transport parameters reach the other authenticated, once.
  std::optional<quic::TransportParameters> from_server = pair.client.take_peer_transport_parameters();
  ASSERT_TRUE(from_server);
  // The two sides advertise different limits, 1048576 from the server and 65536 from the client,
  // so a side that handed back its own parameters by mistake would be caught.
  EXPECT_EQ(from_server->initial_max_data, 1048576u);
  EXPECT_TRUE(from_server->original_destination_connection_id == default_ids().original_destination);
  EXPECT_TRUE(from_server->initial_source_connection_id == default_ids().server_source);
  // No Retry took place, so the server must leave this parameter out.
  // RetrySourceConnectionIdIsAuthenticated covers the cases with one.
  EXPECT_FALSE(from_server->retry_source_connection_id);
  // Taking moves the parameters out, and a second call yields nothing. The caller therefore has to
  // keep the first result.
  EXPECT_FALSE(pair.client.take_peer_transport_parameters());
  std::optional<quic::TransportParameters> from_client = pair.server.take_peer_transport_parameters();
  ASSERT_TRUE(from_client);
  EXPECT_EQ(from_client->initial_max_data, 65536u);
  EXPECT_TRUE(from_client->initial_source_connection_id == default_ids().client_source);
  EXPECT_FALSE(pair.server.take_peer_transport_parameters());

  // Reports completion once: the first call returns true and clears the event, so a caller that
  // polls acts on it a single time.
  EXPECT_TRUE(pair.server.take_completion());
  EXPECT_FALSE(pair.server.take_completion());
}

// Every way of cutting the CRYPTO data into pieces ends the same way.
TEST(TlsHandshake, PieceSizeDoesNotChangeTheOutcome) {
  // Steps of 1, 2 and 3 cut inside the four-byte header of a handshake message, so even its length
  // arrives in parts. The larger steps cut message bodies and can put the end of one message and
  // the start of the next into the same piece.
  for (size_t step : {1, 2, 3, 7, 64, 500}) {
    SCOPED_TRACE(step);
    HandshakePair pair;
    pair.start();
    pair.run(step);
    expect_complete(pair);
  }
}

TEST(TlsHandshake, X509Credentials) {
  struct Case {
    const char* file;
    const char* name;
    // Chooses both the vector field that is read and the input field that is filled. The two key
    // forms are not interchangeable, so the choices below have to agree.
    bool from_scalar;
  } cases[] = {
      {"tls_handshake_certificate.txt", "localhost certificate", true},
      {"tls_signature_vectors.txt", "leaf certificate", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<VectorCase> vectors = load_vectors(c.file);
    const VectorCase& vector = find_case(vectors, c.name);
    const std::vector<uint8_t>& certificate = vector["certificate"];
    const std::vector<uint8_t>& key = vector[c.from_scalar ? "private_key_scalar" : "seed"];
    CredentialsInput input;
    input.is_dict = true;
    // The certificate and one form of the key.
    input.entry_count = 2;
    input.certificate = {true, true, certificate};
    (c.from_scalar ? input.private_key_scalar : input.private_key) = {true, true, key};
    ServerCredentials credentials;
    ASSERT_TRUE(build_server_credentials(input, credentials).ok());

    HandshakePair pair(credentials);
    pair.start();
    pair.run();
    expect_complete(pair);
  }
}

// The client compares the whole certificate with its pin. Each case runs an otherwise good
// handshake with a missing or different pin and requires the client to stop before it installs
// 1-RTT keys or sends its Finished.
TEST(TlsHandshake, LeafMustMatchThePinExactly) {
  const std::vector<VectorCase> vectors = load_vectors("tls_handshake_certificate.txt");
  const VectorCase& vector = find_case(vectors, "localhost certificate");
  const std::vector<uint8_t>& certificate = vector["certificate"];
  CredentialsInput input;
  input.is_dict = true;
  input.entry_count = 2;
  input.certificate = {true, true, certificate};
  input.private_key_scalar = {true, true, vector["private_key_scalar"]};
  ServerCredentials credentials;
  ASSERT_TRUE(build_server_credentials(input, credentials).ok());

  // The last byte lies in the issuer's signature: the key is unchanged.
  Bytes one_byte_off = certificate;
  // Flipping a bit, unlike writing a fixed value, guarantees a change whatever the byte was. A
  // client that compared just the public keys would accept this pin.
  one_byte_off.back() ^= 0x01;
  struct Case {
    const char* name;
    std::optional<Bytes> pin;
  } cases[] = {{"no pin", std::nullopt}, {"one byte differs", one_byte_off}, {"another leaf", bytes_of(raw_key_credentials().chain.entry(0))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakePair pair(credentials);
    // HandshakePair sets a matching pin by default. Clearing it first makes the row without a pin
    // a real case: no pin means refusal, not that the check is skipped.
    pair.client_config.server_certificate.reset();
    if (c.pin) pair.client_config.server_certificate = *c.pin;
    pair.start();
    pair.run();
    EXPECT_EQ(pair.client_error, Error::ProtocolViolation);
    EXPECT_EQ(pair.client.stage(), 2);
    EXPECT_FALSE(pair.client_side.keys.one_rtt.installed());
    EXPECT_TRUE(pair.client_side.out(EncryptionLevel::Handshake).empty()) << "a Finished was sent";
    // Failure is final.
    HandshakeProgress again = pair.client.process(EncryptionLevel::Handshake, {}, pair.client_side.io());
    EXPECT_EQ(again.error(), Error::ProtocolViolation);
  }
}

// Resumption with a single identity and PSK set in the server's configuration, without a ticket
// store. An unknown identity falls back to a full handshake, while a known identity with a wrong
// binder ends the connection: the binder is the client's proof that it holds the PSK.
TEST(TlsHandshake, ConfiguredResumptionPsk) {
  const Bytes identity = bytes_of("resumption ticket");
  Secret psk{};
  psk.fill(0x5a);
  Secret other_psk{};
  other_psk.fill(0x5b);
  struct Case {
    const char* name;
    Bytes client_identity;
    Secret client_psk;
    bool early_data;
    bool psk_accepted;
    Error server_error;
  } cases[] = {
      {"matching identity and PSK", identity, psk, false, true, Error::None},
      {"early data requested: resumed without it", identity, psk, true, true, Error::None},
      {"unknown identity: full handshake", bytes_of("another ticket"), psk, false, false, Error::None},
      {"wrong binder: refused", identity, other_psk, false, false, Error::ProtocolViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakePair pair;
    pair.server_config.resumption = ServerResumption{identity, psk};
    // 1234 is the ticket age that goes out with the identity. The last member asks for early data.
    pair.client_config.psk = ClientPsk{c.client_identity, c.client_psk, 1234, c.early_data};
    pair.start();
    // The client installs its 0-RTT keys as soon as it starts, before the server has answered,
    // because early data is sent along with the ClientHello.
    EXPECT_EQ(pair.client_side.keys.zero_rtt.installed(), c.early_data);
    pair.run();
    EXPECT_EQ(pair.server_error, c.server_error);
    // The binder is checked before the server acts on the offer. A refusal therefore leaves it at
    // its first stage with no handshake keys and no ServerHello queued, and there is no finished
    // handshake to compare.
    if (c.server_error != Error::None) {
      EXPECT_EQ(pair.server.stage(), 0);
      EXPECT_FALSE(pair.server_side.keys.handshake_send.installed());
      EXPECT_TRUE(pair.server_side.out(EncryptionLevel::Initial).empty());
      continue;
    }
    expect_complete(pair);
    EXPECT_EQ(pair.client.psk_accepted(), c.psk_accepted);
    EXPECT_EQ(pair.server.psk_accepted(), c.psk_accepted);
    // Holds for the row that asked for early data as well: this form of resumption accepts the PSK
    // and declines the early data, and the client has to cope with getting one without the other.
    EXPECT_FALSE(pair.server.early_data_accepted());
    EXPECT_FALSE(pair.client.early_data_accepted());
    EXPECT_FALSE(pair.server_side.keys.zero_rtt.installed());
    EXPECT_FALSE(pair.client_side.keys.zero_rtt.installed()) << "0-RTT keys outlive the handshake";
  }
}

// A stand-in for the server's ticket store.
class FakeTicketStore : public SessionTicketLookup {
 public:
  struct Entry {
    Bytes identity;
    Secret psk{};
    bool early_data_allowed = false;
  };
  std::vector<Entry> entries;
  // Indexes into `entries`, in the order they were claimed. `find` consults it, which is how one
  // handshake affects the next when both use the same store.
  std::vector<uint64_t> claimed;
  // One element for each lookup, whether or not it found anything, so the tests can count lookups
  // as well as check the ages.
  std::vector<uint32_t> ages_seen;

  // Returns the first entry with this identity, together with its index as the handle the server
  // later passes to claim_early_data. A claimed entry is still found and its PSK can still resume;
  // just its permission for early data is gone. Lookup and claim are separate steps, so looking up
  // a ticket uses nothing up.
  std::optional<StoredTicketMatch> find(std::span<const uint8_t> identity, uint32_t age) override {
    ages_seen.push_back(age);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (std::ranges::equal(entries[i].identity, identity)) {
        bool unclaimed = std::find(claimed.begin(), claimed.end(), i) == claimed.end();
        return StoredTicketMatch{entries[i].psk, entries[i].early_data_allowed && unclaimed, i};
      }
    }
    return std::nullopt;
  }
  void claim_early_data(uint64_t entry) override { claimed.push_back(entry); }
};

TEST(TlsHandshake, EarlyDataWithAStoredTicket) {
  FakeTicketStore store;
  Secret psk{};
  psk.fill(0x77);
  // A decoy at index 0. The ticket under test is then entry 1, and the claim checked at the end
  // shows that the server passed on the handle it was given and not a default of zero.
  store.entries.push_back({bytes_of("other"), Secret{}, true});
  store.entries.push_back({bytes_of("ticket with early data"), psk, true});

  // The first use of the ticket carries early data; a replay of it does not.
  for (int use = 0; use < 2; ++use) {
    SCOPED_TRACE(use);
    HandshakePair pair;
    pair.server_config.tickets = &store;
    const Bytes identity = bytes_of("ticket with early data");
    // An age with its top bit set, which would come out changed if it passed through a signed or
    // narrower type on its way to the store.
    pair.client_config.psk = ClientPsk{identity, psk, 0xdeadbeef, true};
    pair.start();
    ASSERT_TRUE(pair.client_side.keys.zero_rtt.installed());
    // Copied now because the client discards its 0-RTT keys during the handshake, as the end of
    // this loop checks.
    const PacketKeys client_early = pair.client_side.keys.zero_rtt.keys();
    // The server installs its 0-RTT receive keys with its flight.
    transfer(pair.client_side, pair.server_side);
    // Feeds the ClientHello by hand and not through `run`, so the test can look at the server
    // right after its first flight, before the client has replied.
    pair.server_error = feed(pair.server_side, EncryptionLevel::Initial, 0,
                             [&](EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
                               return pair.server.process(level, data, io);
                             });
    ASSERT_EQ(pair.server_error, Error::None);
    EXPECT_EQ(pair.server_side.keys.zero_rtt.installed(), use == 0);
    if (use == 0) {
      EXPECT_TRUE(same_keys(pair.server_side.keys.zero_rtt.keys(), client_early));
    }
    pair.run();
    // The replay completes too. Losing early data costs it just that: the PSK is still accepted,
    // and the expectations below differ between the two uses only in early data.
    expect_complete(pair);
    EXPECT_TRUE(pair.client.psk_accepted());
    EXPECT_EQ(pair.server.early_data_accepted(), use == 0);
    EXPECT_EQ(pair.client.early_data_accepted(), use == 0);
    EXPECT_FALSE(pair.client_side.keys.zero_rtt.installed());
  }
  // One claim for two handshakes, so the refused replay did not claim the entry a second time.
  EXPECT_EQ(store.claimed, std::vector<uint64_t>{1});
  EXPECT_EQ(store.ages_seen, (std::vector<uint32_t>{0xdeadbeef, 0xdeadbeef}));
}

// RFC 8446 §4.1.2, §4.2.11.2, RFC 9001 §4.6.2: after a HelloRetryRequest the
// client drops early data (and its 0-RTT keys) but may still offer the PSK,
// with its binder over the new transcript; the server resumes it.
TEST(TlsHandshake, RetryDropsEarlyDataButResumesThePsk) {
  // The client opens with an X25519 share, which a server limited to this group cannot use, so it
  // has to answer with a HelloRetryRequest.
  static constexpr uint16_t kOnlyP256[] = {kGroupSecp256r1};
  FakeTicketStore store;
  Secret psk{};
  psk.fill(0x77);
  store.entries.push_back({bytes_of("ticket"), psk, true});
  HandshakePair pair;
  pair.server_config.tickets = &store;
  pair.server_config.key_exchange_groups = kOnlyP256;
  const Bytes identity = bytes_of("ticket");
  pair.client_config.psk = ClientPsk{identity, psk, 1234, true};
  pair.start();
  // Establishes that the keys existed before the retry. Otherwise their absence at the end would
  // not show that they were dropped.
  ASSERT_TRUE(pair.client_side.keys.zero_rtt.installed());
  pair.run();
  // The server refuses a second ClientHello that still offers early data,
  // so completing shows the client dropped it.
  expect_complete(pair);
  EXPECT_TRUE(pair.client.hello_retry_requested());
  EXPECT_TRUE(pair.server.hello_retry_requested());
  EXPECT_TRUE(pair.client.psk_accepted());
  EXPECT_TRUE(pair.server.psk_accepted());
  // Records that the first ClientHello offered early data and stays true after the retry, so it
  // must not be read as saying that early data is still on the table.
  EXPECT_TRUE(pair.client.early_data_offered());
  EXPECT_FALSE(pair.client.early_data_accepted());
  EXPECT_FALSE(pair.server.early_data_accepted());
  EXPECT_FALSE(pair.client_side.keys.zero_rtt.installed());
  EXPECT_FALSE(pair.server_side.keys.zero_rtt.installed());
  EXPECT_TRUE(store.claimed.empty()) << "the ticket's early data was not used";
  // The server looked the ticket up for the second ClientHello only.
  EXPECT_EQ(store.ages_seen, std::vector<uint32_t>{1234});
  EXPECT_EQ(pair.client.key_exchange_group(), kGroupSecp256r1);
}

// Checks the server's messages byte by byte, once for a full handshake and once for a resumed one.
// `run` consumes the flight as it goes, so the flight is produced a second time by feeding the
// recorded ClientHello to a fresh server with the same configuration.
TEST(TlsHandshake, ServerFlightLayout) {
  const std::vector<VectorCase> vectors = load_vectors("tls_handshake_certificate.txt");
  const VectorCase& vector = find_case(vectors, "localhost certificate");
  const Bytes leaf = vector["certificate"];
  // Not a certificate at all. The server has to send it unchanged after the leaf, whose key is the
  // one that matters to it.
  const Bytes intermediate = bytes_of("an intermediate, not examined");
  const CredentialValue items[] = {{true, true, leaf}, {true, true, intermediate}};
  CredentialsInput input;
  input.is_dict = true;
  input.entry_count = 2;
  input.certificates = {true, true, items};
  input.private_key_scalar = {true, true, vector["private_key_scalar"]};
  ServerCredentials credentials;
  ASSERT_TRUE(build_server_credentials(input, credentials).ok());

  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    FakeTicketStore store;
    Secret psk{};
    psk.fill(0x12);
    store.entries.push_back({bytes_of("t"), psk, true});
    HandshakePair pair(credentials);
    pair.server_config.tickets = &store;
    const Bytes identity = bytes_of("t");
    if (resumed) pair.client_config.psk = ClientPsk{identity, psk, 0, true};
    pair.start();
    // Taken before `run`, which moves these bytes on to the server. They are needed twice: to
    // replay the handshake and to recompute the transcript hash.
    const Bytes client_hello = pair.client_side.out(EncryptionLevel::Initial);
    pair.run();
    expect_complete(pair);

    // The flight as queued, before the client took it: replay it on a fresh server.
    Endpoint side;
    side.ids = default_ids();
    ServerHandshake server;
    // The handshake above has already claimed the ticket's early data. With that claim left in
    // place, the fresh server would decline early data and its flight would lack extension 42.
    store.claimed.clear();
    ASSERT_EQ(server.start(pair.server_config), Error::None);
    ASSERT_TRUE(server.process(EncryptionLevel::Initial, client_hello, side.io()).ok());

    std::vector<Bytes> initial = split_messages(side.out(EncryptionLevel::Initial));
    ASSERT_EQ(initial.size(), 1u);
    const Bytes& server_hello = initial[0];
    // Skips the handshake header, one byte of type and three of length.
    ByteReader reader(std::span<const uint8_t>(server_hello).subspan(4));
    std::span<const uint8_t> field;
    // The fixed part of a ServerHello: version 2, random 32, an empty session ID of one length
    // byte, cipher suite 2 and compression 1, together 38 bytes. The extension block follows.
    ASSERT_TRUE(reader.read_bytes(2 + 32 + 1 + 2 + 1, field));
    EXPECT_EQ(bytes_of(field), concat({from_hex("0303"), pair.server_config.random, from_hex("00 1301 00")}));
    ASSERT_TRUE(read_vector(reader, 2, field) && reader.empty());
    // In the order sent: supported_versions, key_share and, when resumed, pre_shared_key.
    const std::vector<uint16_t> hello_types = resumed ? std::vector<uint16_t>{43, 51, 41} : std::vector<uint16_t>{43, 51};
    EXPECT_EQ(extension_types(field), hello_types);
    EXPECT_EQ(*extension_data(field, 43), from_hex("0304"));
    // Group 0x001d is X25519 and 0x0020 is the length of the share, 32 bytes. The share can be
    // predicted because the configuration fixes the ephemeral seed.
    EXPECT_EQ(*extension_data(field, 51),
              concat({from_hex("001d 0020"), x25519_public_key(pair.server_config.ephemeral_seed).value()}));
    if (resumed) {
      // The index of the PSK the server picked. The client offered one, so it is 0.
      EXPECT_EQ(*extension_data(field, 41), from_hex("0000"));
    }

    std::vector<Bytes> flight = split_messages(side.out(EncryptionLevel::Handshake));
    std::vector<uint8_t> types;
    for (const Bytes& message : flight) types.push_back(message[0]);
    // RFC 8446 §4.4.2: a resumed handshake has no Certificate and no
    // CertificateVerify.
    EXPECT_EQ(types, resumed ? std::vector<uint8_t>({8, 20}) : std::vector<uint8_t>({8, 11, 15, 20}));
    // Skips the four-byte message header and the two-byte length of the extension list.
    std::span<const uint8_t> block = std::span<const uint8_t>(flight[0]).subspan(6);
    // The QUIC transport parameters, then ALPN, then early_data when it is accepted.
    const std::vector<uint16_t> extensions_types = resumed ? std::vector<uint16_t>{57, 16, 42} : std::vector<uint16_t>{57, 16};
    EXPECT_EQ(extension_types(block), extensions_types);
    Bytes parameters = *extension_data(block, 57);
    // Compares just as many bytes as were configured, so anything the server adds after them is
    // not examined here.
    EXPECT_TRUE(std::equal(pair.server_parameters.begin(), pair.server_parameters.end(), parameters.begin()));
    // A list of 3 bytes holding one name of 2 bytes, "h3".
    EXPECT_EQ(*extension_data(block, 16), from_hex("0003 02 6833"));
    if (resumed) {
      EXPECT_TRUE(extension_data(block, 42)->empty());
      // With no certificate messages the second message is the Finished: a four-byte header and a
      // 32-byte SHA-256 HMAC.
      EXPECT_EQ(flight[1].size(), 36u);
      continue;
    }

    // Three-byte lengths, high byte first, as the Certificate message uses them: 300 becomes 00 01
    // 2c.
    auto u24 = [](size_t v) {
      return Bytes{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    };
    // Each certificate is followed by its own extension list, empty here, hence the 0000 after
    // both.
    Bytes entries = concat({u24(leaf.size()), leaf, from_hex("0000"), u24(intermediate.size()), intermediate,
                            from_hex("0000")});
    // The leading 00 is the empty request context, which a server's Certificate has during the
    // handshake.
    EXPECT_EQ(Bytes(flight[1].begin() + 4, flight[1].end()), concat({from_hex("00"), u24(entries.size()), entries}));

    // CertificateVerify signs the transcript through the Certificate.
    ASSERT_EQ(flight[2][4], 0x04);
    ASSERT_EQ(flight[2][5], 0x03);
    // The messages in the order they were sent, each with its header, up to but not including the
    // CertificateVerify. Another order or a missing message gives a different hash and the
    // signature fails.
    Result<Digest> signed_hash = sha256(concat({client_hello, server_hello, flight[0], flight[1]}));
    Result<P256Point> key = extract_leaf_public_key(leaf);
    ASSERT_TRUE(signed_hash.ok() && key.ok());
    EXPECT_EQ(verify_certificate_verify(key.value(), signed_hash.value(), std::span<const uint8_t>(flight[2]).subspan(8)),
              Error::None);
    EXPECT_EQ(flight[3].size(), 36u);
  }
}

// Early data is sent under the limits remembered from the earlier connection, so a server that
// accepts it may not go below them. Against a remembered 1048576, an offer of 1048575 fails and
// 1048577 passes. Without early data nothing was sent under the old limits, and the lower value is
// fine.
TEST(TlsHandshake, AcceptedEarlyDataKeepsTheRememberedLimits) {
  quic::TransportParameters remembered;
  remembered.initial_max_data = 1048576;  // what the server sends by default
  remembered.initial_max_streams_bidi = 8;
  remembered.active_connection_id_limit = 2;  // the default, unsent
  struct Case {
    const char* name;
    uint64_t server_max_data;
    bool early_data;
    Error client_error;
  } cases[] = {
      {"same limits", 1048576, true, Error::None},
      {"higher limit", 1048577, true, Error::None},
      {"lower limit with early data", 1048575, true, Error::ProtocolViolation},
      {"lower limit, early data not offered", 1048575, false, Error::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTicketStore store;
    Secret psk{};
    psk.fill(0x31);
    store.entries.push_back({bytes_of("t"), psk, true});
    HandshakePair pair;
    quic::TransportParameters server_parameters = quic::role_default_transport_parameters(quic::Role::Server);
    server_parameters.initial_max_data = c.server_max_data;
    ByteBuffer encoded;
    ASSERT_EQ(quic::encode_transport_parameters(server_parameters, encoded), Error::None);
    // The pair was built with the default parameters, so the bytes it keeps and those in the
    // server's configuration both have to be replaced before the start.
    pair.server_parameters = bytes_of(encoded.view());
    pair.server_config.transport_parameters = pair.server_parameters;
    pair.server_config.tickets = &store;
    const Bytes identity = bytes_of("t");
    pair.client_config.psk = ClientPsk{identity, psk, 0, c.early_data};
    pair.client_config.remembered_transport_parameters = &remembered;
    pair.start();
    pair.run();
    EXPECT_EQ(pair.client_error, c.client_error);
    EXPECT_EQ(pair.client.complete(), c.client_error == Error::None);
  }
}

// Who notices a disagreement depends on what was sent. A server with a protocol refuses a client
// that does not offer it. A server without one completes its own part, and it is then the client
// that refuses because its offer went unanswered. Both sides having none is agreement. "h3-29"
// begins with "h3", so a comparison by prefix would wrongly let it pass.
TEST(TlsHandshake, AlpnMustAgree) {
  struct Case {
    const char* name;
    const char* client;
    const char* server;
    Error client_error;
    Error server_error;
  } cases[] = {
      {"same name", "h3", "h3", Error::None, Error::None},
      {"server serves another", "h3", "h3-29", Error::None, Error::ProtocolViolation},
      {"client offers none", "", "h3", Error::None, Error::ProtocolViolation},
      {"server has none", "h3", "", Error::ProtocolViolation, Error::None},
      {"neither has one", "", "", Error::None, Error::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes client_alpn = bytes_of(c.client), server_alpn = bytes_of(c.server);
    HandshakePair pair;
    pair.client_config.alpn = client_alpn;
    pair.server_config.alpn = server_alpn;
    pair.start();
    pair.run();
    EXPECT_EQ(pair.server_error, c.server_error);
    // A refusing server ends the exchange before the client has anything to judge, so the client's
    // result is compared only when the server had no error.
    if (c.server_error == Error::None) {
      EXPECT_EQ(pair.client_error, c.client_error);
    } else {
      // RFC 9001 §8.1: no common protocol is no_application_protocol (0x178).
      EXPECT_EQ(pair.server.failure_alert(), TlsAlert::NoApplicationProtocol);
    }
    if (c.client_error != Error::None) {
      EXPECT_EQ(pair.client.alert(), TlsAlert::NoApplicationProtocol);
    }
    if (c.client_error == Error::None && c.server_error == Error::None) expect_complete(pair);
  }
}

// The server repeats in its authenticated parameters the connection ID its Retry used, and the
// client compares that with the Retry it saw. Both directions count: a missing value when the
// client saw a Retry is an error, and so is a value when it saw none.
TEST(TlsHandshake, RetrySourceConnectionIdIsAuthenticated) {
  struct Case {
    const char* name;
    bool server_retry_sent;
    std::optional<quic::ConnectionId> server_retry_source;
    std::optional<quic::ConnectionId> client_retry_source;
    Error client_error;
    Error server_error;
  } cases[] = {
      {"retry on both sides", true, connection_id("aabbcc"), connection_id("aabbcc"), Error::None, Error::None},
      // RFC 9000 §7.3: the server's parameters fail to authenticate the
      // Retry, a TRANSPORT_PARAMETER_ERROR.
      {"client saw another retry", true, connection_id("aabbcc"), connection_id("aabbcd"),
       Error::TransportParameterError, Error::None},
      {"client saw no retry", true, connection_id("aabbcc"), std::nullopt, Error::TransportParameterError,
       Error::None},
      {"server sent none", false, std::nullopt, connection_id("aabbcc"), Error::TransportParameterError, Error::None},
      {"server lost its retry ID", true, std::nullopt, connection_id("aabbcc"), Error::None, Error::ProtocolViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakePair pair;
    // Set before the start because the IDs are inputs to the handshake: the server encodes its own
    // into its parameters, and the client holds its own to check against them.
    pair.server_side.ids.retry_sent = c.server_retry_sent;
    pair.server_side.ids.retry_source = c.server_retry_source;
    pair.client_side.ids.retry_source = c.client_retry_source;
    pair.start();
    pair.run();
    EXPECT_EQ(pair.server_error, c.server_error);
    // In the last row the server knows it sent a Retry but has no ID for it, and fails by itself
    // before the client receives anything to check.
    if (c.server_error == Error::None) {
      EXPECT_EQ(pair.client_error, c.client_error);
    }
    if (c.client_error == Error::None && c.server_error == Error::None) {
      expect_complete(pair);
      std::optional<quic::TransportParameters> from_server = pair.client.take_peer_transport_parameters();
      ASSERT_TRUE(from_server);
      // Dereferencing is fine here: the one row in which both sides succeed is the one where the
      // server has a Retry ID.
      EXPECT_TRUE(from_server->retry_source_connection_id == *c.server_retry_source);
    }
  }
}

}  // namespace
}  // namespace wirl::tls
