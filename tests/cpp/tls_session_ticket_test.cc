// Session tickets from issue to resumption: the NewSessionTicket a server
// writes and what the client reads back from it; sealed tickets (they open
// only under their own keys, current or previous, and unaltered), what binds
// them to a server (identity, ALPN, the 0-RTT limits), the age check and the
// once-per-key early-data record with its bounds; handshakes that issue a
// ticket on one connection and resume it on the next; and the client's
// refusal to offer a ticket to a server name or certificate it did not come
// from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/new_session_ticket.h"
#include "tls/crypto_hash.h"
#include "tls/ticket_keys.h"
#include "tls_handshake_test_support.h"

namespace wirl::tls {
namespace {

using namespace testing;

// Writes the value big-endian, the byte order of TLS length fields: 0x1234 becomes 12 34. The
// casts keep the low 16 bits, so a value above 65535 would lose its upper part without any error.
Bytes u16_bytes(size_t value) { return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }

// An extension entry: type, length, data.
Bytes extension(uint16_t type, const Bytes& data) {
  // The length is taken from the data, so an entry built here is well formed. An entry whose
  // length disagrees with its data, such as the truncated one below, has to be spelled out in hex.
  return concat({u16_bytes(type), u16_bytes(data.size()), data});
}

// Each row is written, compared with what the standalone check says about the same fields, and
// then parsed back. The limits are tested in pairs, the last accepted size next to the first
// refused one, so that moving a bound by one byte fails a row.
TEST(TlsSessionTicket, WrittenTicketsReadBackOrAreRefused) {
  const Bytes nonce_255(255, 'n'), nonce_256(256, 'n');
  const Bytes largest_ticket(kMaxTicketSize, 't'), ticket_4097(kMaxTicketSize + 1, 't');
  // 0x7a7a is one of the type values TLS reserves for testing that unknown extensions are
  // tolerated. The writer has to pass it through untouched although it gives it no meaning.
  const Bytes grease = extension(0x7a7a, bytes_of("opaque"));
  // Extension blocks of an exact total size, one entry each.
  auto block_of = [](size_t total) { return extension(0x1234, Bytes(total - 4, 'x')); };
  // The early_data entry that the writer adds takes 8 bytes: 2 of type, 2 of length and 4 of
  // value. A given block of 4088 bytes therefore just fits, 4088 + 8 = 4096, while one of 4096
  // bytes would grow to 4104 and is refused. An entry of type 42 is allowed from the caller or
  // from max_early_data_size, but not from both, since a type may not appear twice.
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
    // Four bytes are already in the buffer when the writer runs. They show that it appends on
    // success and, on refusal, leaves the earlier contents exactly as they were.
    ASSERT_TRUE(out.append(bytes_of("kept")));
    Error error = write_new_session_ticket(fields, out);
    // The check and the writer must agree for valid and invalid fields alike, so a caller can test
    // fields without writing anything.
    EXPECT_EQ(check_new_session_ticket(fields), error);
    if (!c.valid) {
      EXPECT_EQ(error, Error::LocalProtocol);
      EXPECT_EQ(bytes_of(out.view()), bytes_of("kept")) << "a refused ticket wrote bytes";
      continue;
    }
    ASSERT_EQ(error, Error::None);
    HandshakeMessage message;
    // Skips the four bytes of "kept" so that reading starts at the message header.
    Result<bool> whole = read_handshake_message(out.view().subspan(4), message);
    ASSERT_TRUE(whole.ok() && whole.value());
    EXPECT_EQ(message.type, static_cast<uint8_t>(HandshakeType::NewSessionTicket));
    // The message must account for every byte after the prefix; a wrong length in the header or
    // trailing bytes would show here.
    EXPECT_EQ(message.whole.size(), out.size() - 4);
    ParsedNewSessionTicket parsed;
    ASSERT_EQ(parse_new_session_ticket(message.body, parsed), Error::None);
    EXPECT_EQ(parsed.lifetime, 7200u);
    EXPECT_EQ(parsed.age_add, 0x01020304u);
    EXPECT_EQ(bytes_of(parsed.nonce), c.nonce);
    EXPECT_EQ(bytes_of(parsed.ticket), c.ticket);
    // The given block goes out unchanged, the early_data entry after it.
    Bytes expected = c.extensions;
    // Tests whether a value is present, not whether it is nonzero: a limit of 0 still produces an
    // entry, with the data 00 00 00 00.
    if (c.max_early_data_size) {
      const uint32_t v = *c.max_early_data_size;
      expected = concat({expected, extension(42, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)})});
    }
    EXPECT_EQ(bytes_of(parsed.extensions), expected);
    if (c.max_early_data_size) {
      EXPECT_EQ(parsed.max_early_data_size, c.max_early_data_size);
    } else if (!c.extensions.empty() && c.extensions[1] == 42) {
      // The condition above looks at the low byte of the first entry's type, after making sure the
      // block is not empty. The other filler types end in 0x7a and 0x34, so only a hand-built
      // early_data entry gets here, and its data 00001000 reads as 0x1000. The parser reports the
      // limit whether the writer or the caller put it there.
      EXPECT_EQ(parsed.max_early_data_size, std::optional<uint32_t>(0x1000));
    } else {
      EXPECT_FALSE(parsed.max_early_data_size);
    }
  }
}

