// Floods against one server connection from a peer that holds the 1-RTT
// keys (quic_hostile_peer.h): streams opened up to and past the limits,
// streams opened and reset in a loop, reassembly with holes and overlaps,
// ACK frames, path challenges, connection-ID churn, forged packets and a
// peer that stops acknowledging a key update. Each flood must end
// either absorbed within a bound the engine keeps (a visible constant,
// checked right at it and one past it) or in the connection close RFC 9000
// names for it, never in growth; what the server holds is read from its own
// accounting (records, held bytes, bytes in flight).
//
// Bounds shown elsewhere are not repeated: the CRYPTO reassembly bounds
// (quic_connection_peer_frames_test.cc), the stream tables' own abuse
// bounds (quic_streams_test.cc), the received-range list
// (quic_reassembly_test.cc), the connection-ID tables
// (quic_connection_ids_test.cc), the path table and one migration candidate
// at a time (quic_connection_paths_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quic/connection.h"
#include "quic/packet_size.h"
#include "tls/packet_protection.h"
#include "quic_hostile_peer.h"

namespace wirl::quic {
namespace {

using testing::Datagram;
using testing::drain;
using testing::Frames;
using testing::HostilePeer;

// Transport error codes (RFC 9000 §20.1).
constexpr uint64_t kInternalError = 0x01;
constexpr uint64_t kStreamLimitError = 0x04;
constexpr uint64_t kProtocolViolation = 0x0a;
constexpr uint64_t kAeadLimitReached = 0x0f;

// The server's role defaults grant 8 streams of each direction.
constexpr uint64_t kGrantedStreams = 8;

constexpr uint64_t client_bidi(uint64_t index) { return 4 * index; }
constexpr uint64_t client_uni(uint64_t index) { return 4 * index + 2; }

const uint8_t kByte[] = {'x'};

void expect_close(HostilePeer& peer, uint64_t code) {
  EXPECT_TRUE(peer.server().is_closed());
  std::optional<PeerClose> close = peer.close();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->error_code, code);
  EXPECT_FALSE(close->is_application);
}

// --- Streams

TEST(QuicFloods, StreamOpeningStopsAtTheGrantedLimit) {
  // Every frame that names a peer stream opens it, and every lower stream
  // of its type with it (RFC 9000 §3.2); only the named one gets a record.
  // Up to the granted limit all is absorbed; the first stream past it
  // closes the connection with STREAM_LIMIT_ERROR (RFC 9000 §4.6).
  struct Case {
    const char* name;
    uint64_t (*id)(uint64_t index);
    std::function<void(Frames&, uint64_t)> frame;
  };
  const Case cases[] = {
      {"STREAM, bidirectional", [](uint64_t i) { return client_bidi(i); },
       [](Frames& f, uint64_t id) { f.stream(id, 0, kByte); }},
      {"STREAM, unidirectional", [](uint64_t i) { return client_uni(i); },
       [](Frames& f, uint64_t id) { f.stream(id, 0, kByte); }},
      {"RESET_STREAM", [](uint64_t i) { return client_uni(i); },
       [](Frames& f, uint64_t id) { f.reset_stream(id, 0x10c, 0); }},
      {"STOP_SENDING", [](uint64_t i) { return client_bidi(i); },
       [](Frames& f, uint64_t id) { f.stop_sending(id, 0x10c); }},
      {"MAX_STREAM_DATA", [](uint64_t i) { return client_bidi(i); },
       [](Frames& f, uint64_t id) {
         const uint8_t frame[] = {0x11, static_cast<uint8_t>(0x40 | id >> 8), static_cast<uint8_t>(id), 0x10};
         f.raw(frame);
       }},
      {"STREAM_DATA_BLOCKED", [](uint64_t i) { return client_uni(i); },
       [](Frames& f, uint64_t id) {
         const uint8_t frame[] = {0x15, static_cast<uint8_t>(0x40 | id >> 8), static_cast<uint8_t>(id), 0x00};
         f.raw(frame);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer;
    Frames frames;
    c.frame(frames, c.id(kGrantedStreams - 1));
    ASSERT_EQ(peer.send(frames), Error::None);
    EXPECT_EQ(peer.server().streams().stream_count(), 1u);
    frames.clear();
    for (uint64_t i = 0; i + 1 < kGrantedStreams; ++i) c.frame(frames, c.id(i));
    ASSERT_EQ(peer.send(frames), Error::None);
    EXPECT_EQ(peer.server().streams().stream_count(), kGrantedStreams);
    peer.drop_answers();
    frames.clear();
    c.frame(frames, c.id(kGrantedStreams));
    EXPECT_EQ(peer.send(frames), Error::StreamLimitError);
    expect_close(peer, kStreamLimitError);
  }
}

// The application side of a raw QUIC server: it learns of every reset the
// last datagram brought (so those streams retire) and, on a bidirectional
// stream, abandons its own sending as well.
void report_resets(QuicConnection& server) {
  std::vector<uint64_t> touched(server.streams().touched().begin(), server.streams().touched().end());
  for (uint64_t id : touched) {
    QuicStream* stream = server.streams().find(id);
    if (stream == nullptr || !stream->receive.reset_received) continue;
    if (stream->has_send) {
      ASSERT_EQ(server.streams().reset(id, 0x10c), Error::None);
    }
    server.streams().reset_reported(id);
  }
}

TEST(QuicFloods, RapidResetHoldsNoMoreThanTheGrantedStreams) {
  // Streams opened with a byte and reset at once (RFC 9000 §19.4), a
  // window of them at a time, for many windows. Credit for more comes back
  // only as streams retire, which takes the application hearing of the
  // reset (and, on a bidirectional stream, its own reset being
  // acknowledged): the server never holds more than the granted streams,
  // and the retired history stays one range per stream type. When the
  // application stops keeping up, the next window is refused with
  // STREAM_LIMIT_ERROR.
  constexpr size_t kRounds = 1500;
  for (bool bidirectional : {false, true}) {
    SCOPED_TRACE(bidirectional ? "bidirectional" : "unidirectional");
    HostilePeer peer;
    QuicConnection& server = peer.server();
    QuicStreams& client_streams = peer.client().streams();
    uint64_t opened = 0;
    size_t most_records = 0;
    for (size_t round = 0; round < kRounds; ++round) {
      Frames frames;
      // The client opens what its credit allows, in its own table too so
      // that the server's answers (RESET_STREAM, MAX_STREAM_DATA) name
      // streams it knows.
      for (;;) {
        Result<uint64_t> id = client_streams.open_stream(bidirectional);
        if (!id.ok()) break;
        frames.stream(id.value(), 0, kByte).reset_stream(id.value(), 0x10c, 1);
        ++opened;
      }
      // Without credit, a PING carries the client's acknowledgements, which
      // retire the streams whose resets the server sent.
      if (frames.size() == 0) frames.ping();
      ASSERT_EQ(peer.send(frames), Error::None) << "round " << round;
      report_resets(server);
      ASSERT_EQ(server.flush(), Error::None);
      peer.answer();
      EXPECT_LE(server.streams().stream_count(), kGrantedStreams);
      EXPECT_LE(server.streams().retired_range_count(), 1u);
      most_records = std::max(most_records, server.sent_packet_records());
    }
    EXPECT_GE(opened, kRounds * kGrantedStreams / 3);
    // What the server keeps in flight or unacknowledged stays small: every
    // round's packets are acknowledged by the next.
    EXPECT_LE(most_records, 64u);

    // Settled (every stream retired and credited), the application stops
    // reading: one more window is taken, the next stream is over the limit.
    Frames frames;
    frames.ping();
    ASSERT_EQ(peer.send(frames), Error::None);
    ASSERT_EQ(server.flush(), Error::None);
    peer.answer();
    frames.clear();
    uint64_t first = 0;
    for (uint64_t i = 0; i < kGrantedStreams; ++i) {
      Result<uint64_t> id = client_streams.open_stream(bidirectional);
      ASSERT_TRUE(id.ok()) << i;
      if (i == 0) first = id.value();
      frames.stream(id.value(), 0, kByte).reset_stream(id.value(), 0x10c, 1);
    }
    ASSERT_EQ(peer.send(frames), Error::None);
    EXPECT_EQ(server.streams().stream_count(), kGrantedStreams);
    peer.drop_answers();
    frames.clear();
    frames.stream(first + 4 * kGrantedStreams, 0, kByte);
    EXPECT_EQ(peer.send(frames), Error::StreamLimitError);
    expect_close(peer, kStreamLimitError);
  }
}

// --- Reassembly

// Packs `frame(i)` for i in [0, count) into as few packets as fit and sends
// them; the first error the server returned.
Error send_packed(HostilePeer& peer, size_t count, const std::function<void(Frames&, size_t)>& frame) {
  Frames packet;
  for (size_t i = 0; i < count; ++i) {
    Frames next;
    frame(next, i);
    if (packet.size() + next.size() > kMaxFramePayloadLength) {
      if (Error error = peer.send(packet); error != Error::None) return error;
      peer.answer();
      packet.clear();
    }
    packet.raw(next.view());
  }
  if (packet.size() == 0) return Error::None;
  Error error = peer.send(packet);
  if (error == Error::None) peer.answer();
  return error;
}

TEST(QuicFloods, StreamReassemblyHoldsBoundedChunks) {
  // One-byte chunks with a one-byte hole before each: every chunk is held
  // out of order, up to kMaxStreamChunks per stream; the next one closes the
  // connection (0x01, the library's reassembly bound; flow control bounds
  // the bytes, this the records). Filling the holes releases them all.
  HostilePeer peer;
  const uint64_t id = peer.open_stream(false);
  ASSERT_EQ(send_packed(peer, kMaxStreamChunks, [&](Frames& f, size_t i) { f.stream(id, 2 * i + 1, kByte); }),
            Error::None);
  QuicStream* stream = peer.server().streams().find(id);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->receive.data.chunk_count(), kMaxStreamChunks);
  EXPECT_EQ(stream->receive.data.chunk_bytes(), kMaxStreamChunks);
  // Copies of held chunks, whatever their bytes, add nothing.
  const uint8_t other[] = {'y'};
  ASSERT_EQ(send_packed(peer, kMaxStreamChunks, [&](Frames& f, size_t i) { f.stream(id, 2 * i + 1, other); }),
            Error::None);
  EXPECT_EQ(stream->receive.data.chunk_count(), kMaxStreamChunks);
  EXPECT_EQ(stream->receive.data.chunk_bytes(), kMaxStreamChunks);

  {
    // One chunk more on this stream is refused.
    HostilePeer past;
    ASSERT_EQ(past.open_stream(false), id);
    ASSERT_EQ(send_packed(past, kMaxStreamChunks, [&](Frames& f, size_t i) { f.stream(id, 2 * i + 1, kByte); }),
              Error::None);
    past.drop_answers();
    Frames frames;
    frames.stream(id, 2 * kMaxStreamChunks + 1, kByte);
    EXPECT_EQ(past.send(frames), Error::StreamBufferExceeded);
    expect_close(past, kInternalError);
  }

  // The holes filled, one byte each: everything becomes readable, the
  // first copy of every chunk having won.
  ASSERT_EQ(send_packed(peer, kMaxStreamChunks, [&](Frames& f, size_t i) { f.stream(id, 2 * i, kByte); }),
            Error::None);
  EXPECT_EQ(stream->receive.data.chunk_count(), 0u);
  EXPECT_EQ(stream->receive.data.chunk_bytes(), 0u);
  std::span<const uint8_t> readable = peer.server().streams().readable(id);
  ASSERT_EQ(readable.size(), 2 * kMaxStreamChunks);
  EXPECT_EQ(std::count(readable.begin(), readable.end(), 'y'), 0);
}

TEST(QuicFloods, CopiesOfHeldChunksCostTheSameHoweverManyAreHeld) {
  // Packets of one-byte STREAM frames that only repeat a held chunk are
  // absorbed; what each costs must not grow with the chunks held, or a
  // peer holding kMaxStreamChunks of them gets every frame it sends walked
  // over all of them (a few hundred thousand steps a packet). Timed against
  // the same flood over a single held chunk, best of several rounds each.
  auto holding = [](size_t chunks) {
    auto peer = std::make_unique<HostilePeer>();
    const uint64_t id = peer->open_stream(false);
    EXPECT_EQ(send_packed(*peer, chunks,
                          [&](Frames& f, size_t i) { f.stream(id, 2 * (kMaxStreamChunks - chunks + i) + 1, kByte); }),
              Error::None);
    EXPECT_EQ(peer->server().streams().find(id)->receive.data.chunk_count(), chunks);
    return peer;
  };
  std::unique_ptr<HostilePeer> one = holding(1), many = holding(kMaxStreamChunks);
  Frames copies;
  for (;;) {
    Frames next;
    next.stream(client_uni(0), 2 * kMaxStreamChunks - 1, kByte);
    if (copies.size() + next.size() > kMaxFramePayloadLength) break;
    copies.raw(next.view());
  }
  auto best_of = [&](HostilePeer& peer) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(peer.send(copies), Error::None);
      peer.answer();
    }
    return std::chrono::steady_clock::now() - start;
  };
  std::chrono::steady_clock::duration with_one = std::chrono::hours(1), with_many = std::chrono::hours(1);
  for (int round = 0; round < 5; ++round) {
    with_one = std::min(with_one, best_of(*one));
    with_many = std::min(with_many, best_of(*many));
  }
  EXPECT_LT(with_many, 3 * with_one) << std::chrono::duration<double, std::micro>(with_many).count() / 100
                                     << " us a packet against "
                                     << std::chrono::duration<double, std::micro>(with_one).count() / 100;
}

