// Session tickets from issue to resumption: the NewSessionTicket a server
// writes and what the client reads back from it, the issued-ticket store
// (its bound, refreshes, the age check and the single early-data use), and
// handshakes that issue a ticket on one connection and resume it on the
// next through the store.
#include <gtest/gtest.h>

#include <string>

#include "tls/new_session_ticket.h"
#include "tls/ticket_store.h"
#include "tls_handshake_test_support.h"

namespace wirl::tls {
namespace {

using namespace testing;

Bytes u16_bytes(size_t value) { return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }

// An extension entry: type, length, data.
Bytes extension(uint16_t type, const Bytes& data) {
  return concat({u16_bytes(type), u16_bytes(data.size()), data});
}

TEST(TlsSessionTicket, WrittenTicketsReadBackOrAreRefused) {
  const Bytes nonce_255(255, 'n'), nonce_256(256, 'n');
  const Bytes largest_ticket(kMaxTicketSize, 't'), ticket_4097(kMaxTicketSize + 1, 't');
  const Bytes grease = extension(0x7a7a, bytes_of("opaque"));
  // Extension blocks of an exact total size, one entry each.
  auto block_of = [](size_t total) { return extension(0x1234, Bytes(total - 4, 'x')); };
  struct Case {
    const char* name;
    Bytes nonce;
    Bytes ticket;
    Bytes extensions;
    std::optional<uint32_t> max_early_data_size;
    bool valid;
  } cases[] = {
      {"plain", bytes_of("n1"), bytes_of("ticket"), {}, std::nullopt, true},
      {"empty nonce", {}, bytes_of("ticket"), {}, std::nullopt, true},
      {"255-byte nonce", nonce_255, bytes_of("ticket"), {}, std::nullopt, true},
      {"256-byte nonce", nonce_256, bytes_of("ticket"), {}, std::nullopt, false},
      {"empty ticket", {}, {}, {}, std::nullopt, false},
      {"4096-byte ticket", {}, largest_ticket, {}, std::nullopt, true},
      {"4097-byte ticket", {}, ticket_4097, {}, std::nullopt, false},
      {"with early data", {}, bytes_of("t"), grease, 0xffffffff, true},
      {"early data of zero", {}, bytes_of("t"), {}, 0, true},
      {"extensions of 4096 bytes", {}, bytes_of("t"), block_of(4096), std::nullopt, true},
      {"extensions of 4096 bytes with early data", {}, bytes_of("t"), block_of(4096), 1, false},
      {"extensions of 4088 bytes with early data", {}, bytes_of("t"), block_of(4088), 1, true},
      {"early_data entry given, none added", {}, bytes_of("t"), extension(42, from_hex("00001000")), std::nullopt,
       true},
      {"early_data entry given and added", {}, bytes_of("t"), extension(42, from_hex("00001000")), 7, false},
      {"repeated type", {}, bytes_of("t"), concat({grease, grease}), std::nullopt, false},
      {"truncated entry", {}, bytes_of("t"), from_hex("7a7a 0005 00"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSessionTicketFields fields{7200, 0x01020304, c.nonce, c.ticket, c.extensions, c.max_early_data_size};
    ByteBuffer out;
    ASSERT_TRUE(out.append(bytes_of("kept")));
    Error error = write_new_session_ticket(fields, out);
    EXPECT_EQ(check_new_session_ticket(fields), error);
    if (!c.valid) {
      EXPECT_EQ(error, Error::LocalProtocol);
      EXPECT_EQ(bytes_of(out.view()), bytes_of("kept")) << "a refused ticket wrote bytes";
      continue;
    }
    ASSERT_EQ(error, Error::None);
    HandshakeMessage message;
    Result<bool> whole = read_handshake_message(out.view().subspan(4), message);
    ASSERT_TRUE(whole.ok() && whole.value());
    EXPECT_EQ(message.type, static_cast<uint8_t>(HandshakeType::NewSessionTicket));
    EXPECT_EQ(message.whole.size(), out.size() - 4);
    ParsedNewSessionTicket parsed;
    ASSERT_EQ(parse_new_session_ticket(message.body, parsed), Error::None);
    EXPECT_EQ(parsed.lifetime, 7200u);
    EXPECT_EQ(parsed.age_add, 0x01020304u);
    EXPECT_EQ(bytes_of(parsed.nonce), c.nonce);
    EXPECT_EQ(bytes_of(parsed.ticket), c.ticket);
    // The given block goes out unchanged, the early_data entry after it.
    Bytes expected = c.extensions;
    if (c.max_early_data_size) {
      const uint32_t v = *c.max_early_data_size;
      expected = concat({expected, extension(42, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)})});
    }
    EXPECT_EQ(bytes_of(parsed.extensions), expected);
    if (c.max_early_data_size) {
      EXPECT_EQ(parsed.max_early_data_size, c.max_early_data_size);
    } else if (!c.extensions.empty() && c.extensions[1] == 42) {
      EXPECT_EQ(parsed.max_early_data_size, std::optional<uint32_t>(0x1000));
    } else {
      EXPECT_FALSE(parsed.max_early_data_size);
    }
  }
}

Secret filled(uint8_t value) {
  Secret secret{};
  secret.fill(value);
  return secret;
}

IssuedTicket ticket_issued_at(uint64_t issued_at, uint32_t lifetime, uint32_t age_add) {
  IssuedTicket ticket;
  ticket.issued_at = issued_at;
  ticket.lifetime = lifetime;
  ticket.age_add = age_add;
  return ticket;
}

TEST(TlsSessionTicket, AgeCheck) {
  // Ages in milliseconds; the client reports its age plus age_add, mod 2^32.
  struct Case {
    const char* name;
    uint32_t lifetime;
    uint32_t age_add;
    uint64_t issued_at;
    uint64_t now;
    uint32_t client_age;
    bool accepted;
  } cases[] = {
      {"ages agree", 60, 1000, 5000, 6000, 1000, true},
      {"client 10000 ms behind", 60, 1000, 5000, 25000, 10000, true},
      {"client 10001 ms behind", 60, 1000, 5000, 25000, 9999, false},
      {"client 10000 ms ahead", 60, 0, 5000, 6000, 11000, true},
      {"client 10001 ms ahead", 60, 0, 5000, 6000, 11001, false},
      {"age_add wraps around", 60, 0xffffff00, 0, 2000, 2000, true},
      {"zero lifetime", 0, 0, 5000, 5000, 0, false},
      {"at the end of the lifetime", 10, 0, 0, 10000, 10000, true},
      {"past the lifetime", 10, 0, 0, 10001, 10001, false},
      {"issued in the future", 60, 0, 7000, 6000, 0, false},
      {"2^31 ms apart", 4294967295u, 0, 0, 2147483648u, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t obfuscated = c.client_age + c.age_add;
    EXPECT_EQ(ticket_age_acceptable(ticket_issued_at(c.issued_at, c.lifetime, c.age_add), c.now, obfuscated),
              c.accepted);
  }
}

Bytes identity_number(int i) { return bytes_of("ticket " + std::to_string(i)); }

TEST(TlsSessionTicket, StoreKeepsTheNewest64AndRefreshesInPlace) {
  IssuedTicketStore store;
  for (int i = 0; i < 65; ++i)
    ASSERT_EQ(store.record(identity_number(i), 1000, 60, 0, filled(static_cast<uint8_t>(i)), 0xffffffff), Error::None);
  ASSERT_EQ(store.size(), kMaxIssuedTickets);
  EXPECT_EQ(bytes_of(store.at(0).identity.view()), identity_number(1));
  EXPECT_EQ(bytes_of(store.at(63).identity.view()), identity_number(64));
  const uint64_t limit = store.next_sequence();
  EXPECT_FALSE(store.find(identity_number(0), 0, 1000, limit)) << "the 65th ticket pushed out the first";
  std::optional<StoredTicketMatch> last = store.find(identity_number(64), 0, 1000, limit);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->psk, filled(64));
  EXPECT_TRUE(last->early_data_allowed);

  // Early data once; re-issuing the identity refreshes the entry where it
  // is, with a new PSK and its early-data use forgotten.
  store.claim_early_data(last->entry);
  EXPECT_FALSE(store.find(identity_number(64), 0, 1000, limit)->early_data_allowed);
  ASSERT_EQ(store.record(identity_number(64), 2000, 60, 0, filled(0xee), 0xffffffff), Error::None);
  EXPECT_EQ(store.size(), kMaxIssuedTickets);
  EXPECT_EQ(bytes_of(store.at(63).identity.view()), identity_number(64));
  std::optional<StoredTicketMatch> refreshed = store.find(identity_number(64), 0, 2000, limit);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->psk, filled(0xee));
  EXPECT_TRUE(refreshed->early_data_allowed);
  EXPECT_EQ(refreshed->entry, last->entry);
  EXPECT_EQ(store.next_sequence(), limit) << "a refresh is not a new entry";
}

TEST(TlsSessionTicket, StoreSearchRules) {
  IssuedTicketStore store;
  ASSERT_EQ(store.record(bytes_of("no early data"), 1000, 60, 0, filled(1), std::nullopt), Error::None);
  ASSERT_EQ(store.record(bytes_of("early data 0"), 1000, 60, 0, filled(2), 0), Error::None);
  ASSERT_EQ(store.record(bytes_of("early data"), 1000, 60, 0, filled(3), 16384), Error::None);
  IssuedTicketLookup lookup(store, 1500);
  ASSERT_EQ(store.record(bytes_of("issued later"), 1000, 60, 0, filled(4), 16384), Error::None);

  struct Case {
    const char* name;
    Bytes identity;
    uint32_t obfuscated_age;
    bool found;
    bool early_data;
  } cases[] = {
      {"no max_early_data_size", bytes_of("no early data"), 500, true, false},
      {"max_early_data_size 0", bytes_of("early data 0"), 500, true, false},
      {"early data allowed", bytes_of("early data"), 500, true, true},
      {"age far off", bytes_of("early data"), 50000, false, false},
      {"entry newer than the lookup", bytes_of("issued later"), 500, false, false},
      {"unknown identity", bytes_of("early dat"), 500, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StoredTicketMatch> match = lookup.find(c.identity, c.obfuscated_age);
    ASSERT_EQ(match.has_value(), c.found);
    if (match) {
      EXPECT_EQ(match->early_data_allowed, c.early_data);
    }
  }
  // A claim through one lookup is seen through every other.
  lookup.claim_early_data(lookup.find(bytes_of("early data"), 500)->entry);
  IssuedTicketLookup later(store, 1500);
  EXPECT_FALSE(later.find(bytes_of("early data"), 500)->early_data_allowed);
  EXPECT_TRUE(later.find(bytes_of("issued later"), 500)->early_data_allowed);
}

// A handshake pair run to completion, ready for tickets.
struct CompletedPair {
  HandshakePair pair;

  void complete() {
    pair.start();
    pair.run();
    ASSERT_EQ(pair.client_error, Error::None);
    ASSERT_EQ(pair.server_error, Error::None);
    ASSERT_TRUE(pair.server.complete());
  }
  // Moves the server's tickets to the client.
  void deliver() {
    transfer(pair.server_side, pair.client_side);
    pair.client_error = feed(pair.client_side, EncryptionLevel::Application, 0,
                             [&](EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
                               return pair.client.process(level, data, io);
                             });
  }
};

TEST(TlsSessionTicket, IssuingNeedsTheClientFinished) {
  HandshakePair pair;
  pair.start();
  transfer(pair.client_side, pair.server_side);
  pair.server_error = feed(pair.server_side, EncryptionLevel::Initial, 0,
                           [&](EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
                             return pair.server.process(level, data, io);
                           });
  ASSERT_EQ(pair.server.stage(), 1);
  const Bytes ticket = bytes_of("ticket");
  const NewSessionTicketFields fields{60, 0, {}, ticket, {}, std::nullopt};
  EXPECT_EQ(pair.server.issue_session_ticket(fields, pair.server_side.io()).error(), Error::LocalProtocol);
  EXPECT_TRUE(pair.server_side.out(EncryptionLevel::Application).empty());
  pair.run();
  ASSERT_TRUE(pair.server.complete());
  // Invalid fields queue nothing either; valid ones queue one message.
  const NewSessionTicketFields empty_ticket{60, 0, {}, {}, {}, std::nullopt};
  EXPECT_EQ(pair.server.issue_session_ticket(empty_ticket, pair.server_side.io()).error(), Error::LocalProtocol);
  EXPECT_TRUE(pair.server_side.out(EncryptionLevel::Application).empty());
  ASSERT_TRUE(pair.server.issue_session_ticket(fields, pair.server_side.io()).ok());
  std::vector<Bytes> queued = split_messages(pair.server_side.out(EncryptionLevel::Application));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0][0], static_cast<uint8_t>(HandshakeType::NewSessionTicket));
}