// Fills every byte with one value, so PSKs made from different values differ and a mismatch is
// easy to recognise in a failure message.
Secret filled(uint8_t value) {
  Secret secret{};
  secret.fill(value);
  return secret;
}

// The same value gives the same key. Tests use this to model several servers that share a ticket
// key, and different values to model unrelated ones.
std::array<uint8_t, kTicketKeySize> key_secret(uint8_t value) {
  std::array<uint8_t, kTicketKeySize> secret{};
  secret.fill(value);
  return secret;
}

// AES-GCM must not see the same nonce twice under one key, so seals made with the same keys in a
// test pass different values here.
std::array<uint8_t, kGcmNonceSize> seal_nonce(uint8_t value) {
  std::array<uint8_t, kGcmNonceSize> nonce{};
  nonce.fill(value);
  return nonce;
}

// Ticket keys from one or two secrets, their records in `registry`.
struct Keys {
  TicketKeys keys;
  // Failures are reported with EXPECT because gtest's fatal assertions return from the function
  // and cannot be used in a constructor. Tests declare the registry before the keys, so it is
  // destroyed after them.
  Keys(EarlyDataRegistry& registry, uint8_t current, std::optional<uint8_t> previous = std::nullopt) {
    const auto now = key_secret(current);
    if (previous) {
      const auto before = key_secret(*previous);
      // The span gets a name because set takes its address, with null meaning no previous key.
      // Both the array and the span end with this block, so the keys must be usable afterwards
      // without them.
      const std::span<const uint8_t, kTicketKeySize> before_span(before);
      EXPECT_EQ(keys.set(now, &before_span, &registry), Error::None);
    } else {
      EXPECT_EQ(keys.set(now, nullptr, &registry), Error::None);
    }
  }
};

// The binding of the server a HandshakePair builds.
TicketBinding pair_binding(const ServerCredentials& credentials = raw_key_credentials()) {
  // Static, so the encoded parameters are built once and stay alive after the function returns.
  static const Bytes parameters = default_transport_parameters(quic::Role::Server);
  TicketBinding binding;
  binding.alpn = h3();
  // The identity is the hash of the leaf, entry 0 of the chain, so a server with a different leaf
  // gets a different binding.
  binding.server_identity = sha256(credentials.chain.entry(0)).value();
  binding.limits = zero_rtt_limits(quic::decode_transport_parameters(parameters).value());
  return binding;
}

// The server computes the ticket's age from its own clock and compares it with the age the client
// reports. In the second row the server's age is 25000 - 5000 = 20000 and the client's is 10000, a
// gap of 10000 that is still accepted; a client age of 9999 makes it 10001 and is refused.
TEST(TlsSessionTicket, AgeCheck) {
  // Ages in milliseconds; the client reports its age plus age_add, mod 2^32.
  struct Case {
    const char* name;
    // In seconds, unlike the millisecond clocks and ages: a lifetime of 10 accepts an age of 10000
    // and refuses 10001.
    uint32_t lifetime;
    uint32_t age_add;
    uint64_t issued_at;
    uint64_t now;
    // The age before age_add is mixed in. In the last row it is 0 while the server's age is 2^31,
    // a gap that a signed 32-bit difference could not negate; the very long lifetime makes sure
    // that the gap, not expiry, is what refuses the ticket.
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
    // Unsigned addition gives the wrap that the protocol defines. For age_add 0xffffff00 and age
    // 2000 the sum is 1744, and the check has to subtract modulo 2^32 to get 2000 back.
    const uint32_t obfuscated = c.client_age + c.age_add;
    EXPECT_EQ(ticket_age_acceptable(c.issued_at, c.lifetime, c.age_add, c.now, obfuscated), c.accepted);
  }
}