TEST(QuicFloods, OverlappingRetransmissionsKeepTheFirstBytes) {
  // STREAM data sent again over bytes already held, in order or out of
  // order, with other bytes: the first copy wins (RFC 9000 §2.2 lets a
  // receiver treat a change as a violation or ignore it; the library keeps
  // what it has), and the copies add no held bytes.
  std::vector<uint8_t> first(3000), second(3000);
  for (size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<uint8_t>('a' + i % 26);
    second[i] = static_cast<uint8_t>('A' + i % 26);
  }
  HostilePeer peer;
  const uint64_t id = peer.open_stream(false);
  // [1000, 2000) held out of order, then [0, 500) in order.
  ASSERT_EQ(send_packed(peer, 2, [&](Frames& f, size_t i) {
              const size_t offset = i == 0 ? 1000 : 0;
              f.stream(id, offset, std::span(first).subspan(offset, i == 0 ? 1000 : 500));
            }),
            Error::None);
  // The whole range again, with other bytes, in pieces that straddle
  // every edge, a hundred times over.
  for (int repeat = 0; repeat < 100; ++repeat) {
    ASSERT_EQ(send_packed(peer, 6, [&](Frames& f, size_t i) {
                const size_t offset = i * 500;
                f.stream(id, offset, std::span(second).subspan(offset, 500));
              }),
              Error::None);
  }
  QuicStream* stream = peer.server().streams().find(id);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->receive.data.chunk_count(), 0u);
  std::span<const uint8_t> readable = peer.server().streams().readable(id);
  ASSERT_EQ(readable.size(), 3000u);
  // [0, 500) and [1000, 2000) from the first copy, the rest from the second.
  for (size_t i = 0; i < readable.size(); ++i) {
    const bool first_copy = i < 500 || (i >= 1000 && i < 2000);
    ASSERT_EQ(readable[i], first_copy ? first[i] : second[i]) << i;
  }
}