TEST(TlsSessionTicket, IssuedPskMatchesTheClientsAndResumes) {
  IssuedTicketStore store;
  CompletedPair first;
  first.complete();
  const Bytes nonce = from_hex("0001");
  const Bytes identity = bytes_of("an opaque ticket");
  const uint32_t age_add = 0x89abcdef;
  Result<Secret> psk = first.pair.server.issue_session_ticket(
      NewSessionTicketFields{3600, age_add, nonce, identity, {}, 0xffffffff}, first.pair.server_side.io());
  ASSERT_TRUE(psk.ok());
  first.deliver();
  ASSERT_EQ(first.pair.client_error, Error::None);
  ASSERT_EQ(first.pair.client.session_tickets().size(), 1u);
  const ReceivedSessionTicket& received = first.pair.client.session_tickets()[0];
  ASSERT_TRUE(received.psk());
  EXPECT_EQ(*received.psk(), psk.value()) << "both sides derive the same PSK";
  EXPECT_EQ(received.max_early_data_size(), std::optional<uint32_t>(0xffffffff));
  // The server stores it at 10 s on its clock (milliseconds).
  ASSERT_EQ(store.record(received.ticket(), 10000, 3600, age_add, psk.value(), 0xffffffff), Error::None);

  // Resumed 2 s later: the first use carries early data, the replay only
  // the PSK; a client whose age is 10001 ms off gets a full handshake.
  struct Case {
    const char* name;
    uint32_t client_age;
    bool psk_accepted;
    bool early_data;
  } cases[] = {
      {"first use", 2000, true, true},
      {"replayed", 2000, true, false},
      {"age 10001 ms off", 12001, false, false},
      {"age 10000 ms off, replayed", 12000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakePair pair;
    IssuedTicketLookup lookup(store, 12000);
    pair.server_config.tickets = &lookup;
    pair.client_config.psk = ClientPsk{identity, *received.psk(), c.client_age + age_add, true};
    pair.start();
    pair.run();
    ASSERT_EQ(pair.client_error, Error::None);
    ASSERT_EQ(pair.server_error, Error::None);
    EXPECT_EQ(pair.server.psk_accepted(), c.psk_accepted);
    EXPECT_EQ(pair.client.psk_accepted(), c.psk_accepted);
    EXPECT_EQ(pair.server.early_data_accepted(), c.early_data);
    EXPECT_EQ(pair.client.early_data_accepted(), c.early_data);
  }
}

TEST(TlsSessionTicket, WrongPskForAStoredTicketEndsTheHandshake) {
  IssuedTicketStore store;
  ASSERT_EQ(store.record(bytes_of("ticket"), 0, 60, 0, filled(1), 0xffffffff), Error::None);
  HandshakePair pair;
  IssuedTicketLookup lookup(store, 0);
  pair.server_config.tickets = &lookup;
  const Bytes identity = bytes_of("ticket");
  pair.client_config.psk = ClientPsk{identity, filled(2), 0, true};
  pair.start();
  pair.run();
  EXPECT_EQ(pair.server_error, Error::ProtocolViolation);
  EXPECT_TRUE(store.find(bytes_of("ticket"), 0, 0, store.next_sequence())->early_data_allowed)
      << "a refused handshake used up the ticket's early data";
}

}  // namespace
}  // namespace wirl::tls