// One ticket is sealed once and then offered to servers with various keys, whole or damaged. Only
// a server holding the sealing key as current or previous may read it, and then every field must
// come back as it went in.
TEST(TlsSessionTicket, SealedTicketsOpenOnlyUnderTheirKeysAndUnaltered) {
  EarlyDataRegistry registry;
  Keys sealer(registry, 0xa1);
  const TicketBinding binding = pair_binding();
  // The fields all hold different values, so an opener that swapped two of them would fail the
  // comparisons below.
  const TicketState state{filled(7), 123456, 3600, 0xdeadbeef, 0xffffffff};
  const Bytes data = bytes_of("application data");
  ByteBuffer sealed;
  ASSERT_EQ(sealer.keys.seal(state, binding, data, seal_nonce(3), sealed), Error::None);
  const Bytes ticket = bytes_of(sealed.view());
  EXPECT_LE(ticket.size(), kMaxTicketSize);
  EXPECT_EQ(std::search(ticket.begin(), ticket.end(), data.begin(), data.end()), ticket.end())
      << "the application data is sent in clear";

  // Flips a single bit in a copy. The offsets used in the rows depend on the layout of a sealed
  // ticket, so a change of that layout means revisiting them.
  auto altered = [&](size_t at) {
    Bytes copy = ticket;
    copy[at] ^= 0x01;
    return copy;
  };
  struct Case {
    const char* name;
    std::optional<uint8_t> current;  // the opening server's keys
    std::optional<uint8_t> previous;
    Bytes identity;
    bool opens;
  } cases[] = {
      {"the sealing key", 0xa1, std::nullopt, ticket, true},
      {"the sealing key, now previous", 0xb2, 0xa1, ticket, true},
      {"another key", 0xb2, std::nullopt, ticket, false},
      {"two other keys", 0xb2, 0xc3, ticket, false},
      {"format byte altered", 0xa1, std::nullopt, altered(0), false},
      {"key id altered", 0xa1, std::nullopt, altered(3), false},
      {"nonce altered", 0xa1, std::nullopt, altered(12), false},
      {"contents altered", 0xa1, std::nullopt, altered(40), false},
      {"tag altered", 0xa1, std::nullopt, altered(ticket.size() - 1), false},
      {"truncated", 0xa1, std::nullopt, Bytes(ticket.begin(), ticket.end() - 1), false},
      {"an application-chosen identity", 0xa1, std::nullopt, bytes_of("ticket"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys opener(registry, *c.current, c.previous);
    ByteBuffer scratch;
    OpenedTicket opened;
    Result<bool> result = opener.keys.open(c.identity, scratch, opened);
    // A ticket that does not open is an ordinary outcome, reported as false and not as an error,
    // because a client may present any identity it likes. A server can then go on to a full
    // handshake.
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.value(), c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(opened.state.psk, state.psk);
    EXPECT_EQ(opened.state.issued_at, state.issued_at);
    EXPECT_EQ(opened.state.lifetime, state.lifetime);
    EXPECT_EQ(opened.state.age_add, state.age_add);
    EXPECT_EQ(opened.state.max_early_data_size, state.max_early_data_size);
    EXPECT_EQ(bytes_of(opened.alpn), bytes_of(binding.alpn));
    EXPECT_EQ(opened.server_identity, binding.server_identity);
    // Covering is one-way, since higher limits also cover lower ones. Asking in both directions
    // amounts to asking for equality.
    EXPECT_TRUE(limits_cover(opened.limits, binding.limits) && limits_cover(binding.limits, opened.limits));
    EXPECT_EQ(bytes_of(opened.application_data), data);
  }

  // Sizes: the largest application data fits a ticket even with the
  // longest ALPN; more is refused.
  const Bytes long_alpn(255, 'a');
  TicketBinding longest = binding;
  longest.alpn = long_alpn;
  sealed.clear();
  // 255 bytes is the longest ALPN name TLS can carry, as its length is a single byte. Together
  // with the largest application data it gives the biggest ticket that has to fit.
  ASSERT_EQ(sealer.keys.seal(state, longest, Bytes(kMaxTicketDataSize, 'd'), seal_nonce(4), sealed), Error::None);
  EXPECT_LE(sealed.size(), kMaxTicketSize);
  sealed.clear();
  // This binding has a much shorter ALPN, which leaves room in the ticket, yet one extra byte of
  // data is still refused: the data has its own fixed bound.
  EXPECT_EQ(sealer.keys.seal(state, binding, Bytes(kMaxTicketDataSize + 1, 'd'), seal_nonce(5), sealed),
            Error::LocalProtocol);
  EXPECT_TRUE(sealed.empty());
  // Keys that were never set have nothing to seal with, so sealing fails instead of producing a
  // ticket.
  TicketKeys none;
  EXPECT_EQ(none.seal(state, binding, data, seal_nonce(6), sealed), Error::LocalProtocol);
}

// A mismatch has one of two effects. A different certificate or ALPN, or a bad age, hides the
// ticket, so the handshake would be a full one. Lowered limits or a missing early-data allowance
// keep the resumption and only turn early data off, because early data is sent under the limits
// the client remembers from before.
TEST(TlsSessionTicket, LookupResumesOnlyOnTheSameServerAndLimitsEarlyData) {
  const TicketBinding issuer = pair_binding();
  const Bytes other_alpn = bytes_of("h3-other");
  ServerCredentials other_credentials;
  std::array<uint8_t, 32> other_seed{};
  other_seed.fill(0x5a);
  ASSERT_EQ(default_credentials_from_seed(other_seed, other_credentials), Error::None);

  // Copies the issuer's binding and changes one thing in it, so each row shows the effect of that
  // difference alone.
  auto with = [&](auto change) {
    TicketBinding b = issuer;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    // The binding of the server that looks the ticket up. The ticket itself is sealed for the
    // issuer in every row.
    TicketBinding server;
    std::optional<uint32_t> max_early_data_size;
    uint32_t lifetime;
    uint32_t client_age;
    bool found;
    bool early_data;
  } cases[] = {
      {"the same server", issuer, 0xffffffff, 60, 1000, true, true},
      {"another certificate", pair_binding(other_credentials), 0xffffffff, 60, 1000, false, false},
      {"another ALPN", with([&](TicketBinding& b) { b.alpn = other_alpn; }), 0xffffffff, 60, 1000, false, false},
      {"initial_max_data lowered", with([](TicketBinding& b) { b.limits.initial_max_data -= 1; }), 0xffffffff, 60,
       1000, true, false},
      {"initial_max_streams_bidi lowered", with([](TicketBinding& b) { b.limits.initial_max_streams_bidi = 1; }),
       0xffffffff, 60, 1000, true, false},
      {"active_connection_id_limit lowered", with([](TicketBinding& b) { b.limits.active_connection_id_limit = 1; }),
       0xffffffff, 60, 1000, true, false},
      {"limits raised", with([](TicketBinding& b) { b.limits.initial_max_data *= 2; }), 0xffffffff, 60, 1000, true,
       true},
      {"no max_early_data_size", issuer, std::nullopt, 60, 1000, true, false},
      {"max_early_data_size 0", issuer, 0, 60, 1000, true, false},
      {"lifetime 0", issuer, 0xffffffff, 0, 1000, false, false},
      {"age 10001 ms off", issuer, 0xffffffff, 60, 11001, false, false},
  };
  uint8_t nonce = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so no row can be affected by another one's tickets.
    EarlyDataRegistry registry;
    Keys keys(registry, 0x11);
    ByteBuffer sealed;
    const TicketState state{filled(9), 5000, c.lifetime, 77, c.max_early_data_size};
    ASSERT_EQ(keys.keys.seal(state, issuer, bytes_of("data"), seal_nonce(++nonce), sealed), Error::None);
    SealedTicketLookup lookup(keys.keys, c.server, 6000);
    // The ticket was issued at 5000 and is looked up at 6000, so the server's age is 1000. A
    // client age of 11001 is then 10001 ms off, just past the tolerance. 77 is the age_add sealed
    // in the state.
    std::optional<StoredTicketMatch> match = lookup.find(sealed.view(), c.client_age + 77);
    // Not finding a ticket is no error; the error is checked before the match so that a real
    // failure cannot pass as a plain miss.
    EXPECT_EQ(lookup.error(), Error::None);
    ASSERT_EQ(match.has_value(), c.found);
    if (!match) continue;
    EXPECT_EQ(match->psk, filled(9));
    EXPECT_EQ(match->early_data_allowed, c.early_data);
    EXPECT_EQ(bytes_of(lookup.application_data()), bytes_of("data"));
  }
}

// All servers here open the same sealed ticket, and what differs is the record behind their keys.
// Holders of one key that use one registry share a single record, so a claim made through one of
// them is seen by the others.
TEST(TlsSessionTicket, EarlyDataOncePerTicketAcrossHoldersOfTheKey) {
  EarlyDataRegistry registry;
  const TicketBinding binding = pair_binding();
  Keys first(registry, 0x21);
  ByteBuffer sealed;
  ASSERT_EQ(first.keys.seal({filled(1), 1000, 60, 0, 0xffffffff}, binding, bytes_of("d"), seal_nonce(1), sealed),
            Error::None);
  auto early_data_at = [&](const TicketKeys& keys) {
    SealedTicketLookup lookup(keys, binding, 2000);
    std::optional<StoredTicketMatch> match = lookup.find(sealed.view(), 1000);
    EXPECT_TRUE(match);
    const bool allowed = match && match->early_data_allowed;
    // Looking a ticket up only reports that early data is possible; the claim is what uses it up.
    // Without this call each later lookup would still be allowed.
    if (allowed) lookup.claim_early_data(match->entry);
    return allowed;
  };
  {
    // Both holders go away at the end of this block, which leaves the first keys as the last ones
    // using the record.
    Keys second(registry, 0x21);         // another server given the same key
    Keys rotated(registry, 0x99, 0x21);  // a server that rotated it to previous
    EXPECT_TRUE(early_data_at(second.keys)) << "the first use";
    EXPECT_FALSE(early_data_at(first.keys)) << "a replay at another holder of the key";
    EXPECT_FALSE(early_data_at(rotated.keys)) << "a replay once the key is the previous one";
  }
  // The record outlives every holder while the ticket can still be resumed.
  first.keys.clear();
  Keys later(registry, 0x21);
  EXPECT_FALSE(early_data_at(later.keys)) << "a replay at a server created after the others went";

  // Keys without a record (one no other server holds) take no early data.
  TicketKeys unrecorded;
  // The same secret as before, so the ticket opens and resumes. Only the missing registry keeps
  // early data off.
  const auto secret = key_secret(0x21);
  ASSERT_EQ(unrecorded.set(secret, nullptr, nullptr), Error::None);
  EarlyDataRegistry fresh_process;
  Keys recorded(fresh_process, 0x21);
  EXPECT_FALSE(early_data_at(unrecorded));
  EXPECT_TRUE(early_data_at(recorded.keys)) << "the unrecorded server claimed nothing";

  // A process that keeps its own record (another worker) sees the ticket
  // as new: the bound is once per process.
  EarlyDataRegistry other_process;
  Keys worker(other_process, 0x21);
  EXPECT_TRUE(early_data_at(worker.keys));
}

// The record has a fixed capacity, so something must be dropped once it is full. Expired claims
// can go without effect, but dropping a live one must also refuse every ticket issued up to that
// moment, or the dropped ticket could be replayed.
TEST(TlsSessionTicket, EarlyDataRecordForgetsOnlyWhatCanNoLongerBeReplayed) {
  auto id_of = [](size_t i) {
    TicketId id{};
    // Spreads the index over the first eight bytes, lowest first, so different indexes give
    // different ids.
    for (size_t b = 0; b < 8; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
    return id;
  };
  EarlyDataRegister record;
  // Tickets issued at 1000 + i ms, all alive until 10^6 ms.
  for (size_t i = 0; i < kMaxEarlyDataClaims; ++i) {
    // Room is reserved before each claim, and the result is checked, so that the claim itself has
    // no failure to report.
    ASSERT_TRUE(record.reserve_claim());
    // The arguments after the id are the time of issue, the expiry and the current time, in
    // milliseconds.
    record.claim(id_of(i), 1000 + i, 1'000'000, 5000);
  }
  EXPECT_EQ(record.size(), kMaxEarlyDataClaims);
  EXPECT_TRUE(record.unclaimed(id_of(kMaxEarlyDataClaims), 1000 + kMaxEarlyDataClaims));
  // Full: the earliest-issued claim goes, and every ticket issued no later
  // than it counts as claimed from then on.
  ASSERT_TRUE(record.reserve_claim());
  record.claim(id_of(kMaxEarlyDataClaims), 1000 + kMaxEarlyDataClaims, 1'000'000, 5000);
  EXPECT_EQ(record.size(), kMaxEarlyDataClaims);
  EXPECT_FALSE(record.unclaimed(id_of(0), 1000)) << "a forgotten ticket carried early data again";
  EXPECT_FALSE(record.unclaimed(id_of(999999), 999)) << "an older unseen ticket is refused too";
  // This claim was not dropped; it is still found by its id, being issued 1 ms after the cut-off
  // of 1000.
  EXPECT_FALSE(record.unclaimed(id_of(1), 1001));
  // The same unseen id that was refused with issue time 999 is accepted with a later one, so it is
  // the issue time that decides.
  EXPECT_TRUE(record.unclaimed(id_of(999999), 1000 + 2 * kMaxEarlyDataClaims));

  // Claims of tickets that expired go first, without refusing anyone.
  EarlyDataRegister expiring;
  for (size_t i = 0; i < kMaxEarlyDataClaims; ++i) {
    ASSERT_TRUE(expiring.reserve_claim());
    // Ticket 7 is alive at 1500, when it is claimed, but has expired by 3000, when the next claim
    // needs room. It is dropped in place of ticket 0, the earliest issued.
    expiring.claim(id_of(i), 1000 + i, i == 7 ? 2000 : 1'000'000, 1500);
  }
  ASSERT_TRUE(expiring.reserve_claim());
  expiring.claim(id_of(kMaxEarlyDataClaims), 1000 + kMaxEarlyDataClaims, 1'000'000, 3000);
  // Had the drop moved the cut-off to 1007, this ticket would count as claimed. That it does not
  // shows the cut-off stayed put.
  EXPECT_TRUE(expiring.unclaimed(id_of(7), 1007)) << "only the expired claim was dropped (its ticket is dead)";
  EXPECT_FALSE(expiring.unclaimed(id_of(0), 1000));
  EXPECT_FALSE(expiring.unclaimed(id_of(kMaxEarlyDataClaims), 1000 + kMaxEarlyDataClaims));
}

// A record can be given to a new key only when nobody holds it and all its claimed tickets have
// expired. Taking it sooner would lose the claims and allow a replay under the old key.
TEST(TlsSessionTicket, RegistryReusesOnlyIdleRecordsWithNothingLeftToGuard) {
  EarlyDataRegistry registry;
  std::vector<EarlyDataHandle> held;
  for (size_t i = 0; i < kMaxTicketKeysInProcess; ++i) {
    TicketKeyId key{};
    // One byte tells the keys apart, so the number of records must stay small enough that none of
    // them reaches 0xee or 0xef, the first bytes of the new keys below.
    key[0] = static_cast<uint8_t>(i);
    held.push_back(registry.acquire(key));
    ASSERT_NE(held.back().get(), nullptr);
  }
  const TicketKeyId extra{0xee};
  EXPECT_EQ(registry.acquire(extra).get(), nullptr) << "every record is held: early data refused under a new key";
  // A record whose ticket is still alive stays when its holder goes.
  ASSERT_TRUE(held[0].get()->reserve_claim());
  // The ticket lives until 61000 and the time of this claim is 2000, so releasing the handle next
  // leaves an idle record that still guards something.
  held[0].get()->claim(TicketId{1}, 1000, 61000, 2000);
  held[0].reset();
  EXPECT_EQ(registry.acquire(extra).get(), nullptr);
  // Once another key's record has seen a time past that ticket's expiry, it
  // can go.
  ASSERT_TRUE(held[1].get()->reserve_claim());
  // acquire is given no time, so the registry relies on the times that claims bring in. 70000 is
  // past 61000, which frees the record of key 0; the record of key 1 is still held and cannot be
  // the one reused.
  held[1].get()->claim(TicketId{2}, 70000, 130000, 70000);
  EarlyDataHandle reused = registry.acquire(extra);
  ASSERT_NE(reused.get(), nullptr);
  EXPECT_EQ(reused.get()->size(), 0u) << "a reused record starts empty";
  // An idle record without claims can always go.
  held[2].reset();
  const TicketKeyId another{0xef};
  EXPECT_NE(registry.acquire(another).get(), nullptr);
  // Reuse replaces records instead of adding them, so the count stays at its limit.
  EXPECT_EQ(registry.size(), kMaxTicketKeysInProcess);
}

// A handshake pair run to completion, ready for tickets.
struct CompletedPair {
  HandshakePair pair;

  // Returns void because the fatal assertions need that. They end only this function, so a test
  // that calls it carries on after a failure.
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
    // The outcome is stored in the pair rather than asserted, which leaves it to the test to say
    // what it expects.
    pair.client_error = feed(pair.client_side, EncryptionLevel::Application, 0,
                             [&](EncryptionLevel level, std::span<const uint8_t> data, HandshakeIo io) {
                               return pair.client.process(level, data, io);
                             });
  }
};

TEST(TlsSessionTicket, IssuingNeedsTheClientFinished) {
  HandshakePair pair;
  pair.start();
  // Carries only the client's first flight. The server answers it, but the client has seen nothing
  // yet, so its Finished cannot have arrived. Issuing must be refused here, since the resumption
  // secret covers that message.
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
  // Continues the same handshake to its end, which also shows that the refused attempt did it no
  // harm.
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

// The PSK is followed from the server that issues it to the client that derives it, into a sealed
// ticket, and through new handshakes. The rows share one early-data record, so their order
// matters: the first one uses up the early data that the later ones are refused.
TEST(TlsSessionTicket, IssuedPskMatchesTheClientsAndResumes) {
  EarlyDataRegistry registry;
  Keys keys(registry, 0x31);
  CompletedPair first;
  first.complete();
  const Bytes nonce = from_hex("0001");
  const uint32_t age_add = 0x89abcdef;
  // The call returns the server's PSK, which comes from the handshake's secrets and the nonce, not
  // from the ticket bytes. That is why arbitrary bytes can be sent here and the PSK sealed into a
  // ticket afterwards.
  Result<Secret> psk = first.pair.server.issue_session_ticket(
      NewSessionTicketFields{3600, age_add, nonce, bytes_of("an opaque ticket"), {}, 0xffffffff},
      first.pair.server_side.io());
  ASSERT_TRUE(psk.ok());
  first.deliver();
  ASSERT_EQ(first.pair.client_error, Error::None);
  ASSERT_EQ(first.pair.client.session_tickets().size(), 1u);
  const ReceivedSessionTicket& received = first.pair.client.session_tickets()[0];
  ASSERT_TRUE(received.psk());
  EXPECT_EQ(*received.psk(), psk.value()) << "both sides derive the same PSK";
  EXPECT_EQ(received.max_early_data_size(), std::optional<uint32_t>(0xffffffff));
  // Sealed as an HTTP/3 server does, at 10 s on its clock (milliseconds).
  ByteBuffer sealed;
  ASSERT_EQ(keys.keys.seal({psk.value(), 10000, 3600, age_add, 0xffffffff}, pair_binding(), bytes_of("data"),
                           seal_nonce(9), sealed),
            Error::None);
  // The later clients offer this sealed ticket instead of the one delivered above; both belong to
  // the same PSK.
  const Bytes identity = bytes_of(sealed.view());
  ServerCredentials other_credentials;
  std::array<uint8_t, 32> other_seed{};
  other_seed.fill(0x6b);
  ASSERT_EQ(default_credentials_from_seed(other_seed, other_credentials), Error::None);

  // Resumed 2 s later: the first use carries early data, the replay only
  // the PSK; a client whose age is 10001 ms off, or a server with another
  // certificate, gets a full handshake.
  struct Case {
    const char* name;
    uint32_t client_age;
    const ServerCredentials* server;
    bool psk_accepted;
    bool early_data;
  } cases[] = {
      {"first use", 2000, &raw_key_credentials(), true, true},
      {"replayed", 2000, &raw_key_credentials(), true, false},
      {"age 10001 ms off", 12001, &raw_key_credentials(), false, false},
      {"age 10000 ms off, replayed", 12000, &raw_key_credentials(), true, false},
      {"a server with another certificate", 2000, &other_credentials, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakePair pair(*c.server);
    // Issued at 10000 and looked up at 12000, the ticket is 2000 ms old. Client ages of 12000 and
    // 12001 are 10000 and 10001 ms off, on either side of the tolerance. The binding follows the
    // server's own credentials, so another certificate hides the ticket.
    SealedTicketLookup lookup(keys.keys, pair_binding(*c.server), 12000);
    pair.server_config.tickets = &lookup;
    pair.client_config.psk = ClientPsk{identity, *received.psk(), c.client_age + age_add, true};
    pair.start();
    pair.run();
    ASSERT_EQ(pair.client_error, Error::None);
    ASSERT_EQ(pair.server_error, Error::None);
    // Both ends have to reach the same conclusion, as each picks its keys by whether the PSK and
    // early data were accepted.
    EXPECT_EQ(pair.server.psk_accepted(), c.psk_accepted);
    EXPECT_EQ(pair.client.psk_accepted(), c.psk_accepted);
    EXPECT_EQ(pair.server.early_data_accepted(), c.early_data);
    EXPECT_EQ(pair.client.early_data_accepted(), c.early_data);
    // The leaf the client authenticated, only when a certificate did it.
    if (c.psk_accepted) {
      EXPECT_FALSE(pair.client.server_leaf_hash());
    } else {
      EXPECT_EQ(pair.client.server_leaf_hash(), sha256(c.server->chain.entry(0)).value());
    }
  }
}

// The ticket opens and names one PSK, while the client proves possession of another. The binder in
// its hello then fails to verify, and TLS 1.3 requires the handshake to be aborted rather than
// continued without the PSK.
TEST(TlsSessionTicket, WrongPskForASealedTicketEndsTheHandshake) {
  EarlyDataRegistry registry;
  Keys keys(registry, 0x41);
  ByteBuffer sealed;
  ASSERT_EQ(keys.keys.seal({filled(1), 0, 60, 0, 0xffffffff}, pair_binding(), bytes_of("d"), seal_nonce(1), sealed),
            Error::None);
  const Bytes identity = bytes_of(sealed.view());
  HandshakePair pair;
  SealedTicketLookup lookup(keys.keys, pair_binding(), 0);
  pair.server_config.tickets = &lookup;
  pair.client_config.psk = ClientPsk{identity, filled(2), 0, true};
  pair.start();
  pair.run();
  EXPECT_EQ(pair.server_error, Error::ProtocolViolation);
  SealedTicketLookup later(keys.keys, pair_binding(), 0);
  // Finding a ticket does not claim it. The claim has to wait until the binder is verified, or
  // someone who merely saw the ticket could spend its early data.
  EXPECT_TRUE(later.find(identity, 0)->early_data_allowed) << "a refused handshake used up the ticket's early data";
}

TEST(TlsSessionTicket, ClientOffersATicketOnlyToTheServerItCameFrom) {
  const ServerCredentials& credentials = raw_key_credentials();
  const Bytes leaf = bytes_of(credentials.chain.entry(0));
  Bytes other_leaf = leaf;
  // Changes one bit and keeps the length, so only the contents, and with them the hash, tell the
  // two leaves apart.
  other_leaf.back() ^= 1;
  const Bytes name = bytes_of("example.com"), other_name = bytes_of("example.org");
  TicketOrigin origin{std::span<const uint8_t>(name), sha256(leaf).value()};
  TicketOrigin nameless{std::nullopt, sha256(leaf).value()};
  const Bytes identity = bytes_of("ticket");
  using Span = std::optional<std::span<const uint8_t>>;
  struct Case {
    const char* name;
    const TicketOrigin* origin;
    Span server_name;
    Span pin;
    // The origin check receives only the fact that a key is pinned, not the pin itself, so the
    // refusal does not depend on its value.
    bool pins_public_key;
    TicketOriginCheck expected;
  } cases[] = {
      {"same name and pin", &origin, name, leaf, false, TicketOriginCheck::Matches},
      {"another name", &origin, other_name, leaf, false, TicketOriginCheck::OtherServerName},
      {"no name", &origin, std::nullopt, leaf, false, TicketOriginCheck::OtherServerName},
      {"a name where none was sent", &nameless, name, leaf, false, TicketOriginCheck::OtherServerName},
      {"neither sends a name", &nameless, std::nullopt, leaf, false, TicketOriginCheck::Matches},
      {"another pin", &origin, name, other_leaf, false, TicketOriginCheck::OtherCertificate},
      // Chain verification for the same name: the name is what was verified.
      {"no pin", &origin, name, std::nullopt, false, TicketOriginCheck::Matches},
      // A session records the leaf, not its key: a key pin cannot be shown
      // to hold.
      {"a public-key pin", &origin, name, std::nullopt, true, TicketOriginCheck::OtherCertificate},
  };
  const Digest some_key_pin{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_ticket_origin(*c.origin, c.server_name, c.pin, c.pins_public_key), c.expected);
    // The handshake refuses to start with a mismatched ticket, and sends
    // nothing; without a recorded origin the caller vouches for it.
    HandshakePair pair;
    pair.client_config.server_name = c.server_name;
    pair.client_config.requested_server_name = c.server_name;
    pair.client_config.server_certificate = c.pin;
    if (c.pins_public_key) pair.client_config.pinned_public_key = some_key_pin;
    pair.client_config.psk = ClientPsk{identity, filled(3), 0, true, *c.origin};
    const Error started = pair.client.start(pair.client_config, pair.client_side.io());
    // The handshake must reach the same verdict as the standalone check, with every kind of
    // mismatch reported as a local error before anything is queued.
    EXPECT_EQ(started, c.expected == TicketOriginCheck::Matches ? Error::None : Error::LocalProtocol);
    EXPECT_EQ(pair.client_side.out(EncryptionLevel::Initial).empty(), started != Error::None);
    HandshakePair unrecorded;
    unrecorded.client_config.server_name = c.server_name;
    unrecorded.client_config.server_certificate = c.pin;
    // The same PSK without an origin. There is nothing to compare the name and pin with, so the
    // start succeeds even for the rows refused above.
    unrecorded.client_config.psk = ClientPsk{identity, filled(3), 0, true};
    EXPECT_EQ(unrecorded.client.start(unrecorded.client_config, unrecorded.client_side.io()), Error::None);
  }
}

}  // namespace
}  // namespace wirl::tls