TEST(QuicFloods, OneByteStreamFramesAreReadAsTheyCome) {
  // A stream sent one byte per STREAM frame, hundreds of frames a packet,
  // past its initial window: the server holds no chunk and no more than
  // the application left unread; its credit follows the reading.
  constexpr size_t kBytes = 400000;  // more than the 256 KiB stream window
  HostilePeer peer;
  QuicConnection& server = peer.server();
  const uint64_t id = peer.open_stream(false);
  size_t read = 0;
  size_t most_held = 0;
  Frames packet;
  for (size_t offset = 0; offset < kBytes; ++offset) {
    Frames next;
    next.stream(id, offset, kByte);
    if (packet.size() + next.size() > kMaxFramePayloadLength) {
      ASSERT_EQ(peer.send(packet), Error::None) << offset;
      packet.clear();
      QuicStream* stream = server.streams().find(id);
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(stream->receive.data.chunk_count(), 0u);
      const size_t held = server.streams().readable(id).size();
      most_held = std::max(most_held, held);
      read += held;
      server.streams().consume(id, held);
      ASSERT_EQ(server.flush(), Error::None);
      peer.answer();
    }
    packet.raw(next.view());
  }
  EXPECT_GT(read, kBytes - kMaxFramePayloadLength);
  EXPECT_LE(most_held, kMaxFramePayloadLength / 4);
  EXPECT_FALSE(server.is_closed());
}

