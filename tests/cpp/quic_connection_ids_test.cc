// Connection IDs (RFC 9000 §5.1): the rules for issuing local IDs and for
// the peer retiring them, NEW_CONNECTION_ID from the peer with Retire Prior
// To and its limits, switching the Destination Connection ID, and
// recognising a stateless reset by any stored token; then the same rules on
// a live connection pair, with the frames lost and sent again.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "quic/connection_ids.h"
#include "quic/frame_writer.h"
#include "quic_pair.h"

namespace wirl::quic {
namespace {

using testing::Datagram;
using testing::drain;
using testing::QuicPair;

ConnectionId id_of(uint8_t fill, size_t length = 8) {
  std::vector<uint8_t> bytes(length, fill);
  ConnectionId id;
  EXPECT_TRUE(ConnectionId::from_bytes(bytes, id));
  return id;
}

ResetToken token_of(uint8_t fill) {
  ResetToken token;
  token.fill(fill);
  return token;
}

// --- Local IDs

TEST(LocalConnectionIds, IssueRules) {
  // Each case starts from the IDs issued by `before` (sequence, fill,
  // retire_prior_to) against a peer that keeps `limit` IDs.
  struct Issue {
    uint64_t sequence;
    uint8_t fill;
    uint64_t retire_prior_to;
  };
  struct Case {
    const char* name;
    std::vector<Issue> before;
    uint64_t limit;
    Issue issue;
    bool accepted;
  };
  const Case cases[] = {
      {"sequence 1 beside the handshake ID", {}, 2, {1, 0x11, 0}, true},
      {"sequence 2 would make three active", {{1, 0x11, 0}}, 2, {2, 0x22, 0}, false},
      {"sequence 2 retiring what is below 1", {{1, 0x11, 0}}, 2, {2, 0x22, 1}, true},
      {"sequence 2 retiring everything below it", {{1, 0x11, 0}}, 2, {2, 0x22, 2}, true},
      {"a larger limit", {{1, 0x11, 0}}, 3, {2, 0x22, 0}, true},
      {"sequence 0 is the handshake's", {}, 8, {0, 0x11, 0}, false},
      {"3 after 5, though 3 was never used", {{5, 0x55, 0}}, 8, {3, 0x33, 0}, false},
      {"the same number twice", {{1, 0x11, 0}}, 8, {1, 0x12, 0}, false},
      {"retire_prior_to above the sequence", {}, 8, {2, 0x22, 3}, false},
      {"an ID issued before", {{1, 0x11, 0}}, 8, {2, 0x11, 0}, false},
      {"the handshake ID again", {}, 8, {1, 0xaa, 0}, false},
      {"skipped numbers are fine", {{1, 0x11, 0}}, 8, {9, 0x99, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalConnectionIds ids;
    ids.start(id_of(0xaa));
    for (const Issue& issue : c.before)
      ASSERT_EQ(ids.issue(issue.sequence, id_of(issue.fill), token_of(issue.fill), issue.retire_prior_to, 8),
                Error::None);
    const uint64_t generation = ids.generation();
    Error error = ids.issue(c.issue.sequence, id_of(c.issue.fill), token_of(c.issue.fill), c.issue.retire_prior_to,
                            c.limit);
    EXPECT_EQ(error, c.accepted ? Error::None : Error::LocalProtocol);
    EXPECT_EQ(ids.generation(), generation + (c.accepted ? 1 : 0));
    if (c.accepted) {
      EXPECT_EQ(ids.highest_issued(), c.issue.sequence);
      ASSERT_NE(ids.next_announcement(), nullptr);
    }
  }
}

TEST(LocalConnectionIds, IssueStopsAtTheStorageBound) {
  LocalConnectionIds ids;
  ids.start(id_of(0xff));
  for (uint64_t i = 1; i <= kMaxLocalConnectionIds; ++i)
    ASSERT_EQ(ids.issue(i, id_of(static_cast<uint8_t>(i)), token_of(1), 0, UINT64_MAX), Error::None) << i;
  EXPECT_EQ(ids.issue(kMaxLocalConnectionIds + 1, id_of(0xfe), token_of(1), 0, UINT64_MAX), Error::LocalProtocol);
  // Once the peer retires one, there is room again.
  ASSERT_TRUE(ids.retire(1, 0).ok());
  EXPECT_EQ(ids.issue(kMaxLocalConnectionIds + 1, id_of(0xfe), token_of(1), 0, UINT64_MAX), Error::None);
}

TEST(LocalConnectionIds, RetireRules) {
  // Issued: 1, 2 and 5; the frame arrives in a packet sent to `packet`.
  struct Case {
    const char* name;
    uint64_t sequence;
    uint64_t packet;
    std::optional<bool> newly;  // nullopt: ProtocolViolation
  };
  const Case cases[] = {
      {"an issued ID", 2, 0, true},
      {"the handshake ID", 0, 1, true},
      {"above the highest issued", 6, 0, std::nullopt},
      {"the ID the packet was sent to", 2, 2, std::nullopt},
      {"the handshake ID in a packet sent to it", 0, 0, std::nullopt},
      {"a number skipped when issuing", 3, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalConnectionIds ids;
    ids.start(id_of(0xaa));
    for (uint64_t sequence : {1, 2, 5})
      ASSERT_EQ(ids.issue(sequence, id_of(static_cast<uint8_t>(sequence)), token_of(1), 0, 8), Error::None);
    const uint64_t generation = ids.generation();
    Result<bool> retired = ids.retire(c.sequence, c.packet);
    if (!c.newly) {
      EXPECT_EQ(retired.error(), Error::ProtocolViolation);
      EXPECT_EQ(ids.generation(), generation);
      continue;
    }
    ASSERT_TRUE(retired.ok());
    EXPECT_TRUE(retired.value());
    EXPECT_EQ(ids.generation(), generation + 1);
    // A repeat (the peer's retransmission) changes nothing.
    Result<bool> again = ids.retire(c.sequence, c.packet);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value());
    EXPECT_EQ(ids.generation(), generation + 1);
  }
}

TEST(LocalConnectionIds, ForgottenRetiredIdsStayRetired) {
  // Past kMaxRetiredLocalConnectionIds retirements the oldest are
  // forgotten; a late repeat of one is still ignored, not an error.
  LocalConnectionIds ids;
  ids.start(id_of(0xff, 4));
  const uint64_t count = kMaxRetiredLocalConnectionIds + 4;
  for (uint64_t i = 1; i <= count; ++i) {
    std::vector<uint8_t> bytes = {0x01, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x02};
    ConnectionId id;
    ASSERT_TRUE(ConnectionId::from_bytes(bytes, id));
    ASSERT_EQ(ids.issue(i, id, token_of(1), 0, UINT64_MAX), Error::None);
    ASSERT_TRUE(ids.retire(i, 0).ok());
  }
  EXPECT_LE(ids.entries().size(), kMaxRetiredLocalConnectionIds);
  Result<bool> late = ids.retire(1, 0);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late.value());
}

TEST(LocalConnectionIds, MatchFindsEveryIssuedId) {
  LocalConnectionIds ids;
  ids.start(id_of(0xaa));
  ASSERT_EQ(ids.issue(1, id_of(0xbb, 4), token_of(1), 0, 8), Error::None);
  std::vector<uint8_t> packet = {0xbb, 0xbb, 0xbb, 0xbb, 0x00, 0x01};
  std::optional<LocalConnectionIds::Match> match = ids.match(packet);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->sequence, 1u);
  EXPECT_EQ(match->length, 4u);
  packet[1] = 0xbc;
  EXPECT_FALSE(ids.match(packet).has_value());
  // Retired IDs still match: packets sent before the retirement arrive late.
  ASSERT_TRUE(ids.retire(0, 1).ok());
  std::vector<uint8_t> to_initial(9, 0xaa);
  ASSERT_TRUE(ids.match(to_initial).has_value());
  EXPECT_EQ(ids.match(to_initial)->sequence, 0u);
}

// --- Peer IDs

struct NewId {
  uint64_t sequence;
  uint64_t retire_prior_to;
  uint8_t fill;
  uint8_t token = 0;  // 0: the same as fill
};

NewConnectionIdFrame frame_of(const NewId& n, std::vector<uint8_t>& id_storage, ResetToken& token_storage) {
  id_storage.assign(8, n.fill);
  token_storage = token_of(n.token == 0 ? n.fill : n.token);
  return {n.sequence, n.retire_prior_to, id_storage, token_storage};
}

Error receive(PeerConnectionIds& ids, const NewId& n, ConnectionId& current, uint64_t limit = 4) {
  std::vector<uint8_t> bytes;
  ResetToken token;
  return ids.on_new_connection_id(frame_of(n, bytes, token), current, limit);
}

std::vector<uint64_t> pending_retirements(PeerConnectionIds& ids) {
  std::vector<uint64_t> out;
  while (std::optional<uint64_t> sequence = ids.next_retirement()) {
    out.push_back(*sequence);
    ids.retirement_sent(*sequence);
  }
  return out;
}

TEST(PeerConnectionIds, NewConnectionIdRules) {
  struct Case {
    const char* name;
    std::vector<NewId> before;
    NewId frame;
    uint64_t limit;
    Error error;
    uint64_t current_sequence;  // after the frame
    std::vector<uint64_t> retired;
  };
  const Case cases[] = {
      {"a new ID is stored", {}, {1, 0, 0x11}, 4, Error::None, 0, {}},
      {"a repeat with the same ID and token", {{1, 0, 0x11}}, {1, 0, 0x11}, 4, Error::None, 0, {}},
      {"a repeat with another token", {{1, 0, 0x11}}, {1, 0, 0x11, 0x99}, 4, Error::ProtocolViolation, 0, {}},
      {"a repeat with another ID", {{1, 0, 0x11}}, {1, 0, 0x12}, 4, Error::ProtocolViolation, 0, {}},
      {"an ID stored under another number", {{1, 0, 0x11}}, {2, 0, 0x11}, 4, Error::ProtocolViolation, 0, {}},
      {"the ID in use", {}, {1, 0, 0xaa}, 4, Error::ProtocolViolation, 0, {}},
      // RFC 9000 §5.1.1: CONNECTION_ID_LIMIT_ERROR.
      {"beyond our limit of 2", {{1, 0, 0x11}}, {2, 0, 0x22}, 2, Error::ConnectionIdLimitError, 0, {}},
      // The handshake ID stops counting once Retire Prior To retires it.
      {"within the limit once 0 is retired", {{1, 0, 0x11}}, {2, 1, 0x22}, 2, Error::None, 1, {0}},
      {"Retire Prior To moves us to the oldest valid ID", {{1, 0, 0x11}, {2, 0, 0x22}}, {3, 2, 0x33}, 4,
       Error::None, 2, {0, 1}},
      {"an ID that arrives retired is retired at once", {{3, 3, 0x33}}, {2, 0, 0x22}, 4, Error::None, 3, {2}},
      {"number 0 repeating the handshake ID", {}, {0, 0, 0xaa}, 4, Error::None, 0, {}},
      {"number 0 with another ID", {}, {0, 0, 0x10}, 4, Error::ProtocolViolation, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerConnectionIds ids;
    ConnectionId current = id_of(0xaa);
    ids.start(current);
    for (const NewId& n : c.before) ASSERT_EQ(receive(ids, n, current), Error::None);
    // What the earlier frames retired is not what this case looks at.
    (void)pending_retirements(ids);
    EXPECT_EQ(receive(ids, c.frame, current, c.limit), c.error);
    if (c.error != Error::None) continue;
    EXPECT_EQ(ids.current_sequence(), c.current_sequence);
    if (c.current_sequence != 0) {
      EXPECT_TRUE(current == id_of(static_cast<uint8_t>(0x11 * c.current_sequence)));
    }
    EXPECT_EQ(pending_retirements(ids), c.retired);
  }
}

TEST(PeerConnectionIds, BoundsOnWhatThePeerMakesUsKeep) {
  // Our limit allows more IDs than we store: the extra ones are retired at
  // once. Retirements the peer forces us to queue are bounded too.
  PeerConnectionIds ids;
  ConnectionId current = id_of(0xaa);
  ids.start(current);
  for (uint64_t i = 1; i <= kMaxPeerConnectionIds + 2; ++i)
    ASSERT_EQ(receive(ids, {i, 0, static_cast<uint8_t>(i)}, current, 100), Error::None) << i;
  EXPECT_EQ(ids.entries().size(), kMaxPeerConnectionIds);
  EXPECT_EQ(pending_retirements(ids),
            (std::vector<uint64_t>{kMaxPeerConnectionIds + 1, kMaxPeerConnectionIds + 2}));

  PeerConnectionIds flooded;
  ConnectionId in_use = id_of(0xaa);
  flooded.start(in_use);
  // Each frame retires everything before it: the queue grows by one per
  // frame while nothing is sent.
  Error error = Error::None;
  uint64_t sequence = 1;
  for (; sequence < 2 * kMaxPendingRetirements && error == Error::None; ++sequence)
    error = receive(flooded, {sequence, sequence, static_cast<uint8_t>(sequence)}, in_use);
  // RFC 9000 §5.1.2 names the error: CONNECTION_ID_LIMIT_ERROR.
  EXPECT_EQ(error, Error::ConnectionIdLimitError);
  EXPECT_EQ(sequence - 1, kMaxPendingRetirements + 1);
}

TEST(PeerConnectionIds, UseSwitchesOnlyToKnownUnretiredIds) {
  PeerConnectionIds ids;
  ConnectionId current = id_of(0xaa);
  ids.start(current);
  ASSERT_EQ(receive(ids, {1, 0, 0x11}, current), Error::None);
  ASSERT_EQ(receive(ids, {2, 0, 0x22}, current), Error::None);
  EXPECT_EQ(ids.use(3, current), Error::LocalProtocol);
  ASSERT_EQ(ids.use(2, current), Error::None);
  EXPECT_TRUE(current == id_of(0x22));
  ASSERT_EQ(ids.use(0, current), Error::None);  // the previous one was not retired
  EXPECT_TRUE(current == id_of(0xaa));
  ASSERT_EQ(receive(ids, {3, 2, 0x33}, current), Error::None);
  EXPECT_TRUE(current == id_of(0x22));  // moved off the retired handshake ID
  EXPECT_EQ(ids.use(0, current), Error::LocalProtocol);
  EXPECT_EQ(ids.use(1, current), Error::LocalProtocol);
  EXPECT_EQ(ids.use(3, current), Error::None);
}

TEST(PeerConnectionIds, ResetTokenOfAnyStoredIdOrTheParameters) {
  PeerConnectionIds ids;
  ConnectionId current = id_of(0xaa);
  ids.start(current);
  ASSERT_EQ(receive(ids, {1, 0, 0x11}, current), Error::None);
  ASSERT_EQ(receive(ids, {2, 0, 0x22}, current), Error::None);
  const std::optional<ResetToken> parameters = token_of(0x99);
  struct Case {
    uint8_t fill;
    bool matches;
  };
  for (const Case& c : {Case{0x11, true}, Case{0x22, true}, Case{0x99, true}, Case{0x33, false}}) {
    SCOPED_TRACE(c.fill);
    const ResetToken tail = token_of(c.fill);
    EXPECT_EQ(ids.matches_reset_token(tail, parameters), c.matches);
  }
  // A retired ID's token no longer counts.
  ASSERT_EQ(receive(ids, {3, 2, 0x33}, current), Error::None);
  EXPECT_FALSE(ids.matches_reset_token(token_of(0x11), std::nullopt));
  EXPECT_TRUE(ids.matches_reset_token(token_of(0x33), std::nullopt));
}

// --- On a connection

std::vector<uint8_t> new_connection_id_frame(uint64_t sequence, uint64_t retire_prior_to, uint8_t fill,
                                             uint8_t token_fill) {
  ByteBuffer out;
  std::vector<uint8_t> id(8, fill);
  EXPECT_EQ(append_new_connection_id_frame(out, sequence, retire_prior_to, id, token_of(token_fill)), Error::None);
  return {out.view().begin(), out.view().end()};
}

std::vector<uint8_t> retire_connection_id_frame(uint64_t sequence) {
  ByteBuffer out;
  EXPECT_EQ(append_retire_connection_id_frame(out, sequence), Error::None);
  return {out.view().begin(), out.view().end()};
}

// Sends `frames` from `from` in one 1-RTT packet and delivers everything
// `from` queued to `to`; returns the receiver's first error.
Error send_frames(QuicPair& pair, QuicConnection& from, QuicConnection& to, std::span<const uint8_t> frames) {
  EXPECT_EQ(from.send_frames(frames), Error::None);
  for (const Datagram& datagram : drain(from))
    if (Error error = to.receive_datagram(datagram, pair.now); error != Error::None) return error;
  return Error::None;
}

void expect_closed_with(QuicPair& pair, QuicConnection& sender, QuicConnection& receiver, uint64_t code) {
  EXPECT_TRUE(receiver.is_closed());
  for (const Datagram& datagram : drain(receiver)) (void)sender.receive_datagram(datagram, pair.now);
  ASSERT_TRUE(sender.peer_close().has_value());
  EXPECT_EQ(sender.peer_close()->error_code, code);
}

TEST(QuicConnectionIds, PeerFramesThatBreakTheRules) {
  // Frames from the server to the client, each after the server announced
  // its sequence 1 (fill 0x11, token 0x11) and the client issued its own 1.
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool from_client;  // sent by the client instead
    Error error;       // None: accepted
    uint64_t code;     // the CONNECTION_CLOSE the sender receives
  };
  const Case cases[] = {
      {"a repeat of sequence 1 with another token", new_connection_id_frame(1, 0, 0x11, 0x12), false,
       Error::ProtocolViolation, 0x0a},
      {"a repeat of sequence 1 with the same token", new_connection_id_frame(1, 0, 0x11, 0x11), false, Error::None, 0},
      // RFC 9000 §5.1.1: CONNECTION_ID_LIMIT_ERROR.
      {"a third ID over the client's limit of 2", new_connection_id_frame(2, 0, 0x22, 0x22), false,
       Error::ConnectionIdLimitError, 0x09},
      {"retiring the ID the packet was sent to", retire_connection_id_frame(0), false, Error::ProtocolViolation, 0x0a},
      {"retiring the other ID", retire_connection_id_frame(1), false, Error::None, 0},
      {"retiring a number never issued", retire_connection_id_frame(2), false, Error::ProtocolViolation, 0x0a},
      {"the client retiring the server's handshake ID", retire_connection_id_frame(0), true, Error::ProtocolViolation,
       0x0a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      QuicPair pair;
      ASSERT_EQ(pair.exchange(), Error::None);
      ASSERT_TRUE(pair.established());
      ASSERT_EQ(pair.server->issue_connection_id(1, id_of(0x11), token_of(0x11), 0), Error::None);
      ASSERT_EQ(pair.client.issue_connection_id(1, id_of(0x51), token_of(0x51), 0), Error::None);
      ASSERT_EQ(pair.exchange(), Error::None);
      ASSERT_EQ(pair.client.peer_connection_ids().entries().size(), 1u);
      QuicConnection& sender = c.from_client ? pair.client : *pair.server;
      QuicConnection& receiver = c.from_client ? *pair.server : pair.client;
      Error error = send_frames(pair, sender, receiver, c.frame);
      if (c.error != Error::None) {
        EXPECT_EQ(error, c.error);
        expect_closed_with(pair, sender, receiver, c.code);
      } else {
        EXPECT_EQ(error, Error::None);
        EXPECT_FALSE(receiver.is_closed());
      }
    }();
  }
}

TEST(QuicConnectionIds, LostFramesAreSentAgain) {
  // NEW_CONNECTION_ID and RETIRE_CONNECTION_ID ride in packets of their own;
  // when such a packet is lost the frame goes again after the loss is
  // detected (RFC 9000 §13.3).
  QuicPair pair({.client_parameters = [] {
    TransportParameters p = role_default_transport_parameters(Role::Client);
    p.active_connection_id_limit = 4;
    return p;
  }()});
  ASSERT_EQ(pair.exchange(), Error::None);
  ASSERT_EQ(pair.server->issue_connection_id(1, id_of(0x11), token_of(0x11), 1), Error::None);
  ASSERT_EQ(drain(*pair.server).size(), 1u);  // lost
  ASSERT_EQ(pair.server->issue_connection_id(2, id_of(0x22), token_of(0x22), 1), Error::None);
  // The second arrives; the client moves to it and retires 0 (Retire Prior
  // To 1), but everything the client sends now is lost.
  for (const Datagram& datagram : drain(*pair.server)) ASSERT_EQ(pair.to_client(datagram), Error::None);
  ASSERT_EQ(pair.client.flush(), Error::None);
  EXPECT_FALSE(drain(pair.client).empty());
  EXPECT_EQ(pair.client.peer_connection_ids().largest_retire_prior_to(), 1u);
  EXPECT_EQ(pair.client.peer_connection_ids().current_sequence(), 2u);
  EXPECT_FALSE(pair.server->local_connection_ids().initial_retired());

  // Time passes: probes and loss detection repair both directions.
  for (int round = 0; round < 50 && !(pair.server->local_connection_ids().initial_retired() &&
                                      pair.client.peer_connection_ids().entries().size() == 2);
       ++round) {
    std::optional<Time> deadline = pair.server->next_timeout();
    std::optional<Time> client_deadline = pair.client.next_timeout();
    if (client_deadline && (!deadline || *client_deadline < *deadline)) deadline = client_deadline;
    ASSERT_TRUE(deadline.has_value());
    pair.now = std::max(pair.now, *deadline);
    ASSERT_EQ(pair.server->handle_timeout(pair.now), Error::None);
    ASSERT_EQ(pair.client.handle_timeout(pair.now), Error::None);
    ASSERT_EQ(pair.exchange(), Error::None);
  }
  EXPECT_TRUE(pair.server->local_connection_ids().initial_retired());
  ASSERT_EQ(pair.client.peer_connection_ids().entries().size(), 2u);
  EXPECT_EQ(pair.client.peer_connection_ids().current_sequence(), 2u);
}

TEST(QuicConnectionIds, ShortHeaderPacketsReachEveryIssuedIdAndResetsUseTheirTokens) {
  QuicPair pair;
  ASSERT_EQ(pair.exchange(), Error::None);
  ASSERT_EQ(pair.server->issue_connection_id(1, id_of(0x11, 12), token_of(0x71), 0), Error::None);
  ASSERT_EQ(pair.exchange(), Error::None);
  ASSERT_EQ(pair.client.use_peer_connection_id(1), Error::None);
  Result<uint64_t> stream = pair.client.streams().open_stream(false);
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ(pair.client.streams().write(stream.value(), testing::bytes_of("twelve bytes"), true), Error::None);
  ASSERT_EQ(pair.client.flush(), Error::None);
  std::vector<Datagram> out = drain(pair.client);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::equal(out[0].begin() + 1, out[0].begin() + 13, std::vector<uint8_t>(12, 0x11).begin()));
  ASSERT_EQ(pair.to_server(out[0]), Error::None);
  EXPECT_EQ(pair.server->streams().readable(stream.value()).size(), 12u);

  // The server's token for sequence 1 resets the client, from 21 bytes on.
  for (size_t size : {20u, 21u}) {
    Datagram reset(size, 0x5c);
    reset[0] = 0x43;
    std::fill(reset.end() - kStatelessResetTokenLength, reset.end(), 0x71);
    ASSERT_EQ(pair.to_client(reset), Error::None);
    EXPECT_EQ(pair.client.is_closed(), size == 21) << size;
  }
}

}  // namespace
}  // namespace wirl::quic