// --- ACK frames

TEST(QuicFloods, AcknowledgementsNobodyDrainsStayWithinTheQueue) {
  // 1-RTT packets are acknowledged when the application builds its
  // datagrams (flush). PING after PING, each followed by a flush, while the
  // application never drains what the connection queued: the
  // acknowledgements fill the outgoing queue up to kMaxQueuedDatagrams,
  // then wait (due, not queued) instead of growing it; drained, the next
  // packet is acknowledged again.
  HostilePeer peer;
  QuicConnection& server = peer.server();
  Frames ping;
  ping.ping();
  for (size_t i = 0; i < kMaxQueuedDatagrams + 500; ++i) {
    ASSERT_EQ(peer.send(ping), Error::None) << i;
    ASSERT_EQ(server.flush(), Error::None) << i;
  }
  EXPECT_EQ(server.datagrams().size(), kMaxQueuedDatagrams);
  EXPECT_EQ(server.fatal_error(), Error::None);
  EXPECT_EQ(peer.answer(), kMaxQueuedDatagrams);
  ASSERT_EQ(peer.send(ping), Error::None);
  EXPECT_EQ(peer.answer(), 1u);
  EXPECT_FALSE(server.is_closed());
}

// A server with data in flight that the client received but has not
// acknowledged, and above it a pool of `pool` ACK-only packets the client
// also saw. Packet numbers come from the client's received ranges.
struct AckTarget {
  explicit AckTarget(size_t pool) {
    QuicConnection& server = peer.server();
    Result<uint64_t> id = server.streams().open_stream(false);
    EXPECT_TRUE(id.ok());
    stream = id.value();
    std::vector<uint8_t> body(3000, 'd');
    EXPECT_EQ(server.streams().write(stream, body, false), Error::None);
    EXPECT_EQ(server.flush(), Error::None);
    sent_at = server.last_time();
    const size_t burst = peer.answer();
    (void)drain(peer.client());  // its acknowledgements are lost
    const uint64_t top = peer.client().received_ranges(PacketNumberSpace::Application).front().largest;
    data = AckRange{top + 1 - burst, top};
    for (size_t i = 0; i < pool; ++i) {
      Frames ping;
      ping.ping();
      EXPECT_EQ(peer.send(ping), Error::None);
      EXPECT_EQ(peer.answer(), 1u);  // the server's ACK-only packet
    }
    largest = peer.client().received_ranges(PacketNumberSpace::Application).front().largest;
    EXPECT_EQ(largest, top + pool);
    in_flight = server.bytes_in_flight();
    EXPECT_GT(in_flight, 0u);
  }
  // Bytes of the stream the server has seen acknowledged.
  uint64_t acknowledged() { return peer.server().streams().find(stream)->send.acked_offset; }

  HostilePeer peer;
  uint64_t stream = 0;
  AckRange data;         // the packets carrying stream data
  uint64_t largest = 0;  // the server's largest packet number
  uint64_t in_flight = 0;
  Time sent_at = 0;      // when the data left
};

TEST(QuicFloods, AckFramesUseAtMostTheirFirstRanges) {
  // An ACK frame may list as many ranges as a packet holds; the server
  // walks no more than kMaxAckRanges of them, so the rest costs nothing.
  // The ranges above the data's are single ACK-only packets; the data is
  // acknowledged when its range is among the first kMaxAckRanges, and
  // otherwise declared lost by the acknowledgements above it.
  struct Case {
    size_t ranges_before;  // single-packet ranges above the data's range
    bool acknowledged;
  };
  const Case cases[] = {
      {kMaxAckRanges - 2, true},
      {kMaxAckRanges - 1, true},  // the data's range is the last one used
      {kMaxAckRanges, false},
      {300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ranges_before) + " ranges before the data's");
    AckTarget target(2 * (c.ranges_before + 1));
    std::vector<AckRange> ranges;
    for (size_t i = 0; i < c.ranges_before; ++i) ranges.push_back({target.largest - 2 * i, target.largest - 2 * i});
    ranges.push_back(target.data);
    Frames frames;
    frames.ack(ranges);
    ASSERT_LE(frames.size(), kMaxFramePayloadLength);
    ASSERT_EQ(target.peer.send(frames), Error::None);
    EXPECT_FALSE(target.peer.server().is_closed());
    EXPECT_EQ(target.acknowledged(), c.acknowledged ? 3000u : 0u);
    EXPECT_EQ(target.peer.server().bytes_in_flight(), 0u);  // acknowledged or declared lost
  }
}

TEST(QuicFloods, AckFramesThatCannotBeTrueClose) {
  // RFC 9000 §13.1: an acknowledgement of a packet never sent is a
  // PROTOCOL_VIOLATION; ranges that reach below packet number 0 are a
  // FRAME_ENCODING_ERROR (RFC 9000 §19.3.1).
  struct Case {
    const char* name;
    std::function<void(Frames&, const AckTarget&)> frame;
    Error error;  // None: accepted
  };
  auto varint8 = [](uint64_t value) {
    std::vector<uint8_t> out(8);
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    out[0] |= 0xc0;
    return out;
  };
  const Case cases[] = {
      {"the largest packet sent", [](Frames& f, const AckTarget& t) {
         const AckRange r[] = {{t.largest, t.largest}};
         f.ack(r);
       }, Error::None},
      {"one past the largest sent", [](Frames& f, const AckTarget& t) {
         const AckRange r[] = {{t.largest + 1, t.largest + 1}};
         f.ack(r);
       }, Error::ProtocolViolation},
      {"far past it", [](Frames& f, const AckTarget& t) {
         const AckRange r[] = {{t.largest + (uint64_t{1} << 40), t.largest + (uint64_t{1} << 40)}};
         f.ack(r);
       }, Error::ProtocolViolation},
      {"first range reaching below 0", [&](Frames& f, const AckTarget& t) {
         // Largest, delay 0, no further range, First ACK Range = largest + 1.
         f.raw(std::vector<uint8_t>{0x02}).raw(varint8(t.largest)).raw(std::vector<uint8_t>{0x00, 0x00});
         f.raw(varint8(t.largest + 1));
       }, Error::FrameEncodingError},
      {"gap reaching below 0", [&](Frames& f, const AckTarget& t) {
         f.raw(std::vector<uint8_t>{0x02}).raw(varint8(t.largest)).raw(std::vector<uint8_t>{0x00, 0x01, 0x00});
         f.raw(varint8(t.largest)).raw(std::vector<uint8_t>{0x00});
       }, Error::FrameEncodingError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckTarget target(4);
    Frames frames;
    c.frame(frames, target);
    Error error = target.peer.send(frames);
    EXPECT_EQ(error, c.error);
    if (c.error == Error::None) {
      EXPECT_FALSE(target.peer.server().is_closed());
      continue;
    }
    expect_close(target.peer, transport_error_for(c.error).code);
  }
}

TEST(QuicFloods, HugeAckDelaysCountAsTheMaximumAckDelay) {
  // RFC 9002 §5.3: once the handshake is confirmed, an ACK Delay above the
  // peer's max_ack_delay (25 ms by default) counts as max_ack_delay. A delay
  // of years leaves the same RTT estimate as 25 ms does; a delay whose
  // scaling overflows (ack_delay_exponent 3) closes the connection.
  constexpr uint64_t kExponent = 3;
  struct Case {
    const char* name;
    uint64_t field;  // the ACK Delay field, before scaling
  };
  const Case cases[] = {
      {"25 ms", 25000 >> kExponent},
      {"a year", (uint64_t{365} * 86400 * 1000000) >> kExponent},
      {"the largest that scales", UINT64_MAX >> kExponent},
      {"one past it", (UINT64_MAX >> kExponent) + 1},
  };
  std::optional<Time> smoothed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckTarget target(0);
    target.peer.pair.now = target.sent_at + 100000;  // the acknowledgement comes 100 ms later
    Frames frames;
    const AckRange ranges[] = {target.data};
    frames.ack(ranges, c.field);
    Error error = target.peer.send(frames);
    if (c.field > (UINT64_MAX >> kExponent)) {
      EXPECT_EQ(error, Error::ProtocolViolation);
      expect_close(target.peer, kProtocolViolation);
      continue;
    }
    ASSERT_EQ(error, Error::None);
    EXPECT_EQ(target.acknowledged(), 3000u);
    const RttEstimator& rtt = target.peer.server().rtt();
    EXPECT_EQ(rtt.latest(), target.peer.pair.now - target.sent_at);
    if (!smoothed) smoothed = rtt.smoothed();
    EXPECT_EQ(rtt.smoothed(), *smoothed);
  }
}

// --- Paths

// Bytes the server queued for each destination address, drained.
std::map<std::vector<uint8_t>, size_t> drain_by_address(QuicConnection& server) {
  std::map<std::vector<uint8_t>, size_t> out;
  DatagramQueue& queue = server.datagrams();
  for (size_t i = 0; i < queue.size(); ++i) {
    std::optional<std::span<const uint8_t>> to = server.datagram_address(i);
    std::vector<uint8_t> key = to ? std::vector<uint8_t>(to->begin(), to->end()) : std::vector<uint8_t>{};
    out[key] += queue.datagram(i).size();
  }
  server.datagrams_drained();
  return out;
}

// A packet of PATH_CHALLENGE frames, as many as fit.
Frames challenges(uint64_t seed) {
  Frames frames;
  for (uint64_t i = 0; (i + 1) * 9 <= kMaxFramePayloadLength; ++i) frames.path_challenge(seed * 1000 + i);
  return frames;
}

TEST(QuicFloods, PathChallengeFloodsGetBoundedAnswers) {
  // RFC 9000 §8.2.2: every PATH_CHALLENGE is answered, at once, and the
  // peer sends more challenges if it needs more answers. Each answer is a
  // 1200-byte datagram in flight that the congestion window does not hold
  // back, so a packet of 126 challenges would otherwise make 150 KB leave
  // for 1.2 KB in, and a peer that never acknowledges them would grow the
  // sent-packet records until they run out. At most kMaxPathPacketsInFlight
  // answers are in flight at once.
  HostilePeer peer;
  QuicConnection& server = peer.server();
  // A peer that acknowledges gets every answer, one challenge at a time.
  for (uint64_t i = 0; i < 50; ++i) {
    Frames one;
    one.path_challenge(i);
    ASSERT_EQ(peer.send(one), Error::None);
    EXPECT_EQ(peer.answer(), 2u) << i;  // the acknowledgement, then the answer
  }
  // Packets full of them, never acknowledged.
  for (uint64_t round = 1; round < 300; ++round) {
    ASSERT_EQ(peer.send(challenges(round)), Error::None) << round;
    peer.drop_answers();
    ASSERT_EQ(server.fatal_error(), Error::None) << round;
    ASSERT_LE(server.bytes_in_flight(), kMaxPathPacketsInFlight * kMinimumInitialDatagramSize) << round;
  }
  EXPECT_FALSE(server.is_closed());
  // A probe the peer does acknowledge shows them lost: its next
  // challenges are answered again.
  peer.pair.now = server.last_time() + 10'000'000;
  ASSERT_EQ(server.handle_timeout(peer.pair.now), Error::None);
  EXPECT_GT(peer.answer(), 0u);
  ASSERT_EQ(peer.send(challenges(1000)), Error::None);
  EXPECT_EQ(server.bytes_in_flight() / kMinimumInitialDatagramSize, kMaxPathPacketsInFlight);
  EXPECT_GT(peer.answer(), kMaxPathPacketsInFlight);
}

TEST(QuicFloods, ChallengeFloodsFromManyAddressesKeepEachPathsBudget) {
  // Packets of challenges from address after address (a peer moving, or
  // someone replaying its packets from spoofed sources): each address gets
  // at most three times what came from it until validated (RFC 9000 §8.1,
  // §9.3), the path table and the challenges we send stay within their
  // bounds, and what the server keeps in flight stays within its window
  // and kMaxPathPacketsInFlight challenges and answers however many
  // addresses appear.
  constexpr size_t kAddresses = 3000;
  HostilePeer peer;
  QuicConnection& server = peer.server();
  const uint64_t window = server.congestion_window();
  for (size_t i = 0; i < kAddresses; ++i) {
    const std::vector<uint8_t> address = {'a', static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    const uint64_t before = peer.bytes_sent;
    ASSERT_EQ(peer.send(challenges(i), address), Error::None) << i;
    const uint64_t received = peer.bytes_sent - before;
    std::map<std::vector<uint8_t>, size_t> out = drain_by_address(server);
    ASSERT_LE(out[address], 3 * received) << i;
    ASSERT_LE(server.paths().size(), kMaxPaths);
    ASSERT_LE(server.paths().challenges().size(), kMaxPendingChallenges);
    ASSERT_EQ(server.fatal_error(), Error::None) << i;
    ASSERT_LE(server.bytes_in_flight(), window + 2 * kMaxPathPacketsInFlight * kMinimumInitialDatagramSize) << i;
  }
  EXPECT_FALSE(server.is_closed());
}

TEST(QuicFloods, AnUnansweredChallengeGoesWithItsProbeWhateverIsInFlight) {
  // Address after address, none answering: kMaxPathPacketsInFlight
  // challenges fill the in-flight allowance. The probe timer still sends
  // the newest candidate's challenge again, as it does for any unanswered
  // challenge (a peer reachable only there would otherwise never hear from
  // us again); only challenges never sent wait for room.
  HostilePeer peer;
  QuicConnection& server = peer.server();
  std::vector<uint8_t> address;
  for (size_t i = 0; i < kMaxPathPacketsInFlight; ++i) {
    address = {'m', static_cast<uint8_t>(i)};
    Frames ping;
    ping.ping().padding(1000);
    ASSERT_EQ(peer.send(ping, address), Error::None) << i;
    std::map<std::vector<uint8_t>, size_t> out = drain_by_address(server);
    ASSERT_GT(out[address], 0u) << i;  // the acknowledgement and the challenge
    ASSERT_EQ(server.paths().challenges().size(), 1u) << i;
    ASSERT_TRUE(server.paths().challenges()[0].sent) << i;
  }
  std::optional<Time> probe = server.next_timeout();
  ASSERT_TRUE(probe.has_value());
  ASSERT_EQ(server.handle_timeout(*probe), Error::None);
  std::map<std::vector<uint8_t>, size_t> out = drain_by_address(server);
  EXPECT_GT(out[address], 0u);
}

// --- Connection IDs

TEST(QuicFloods, RetirementsCountUntilAcknowledged) {
  // NEW_CONNECTION_ID frames whose Retire Prior To retires the ID before
  // each: every one makes the server send a RETIRE_CONNECTION_ID. RFC 9000
  // §5.1.2 bounds the retirements not yet acknowledged; a peer that keeps
  // them unacknowledged past kMaxPendingRetirements closes the connection
  // with CONNECTION_ID_LIMIT_ERROR, rather than make the server keep a
  // packet in flight for each, without end.
  HostilePeer peer;
  QuicConnection& server = peer.server();
  Error error = Error::None;
  uint64_t sequence = 1;
  while (error == Error::None && sequence < 100000) {
    Frames frames;
    for (int i = 0; i < 8; ++i, ++sequence) {
      std::vector<uint8_t> id(8, static_cast<uint8_t>(sequence));
      id[0] = static_cast<uint8_t>(sequence >> 8);
      id[1] = static_cast<uint8_t>(sequence >> 16);
      ResetToken token;
      token.fill(static_cast<uint8_t>(sequence));
      token[0] = static_cast<uint8_t>(sequence >> 8);
      frames.new_connection_id(sequence, sequence, id, token);
    }
    error = peer.send(frames);
    if (error != Error::None) break;
    ASSERT_EQ(server.flush(), Error::None);
    peer.drop_answers();
    ASSERT_EQ(server.fatal_error(), Error::None) << sequence;
  }
  EXPECT_EQ(error, Error::ConnectionIdLimitError);
  EXPECT_LE(sequence, 2 * kMaxPendingRetirements);
  EXPECT_LE(server.peer_connection_ids().entries().size(), 2u);
  // The close goes to one of the IDs the frames named, which this client
  // never owned: it is read at the server.
  EXPECT_TRUE(server.is_closed());
  EXPECT_EQ(transport_error_for(error).code, 0x09u);
  EXPECT_EQ(drain(server).size(), 1u);
}

TEST(QuicFloods, ConnectionIdChurnStaysWithinTheTables) {
  // Both sides rotate connection IDs as fast as they can, thousands of
  // times: the server issues a new ID retiring the one before (Retire Prior
  // To), the client does the same towards the server, and each retires
  // what it is told to. What either side keeps stays within the limits of
  // the tables, and the connection carries on.
  constexpr uint64_t kRounds = 2000;
  HostilePeer peer;
  QuicConnection& server = peer.server();
  QuicConnection& client = peer.client();
  for (uint64_t sequence = 1; sequence <= kRounds; ++sequence) {
    auto id_of = [&](uint8_t side) {
      std::vector<uint8_t> bytes = {side, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), 1, 2, 3, 4, 5};
      ConnectionId id;
      EXPECT_TRUE(ConnectionId::from_bytes(bytes, id));
      return id;
    };
    ResetToken token;
    token.fill(static_cast<uint8_t>(sequence));
    ASSERT_EQ(server.issue_connection_id(sequence, id_of('s'), token, sequence), Error::None) << sequence;
    ASSERT_EQ(client.issue_connection_id(sequence, id_of('c'), token, sequence), Error::None) << sequence;
    ASSERT_EQ(peer.pair.exchange(), Error::None) << sequence;
    ASSERT_LE(server.local_connection_ids().entries().size(), kMaxLocalConnectionIds + kMaxRetiredLocalConnectionIds);
    ASSERT_LE(server.peer_connection_ids().entries().size(), 2u);
  }
  EXPECT_EQ(server.peer_connection_ids().largest_retire_prior_to(), kRounds);
  EXPECT_FALSE(server.is_closed());
  EXPECT_LE(server.sent_packet_records(), 16u);
}

}  // namespace
}  // namespace wirl::quic

namespace wirl::quic {
namespace {

// --- AEAD limits (RFC 9001 §6.6)

TEST(QuicFloods, ForgedPacketsCloseAtTheIntegrityLimit) {
  // Packets that fail to open are counted over the connection's life,
  // whatever arrives between them; one past the integrity limit (lowered
  // here from 2^52) the connection closes with AEAD_LIMIT_REACHED rather
  // than give a forger more tries.
  constexpr uint64_t kIntegrityLimit = 6;
  HostilePeer peer;
  QuicConnection& server = peer.server();
  server.set_aead_limits({tls::kAes128GcmLimits.confidentiality, kIntegrityLimit});
  Frames ping;
  ping.ping().padding(30);
  auto forge = [&](std::span<const uint8_t> from) {
    EXPECT_EQ(peer.client().send_frames(ping.view()), Error::None);
    std::vector<Datagram> out = drain(peer.client());
    EXPECT_EQ(out.size(), 1u);
    Datagram forged = out.empty() ? Datagram(64, 0x40) : out[0];
    forged.back() ^= 0x01;  // the AEAD tag no longer matches
    return server.receive_datagram(forged, peer.pair.now, from);
  };
  const std::vector<uint8_t> elsewhere = {'f', 'o', 'r', 'g', 'e', 'r'};
  for (uint64_t i = 0; i < kIntegrityLimit; ++i) {
    ASSERT_EQ(forge(i % 2 == 0 ? std::span<const uint8_t>(peer.pair.client_address) : elsewhere), Error::None) << i;
    ASSERT_EQ(peer.send(ping), Error::None) << i;  // genuine packets count for nothing
    peer.answer();
  }
  EXPECT_EQ(server.authentication_failures(), kIntegrityLimit);
  EXPECT_FALSE(server.is_closed());
  EXPECT_EQ(forge(elsewhere), Error::AeadLimitReached);
  // The close goes to the peer, not to the forger's address.
  ASSERT_EQ(server.datagrams().size(), 1u);
  ASSERT_TRUE(server.datagram_address(0).has_value());
  EXPECT_TRUE(std::ranges::equal(*server.datagram_address(0), peer.pair.client_address));
  expect_close(peer, kAeadLimitReached);
}

TEST(QuicFloods, UnacknowledgedKeysCloseAtTheConfidentialityLimit) {
  // The keys update by themselves before they seal the confidentiality
  // limit's count of packets (lowered here from 2^23), but an update needs
  // the last one acknowledged (RFC 9001 §6.1). A peer that acknowledges
  // until the first update and never again leaves the server no key to
  // move to: it closes with AEAD_LIMIT_REACHED, its close the last packet
  // the spent key seals, instead of sealing past the limit.
  constexpr uint64_t kConfidentialityLimit = 32;
  HostilePeer peer;
  QuicConnection& server = peer.server();
  server.set_aead_limits({kConfidentialityLimit, tls::kAes128GcmLimits.integrity});
  Result<uint64_t> stream = server.streams().open_stream(false);
  ASSERT_TRUE(stream.ok());
  std::vector<uint8_t> payload(200000, 'd');
  ASSERT_EQ(server.streams().write(stream.value(), payload, true), Error::None);
  Frames ping;
  ping.ping();
  for (int round = 0; round < 100 && server.send_key_generation() == 0; ++round) {
    peer.answer();
    if (server.send_key_generation() == 0) {
      ASSERT_EQ(peer.send(ping), Error::None);
    }
  }
  ASSERT_EQ(server.send_key_generation(), 1u);
  for (int round = 0; round < 100 && !server.is_closed(); ++round) {
    peer.drop_answers();
    ASSERT_LE(server.packets_sealed_with_current_key(), kConfidentialityLimit) << round;
    std::optional<Time> deadline = server.next_timeout();
    if (!deadline) break;
    peer.pair.now = *deadline;
    Error error = server.handle_timeout(peer.pair.now);
    ASSERT_TRUE(error == Error::None || error == Error::AeadLimitReached) << round;
  }
  EXPECT_FALSE(server.idle_timed_out());
  EXPECT_EQ(server.send_key_generation(), 1u);
  EXPECT_EQ(server.packets_sealed_with_current_key(), kConfidentialityLimit);
  expect_close(peer, kAeadLimitReached);
}

TEST(QuicFloods, KeysUpdateThemselvesBeforeTheConfidentialityLimit) {
  // A peer that acknowledges as it should sees the keys move on by
  // themselves, in both directions, and the transfer goes on across every
  // update: no key ever seals more than the limit's count of packets. (The
  // limit, lowered from 2^23, stays above what one flight can hold, which
  // the client's receive window bounds here: an update needs the last one
  // acknowledged, so a key must outlast a round trip.)
  constexpr uint64_t kConfidentialityLimit = 64;
  constexpr size_t kDownload = 400000;
  constexpr size_t kUpload = 30000;
  testing::QuicPair pair;
  ASSERT_EQ(pair.exchange(), Error::None);
  QuicConnection& client = pair.client;
  QuicConnection& server = *pair.server;
  for (QuicConnection* side : {&client, &server})
    side->set_aead_limits({kConfidentialityLimit, tls::kAes128GcmLimits.integrity});
  Result<uint64_t> download = server.streams().open_stream(false);
  Result<uint64_t> upload = client.streams().open_stream(false);
  ASSERT_TRUE(download.ok() && upload.ok());
  std::vector<uint8_t> payload(kDownload);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(server.streams().write(download.value(), payload, true), Error::None);
  ASSERT_EQ(client.streams().write(upload.value(), std::span(payload).first(kUpload), true), Error::None);
  std::vector<uint8_t> downloaded, uploaded;
  size_t server_datagrams = 0;
  auto count = [&](bool to_server, std::vector<Datagram>& batch) {
    if (!to_server) server_datagrams += batch.size();
  };
  for (int round = 0; round < 5000 && (downloaded.size() < kDownload || uploaded.size() < kUpload); ++round) {
    ASSERT_EQ(pair.exchange(1, count), Error::None) << round;
    for (auto [side, id, into] : {std::tuple{&client, download.value(), &downloaded},
                                  std::tuple{&server, upload.value(), &uploaded}}) {
      std::span<const uint8_t> bytes = side->streams().readable(id);
      into->insert(into->end(), bytes.begin(), bytes.end());
      side->streams().consume(id, bytes.size());
      ASSERT_LE(side->packets_sealed_with_current_key(), kConfidentialityLimit);
    }
    pair.now += 1000;
  }
  EXPECT_TRUE(std::ranges::equal(downloaded, payload));
  EXPECT_TRUE(std::ranges::equal(uploaded, std::span(payload).first(kUpload)));
  EXPECT_FALSE(server.is_closed());
  EXPECT_FALSE(client.is_closed());
  // Each key sealed at most the limit's count: the server went through at
  // least as many keys as its datagrams need.
  EXPECT_GT(server_datagrams, 4 * kConfidentialityLimit);
  EXPECT_GE(server.send_key_generation() + 1, server_datagrams / kConfidentialityLimit);
  // The client followed each of those updates (and the server each of its).
  EXPECT_GE(client.send_key_generation() + 1, server.send_key_generation());
  EXPECT_GE(server.send_key_generation() + 1, client.send_key_generation());
}

}  // namespace
}  // namespace wirl::quic
