// QUIC streams and flow control on their own: opening and admitting
// streams, final sizes, credit given and returned, the blocked signals, the
// peer-abuse tables, and retired streams. Frames the streams write are
// captured by a recording packet sink and decoded back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quic/frame_decoder.h"
#include "quic/packet_size.h"
#include "quic/streams.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

// Collects each packet's frame payload and record; can refuse sends past a
// budget of packets, as the anti-amplification limit would.
class RecordingSink final : public PacketSink {
 public:
  Error begin_packet(ByteBuffer*& payload, size_t& budget) override {
    if (packets.size() >= packet_allowance) return Error::AmplificationLimited;
    current_.clear();
    payload = &current_;
    budget = kMaxFramePayloadLength;
    return Error::None;
  }
  Error finish_packet(const SentFrame& frame, bool, size_t min_payload) override {
    if (current_.size() < min_payload) {
      EXPECT_EQ(pad_frame_payload(current_, min_payload), Error::None);
    }
    packets.push_back({std::vector<uint8_t>(current_.view().begin(), current_.view().end()), frame});
    // Like bytes in flight, what was sent uses up the congestion window.
    room -= std::min<uint64_t>(room, current_.size());
    return Error::None;
  }
  void abandon_packet() override { current_.clear(); }
  uint64_t congestion_room() const override { return room; }

  // The kinds of the first frame of every packet.
  std::vector<FrameKind> kinds() const {
    std::vector<FrameKind> out;
    for (const Packet& packet : packets) {
      Result<DecodedFrame> frame = decode_frame(packet.payload);
      EXPECT_TRUE(frame.ok());
      out.push_back(frame.ok() ? kind_of(frame.value().frame) : FrameKind::Padding);
    }
    return out;
  }
  // The first frame of packet `index`, decoded (views into the payload).
  Frame frame(size_t index) const {
    Result<DecodedFrame> frame = decode_frame(packets[index].payload);
    EXPECT_TRUE(frame.ok());
    return frame.value().frame;
  }

  struct Packet {
    std::vector<uint8_t> payload;
    SentFrame record;
  };
  std::vector<Packet> packets;
  size_t packet_allowance = SIZE_MAX;
  uint64_t room = UINT64_MAX;

 private:
  ByteBuffer current_;
};

TransportParameters client_defaults() { return role_default_transport_parameters(Role::Client); }
TransportParameters server_defaults() { return role_default_transport_parameters(Role::Server); }

// A server's streams with the client's default parameters as the peer's.
struct ServerStreams {
  ServerStreams() {
    streams.configure(Role::Server, server_defaults());
    streams.apply_peer_parameters(client_defaults());
  }
  QuicStreams streams;
};

StreamFrame stream_frame(uint64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin = false) {
  return StreamFrame{id, offset, data, fin};
}

TEST(QuicStreams, PeerStreamsAreAdmittedUpToTheGrantedLimit) {
  ServerStreams s;  // grants the client 8 bidirectional and 8 unidirectional streams
  uint8_t byte = 0;
  struct Case {
    uint64_t id;
    Error expected;
  };
  const Case cases[] = {
      {0, Error::None},                  // client bidirectional index 0
      {4 * 7, Error::None},              // index 7, the last granted
      {4 * 8, Error::StreamLimitError},  // index 8 = the limit
      {2 + 4 * 8, Error::StreamLimitError},
      {1, Error::StreamStateError},  // our own bidirectional stream, never opened
      {3, Error::StreamStateError},  // our own unidirectional stream: we only send on it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.streams.on_stream(stream_frame(c.id, 0, {&byte, 1})), c.expected) << c.id;
  }
}

TEST(QuicStreams, FinalSizeRules) {
  std::vector<uint8_t> data(200, 0x61);
  struct Case {
    const char* name;
    std::vector<StreamFrame> frames;  // all but the last succeed
    Error last;
  };
  const Case cases[] = {
      {"data past FIN", {stream_frame(0, 0, {data.data(), 100}, true), stream_frame(0, 100, {data.data(), 20})},
       Error::FinalSizeError},
      {"second FIN elsewhere",
       {stream_frame(0, 0, {data.data(), 100}, true), stream_frame(0, 0, {data.data(), 50}, true)},
       Error::FinalSizeError},
      {"FIN below received data",
       {stream_frame(0, 100, {data.data(), 50}), stream_frame(0, 0, {data.data(), 10}, true)},
       Error::FinalSizeError},
      {"repeated FIN agrees",
       {stream_frame(0, 0, {data.data(), 100}, true), stream_frame(0, 50, {data.data(), 50}, true)},
       Error::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerStreams s;
    for (size_t i = 0; i + 1 < c.frames.size(); ++i) ASSERT_EQ(s.streams.on_stream(c.frames[i]), Error::None);
    EXPECT_EQ(s.streams.on_stream(c.frames.back()), c.last);
  }
  // RESET_STREAM: its final size obeys the same rules.
  ServerStreams s;
  ASSERT_EQ(s.streams.on_stream(stream_frame(0, 0, {data.data(), 100})), Error::None);
  EXPECT_EQ(s.streams.on_reset_stream({0, 7, 99}), Error::FinalSizeError);
  EXPECT_EQ(s.streams.on_reset_stream({0, 7, 150}), Error::None);
  EXPECT_EQ(s.streams.on_reset_stream({0, 7, 151}), Error::FinalSizeError);
}

TEST(QuicStreams, ReceiveFlowControl) {
  std::vector<uint8_t> data(70000, 0x62);
  struct Case {
    const char* name;
    StreamFrame frame;
    Error expected;
  };
  // A client's receive limits: 64 KiB for the connection, 256 KiB per stream.
  const Case cases[] = {
      {"within both", stream_frame(1, 0, {data.data(), 65536}), Error::None},
      {"past the connection limit", stream_frame(1, 0, {data.data(), 65537}), Error::FlowControlError},
      {"past the stream limit", stream_frame(1, 262144, {data.data(), 1}), Error::FlowControlError},
      {"offset overflows", stream_frame(1, (uint64_t{1} << 62) - 1, {data.data(), 2}), Error::FlowControlError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicStreams streams;
    streams.configure(Role::Client, client_defaults());
    streams.apply_peer_parameters(server_defaults());
    EXPECT_EQ(streams.on_stream(c.frame), c.expected);
  }
}

TEST(QuicStreams, MaxDataIsDueOnceHalfTheWindowIsConsumed) {
  std::vector<uint8_t> data(40000, 0x63);
  for (uint64_t consumed : {32768u, 32769u}) {
    SCOPED_TRACE(consumed);
    QuicStreams streams;
    streams.configure(Role::Client, client_defaults());
    streams.apply_peer_parameters(server_defaults());
    ASSERT_EQ(streams.on_stream(stream_frame(1, 0, data)), Error::None);
    streams.consume(1, consumed);
    RecordingSink sink;
    ASSERT_EQ(streams.flush(sink), Error::None);
    if (consumed == 32768) {
      EXPECT_TRUE(sink.packets.empty());
      continue;
    }
    ASSERT_EQ(sink.kinds(), std::vector<FrameKind>{FrameKind::MaxData});
    EXPECT_EQ(std::get<MaxDataFrame>(sink.frame(0)).maximum_data, consumed + 65536);
    EXPECT_EQ(sink.packets[0].payload.size(), kMinimumFramePayloadLength);  // padded
    EXPECT_EQ(streams.local_connection_limit(), consumed + 65536);
  }
}

TEST(QuicStreams, OpeningPastThePeerLimitQueuesOneStreamsBlocked) {
  QuicStreams streams;
  TransportParameters peer = server_defaults();
  peer.initial_max_streams_bidi = 2;
  streams.configure(Role::Client, client_defaults());
  streams.apply_peer_parameters(peer);
  EXPECT_EQ(streams.open_stream(true).value(), 0u);
  EXPECT_EQ(streams.open_stream(true).value(), 4u);
  EXPECT_EQ(streams.open_stream(true).error(), Error::StreamLimitError);
  EXPECT_EQ(streams.open_stream(true).error(), Error::StreamLimitError);
  RecordingSink sink;
  ASSERT_EQ(streams.flush(sink), Error::None);
  ASSERT_EQ(sink.kinds(), std::vector<FrameKind>{FrameKind::StreamsBlocked});
  EXPECT_EQ(std::get<StreamsBlockedFrame>(sink.frame(0)).maximum_streams, 2u);
  // MAX_STREAMS lifts the limit.
  ASSERT_EQ(streams.on_max_streams({true, 3}), Error::None);
  EXPECT_EQ(streams.open_stream(true).value(), 8u);
  // RFC 9000 §19.11: a FRAME_ENCODING_ERROR.
  EXPECT_EQ(streams.on_max_streams({true, (uint64_t{1} << 60) + 1}), Error::FrameEncodingError);
}

TEST(QuicStreams, SendingRespectsCreditAndSignalsBlocking) {
  QuicStreams streams;
  TransportParameters peer = server_defaults();
  peer.initial_max_data = 3000;
  peer.initial_max_stream_data_bidi_remote = 2000;
  streams.configure(Role::Client, client_defaults());
  streams.apply_peer_parameters(peer);
  uint64_t id = streams.open_stream(true).value();
  std::vector<uint8_t> body(5000, 0x64);
  ASSERT_EQ(streams.write(id, body, true), Error::None);
  RecordingSink sink;
  ASSERT_EQ(streams.flush(sink), Error::None);
  // 2000 bytes in two STREAM packets, then the stream-level block.
  std::vector<FrameKind> expected = {FrameKind::Stream, FrameKind::Stream, FrameKind::StreamDataBlocked};
  EXPECT_EQ(sink.kinds(), expected);
  EXPECT_EQ(streams.bytes_sent(), 2000u);
  EXPECT_EQ(std::get<StreamDataBlockedFrame>(sink.frame(2)).maximum_stream_data, 2000u);
  // Flushing again repeats nothing.
  sink.packets.clear();
  ASSERT_EQ(streams.flush(sink), Error::None);
  EXPECT_TRUE(sink.packets.empty());
  // More stream credit: the connection limit (3000) stops it next.
  ASSERT_EQ(streams.on_max_stream_data({id, 10000}), Error::None);
  ASSERT_EQ(streams.flush(sink), Error::None);
  expected = {FrameKind::Stream, FrameKind::DataBlocked};
  EXPECT_EQ(sink.kinds(), expected);
  EXPECT_EQ(streams.bytes_sent(), 3000u);
  // The congestion window limits new data too, without a blocked signal.
  sink.packets.clear();
  streams.on_max_data(100000);
  sink.room = 500;
  ASSERT_EQ(streams.flush(sink), Error::None);
  ASSERT_EQ(sink.kinds(), std::vector<FrameKind>{FrameKind::Stream});
  EXPECT_EQ(std::get<StreamFrame>(sink.frame(0)).data.size(), 500u);
  EXPECT_EQ(sink.room, 0u);
  // Everything else, ending with FIN.
  sink.packets.clear();
  sink.room = UINT64_MAX;
  ASSERT_EQ(streams.flush(sink), Error::None);
  ASSERT_FALSE(sink.packets.empty());
  StreamFrame last = std::get<StreamFrame>(sink.frame(sink.packets.size() - 1));
  EXPECT_TRUE(last.fin);
  EXPECT_EQ(last.offset + last.data.size(), 5000u);
  // Writing after FIN is refused; repeating an empty FIN is not.
  EXPECT_EQ(streams.write(id, body, false), Error::FinalSizeError);
  EXPECT_EQ(streams.write(id, {}, true), Error::None);
}

TEST(QuicStreams, StopSendingMakesTheStreamReset) {
  QuicStreams streams;
  streams.configure(Role::Client, client_defaults());
  streams.apply_peer_parameters(server_defaults());
  uint64_t id = streams.open_stream(true).value();
  std::vector<uint8_t> body(3000, 0x65);
  ASSERT_EQ(streams.write(id, body, false), Error::None);
  RecordingSink sink;
  sink.room = 1000;
  ASSERT_EQ(streams.flush(sink), Error::None);
  ASSERT_EQ(streams.on_stop_sending({id, 0x10c}), Error::None);
  sink.packets.clear();
  sink.room = UINT64_MAX;
  ASSERT_EQ(streams.flush(sink), Error::None);
  ASSERT_EQ(sink.kinds(), std::vector<FrameKind>{FrameKind::ResetStream});
  ResetStreamFrame reset = std::get<ResetStreamFrame>(sink.frame(0));
  EXPECT_EQ(reset.application_error_code, 0x10cu);
  EXPECT_EQ(reset.final_size, 1000u);  // what had been sent
  EXPECT_EQ(streams.bytes_sent(), 1000u);
  EXPECT_EQ(streams.write(id, body, false), Error::FinalSizeError);
  // A unidirectional stream the peer sends on has no send side here.
  EXPECT_EQ(streams.on_stop_sending({3, 1}), Error::StreamStateError);
}

TEST(QuicStreams, AbuseTablesCloseWithTheirOwnReasons) {
  {
    ServerStreams s;
    TransportParameters local = server_defaults();
    local.initial_max_streams_bidi = 1000;
    s.streams.configure(Role::Server, local);
    for (uint64_t i = 0; i < kMaxResetRequestedStreams; ++i)
      ASSERT_EQ(s.streams.on_stop_sending({4 * i, 1}), Error::None) << i;
    EXPECT_EQ(s.streams.close_reason(), nullptr);
    EXPECT_EQ(s.streams.on_stop_sending({4 * kMaxResetRequestedStreams, 1}), Error::StreamLimitError);
    EXPECT_STREQ(s.streams.close_reason(), "peer reset stream limit");
  }
  {
    ServerStreams s;
    TransportParameters local = server_defaults();
    local.initial_max_streams_uni = 1000;
    s.streams.configure(Role::Server, local);
    for (uint64_t i = 0; i < kMaxPeerBlockedStreams; ++i)
      ASSERT_EQ(s.streams.on_stream_data_blocked({2 + 4 * i, 0}), Error::None) << i;
    // The same stream again is no new entry.
    ASSERT_EQ(s.streams.on_stream_data_blocked({2, 10}), Error::None);
    EXPECT_EQ(s.streams.on_stream_data_blocked({2 + 4 * kMaxPeerBlockedStreams, 0}), Error::StreamLimitError);
    EXPECT_STREQ(s.streams.close_reason(), "peer stream blocked limit");
  }
}

TEST(QuicStreams, RetiredStreamsAreForgottenAndReturnCredit) {
  ServerStreams s;
  TransportParameters local = server_defaults();
  local.initial_max_streams_uni = 2;
  s.streams.configure(Role::Server, local);
  std::vector<uint8_t> body(10, 0x66);
  // The peer uses both unidirectional streams it may open, then ends them.
  for (uint64_t id : {2u, 6u}) {
    ASSERT_EQ(s.streams.on_stream(stream_frame(id, 0, body, true)), Error::None);
    s.streams.consume(id, 10);
    EXPECT_EQ(s.streams.find(id), nullptr) << id;
    EXPECT_TRUE(s.streams.is_retired(id)) << id;
  }
  // Later frames for them are ignored without creating state.
  ASSERT_EQ(s.streams.on_stream(stream_frame(2, 0, body, true)), Error::None);
  EXPECT_EQ(s.streams.find(2), nullptr);
  EXPECT_EQ(s.streams.stream_count(), 0u);
  // The retired streams come back to the peer as MAX_STREAMS.
  RecordingSink sink;
  ASSERT_EQ(s.streams.flush(sink), Error::None);
  ASSERT_EQ(sink.kinds(), std::vector<FrameKind>{FrameKind::MaxStreams});
  MaxStreamsFrame frame = std::get<MaxStreamsFrame>(sink.frame(0));
  EXPECT_FALSE(frame.bidirectional);
  EXPECT_EQ(frame.maximum_streams, 4u);
  EXPECT_EQ(s.streams.on_stream(stream_frame(10, 0, body)), Error::None);
}

TEST(QuicStreams, AcknowledgementsReleaseDataAndLossesResendIt) {
  QuicStreams streams;
  streams.configure(Role::Client, client_defaults());
  streams.apply_peer_parameters(server_defaults());
  uint64_t id = streams.open_stream(false).value();
  std::vector<uint8_t> body(2500);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(streams.write(id, body, true), Error::None);
  RecordingSink sink;
  ASSERT_EQ(streams.flush(sink), Error::None);
  ASSERT_EQ(sink.packets.size(), 3u);
  // The middle packet is lost; the others are acknowledged.
  streams.on_frame_acked(sink.packets[0].record);
  streams.on_frame_acked(sink.packets[2].record);
  streams.on_frame_lost(sink.packets[1].record);
  EXPECT_NE(streams.find(id), nullptr);
  RecordingSink again;
  ASSERT_EQ(streams.flush(again), Error::None);
  ASSERT_EQ(again.packets.size(), 1u);
  StreamFrame resent = std::get<StreamFrame>(again.frame(0));
  EXPECT_EQ(resent.offset, sink.packets[1].record.offset);
  EXPECT_EQ(resent.data.size(), sink.packets[1].record.length);
  EXPECT_TRUE(std::equal(resent.data.begin(), resent.data.end(), body.begin() + resent.offset));
  streams.on_frame_acked(again.packets[0].record);
  // All data and the FIN acknowledged: a local unidirectional stream retires.
  EXPECT_EQ(streams.find(id), nullptr);
  EXPECT_TRUE(streams.is_retired(id));
}

TEST(ReceiveWindowTuning, DoublesWhenTheUpdateComesWithinTwoRoundTrips) {
  constexpr Time kRtt = 30000;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    const char* name;
    uint64_t window;
    Time previous, now, smoothed_rtt;
    uint64_t maximum, expected;
  };
  const Case cases[] = {
      {"consumed within one round trip", 4800, 1000000, 1010000, kRtt, 4 * kMiB, 9600},
      {"just under two round trips", 4800, 1000000, 1059999, kRtt, 4 * kMiB, 9600},
      {"two round trips exactly", 4800, 1000000, 1060000, kRtt, 4 * kMiB, 4800},
      {"slower than two round trips", 4800, 1000000, 1200000, kRtt, 4 * kMiB, 4800},
      {"doubling stops at the cap", 3 * kMiB, 0, 10000, kRtt, 4 * kMiB, 4 * kMiB},
      {"at the cap", 4 * kMiB, 0, 10000, kRtt, 4 * kMiB, 4 * kMiB},
      {"configured above the cap: kept, not shrunk", 16 * kMiB, 0, 10000, kRtt, 4 * kMiB, 16 * kMiB},
      {"no window to grow", 0, 0, 10000, kRtt, 4 * kMiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tuned_receive_window(c.window, c.previous, c.now, c.smoothed_rtt, c.maximum), c.expected);
  }
  // The caps: a stream window may use half of what one connection buffers.
  EXPECT_EQ(kMaxStreamReceiveWindow * 2, kMaxConnectionReceiveWindow);
}

// A client's stream 0 receiving as fast as the application gives credit
// back. Each step: the peer's bytes arrive and are read at `arrive`; their
// credit is returned at `release` (later for an application holding HTTP/3
// DATA, as consume_data does), and the scheduler runs. Then the windows are
// checked, and every credit update sent must extend them past what was
// consumed.
TEST(ReceiveWindowTuning, WindowsGrowWithFastConsumptionOnly) {
  constexpr Time kRtt = 30000;
  constexpr Time kMs = 1000;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Step {
    Time arrive, release;
    uint64_t bytes;
    uint64_t stream_window, connection_window;  // after the step
  };
  struct Case {
    const char* name;
    uint64_t stream_window, connection_window;  // initial
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // Each update 10 ms after the last: the stream window doubles every
      // time, and the connection window keeps twice the stream's.
      {"fast consumption doubles",
       4800,
       4800,
       {{10 * kMs, 10 * kMs, 4800, 9600, 19200},
        {20 * kMs, 20 * kMs, 9600, 19200, 38400},
        {30 * kMs, 30 * kMs, 19200, 38400, 76800}}},
      // 100 ms between updates, more than two round trips: no growth.
      {"slow consumption does not",
       4800,
       4800,
       {{100 * kMs, 100 * kMs, 4800, 4800, 4800},
        {200 * kMs, 200 * kMs, 4800, 4800, 4800},
        {300 * kMs, 300 * kMs, 4800, 4800, 4800}}},
      // A large stream window never due: the connection tunes alone.
      {"the connection window tunes by itself",
       262144,
       4800,
       {{10 * kMs, 10 * kMs, 4800, 262144, 9600}, {20 * kMs, 20 * kMs, 9600, 262144, 19200}}},
      // The stream window stops at its cap and the connection's at its own;
      // the third step's MAX_DATA is due by consumption and cannot grow.
      {"the caps hold",
       3 * kMiB,
       6 * kMiB,
       {{10 * kMs, 10 * kMs, 3 * kMiB, 4 * kMiB, 8 * kMiB},
        {20 * kMs, 20 * kMs, 4 * kMiB, 4 * kMiB, 8 * kMiB},
        {30 * kMs, 30 * kMs, 4 * kMiB, 4 * kMiB, 8 * kMiB}}},
      // Bytes that arrived fast but were held by the application for long:
      // credit returned late is no sign of a small window. Returned at once
      // afterwards, it is.
      {"credit held by the application",
       4800,
       4800,
       {{10 * kMs, 200 * kMs, 4800, 4800, 4800}, {210 * kMs, 210 * kMs, 4800, 9600, 19200}}},
  };
  std::vector<uint8_t> data(4 * kMiB, 0x74);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportParameters local = client_defaults();
    local.initial_max_data = c.connection_window;
    local.initial_max_stream_data_bidi_local = c.stream_window;
    QuicStreams streams;
    streams.configure(Role::Client, local);
    streams.apply_peer_parameters(server_defaults());
    streams.set_clock(0, kRtt);
    const uint64_t id = streams.open_stream(true).value();
    uint64_t consumed = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.release);
      streams.set_clock(step.arrive, kRtt);
      ASSERT_EQ(streams.on_stream(stream_frame(id, consumed, {data.data(), step.bytes})), Error::None);
      streams.read(id, step.bytes);
      RecordingSink sink;
      ASSERT_EQ(streams.flush(sink), Error::None);
      EXPECT_TRUE(sink.packets.empty());  // no credit returned yet
      streams.set_clock(step.release, kRtt);
      streams.release_credit(id, step.bytes);
      consumed += step.bytes;
      ASSERT_EQ(streams.flush(sink), Error::None);
      EXPECT_EQ(streams.find(id)->receive.window, step.stream_window);
      EXPECT_EQ(streams.local_connection_window(), step.connection_window);
      for (size_t i = 0; i < sink.packets.size(); ++i) {
        Frame frame = sink.frame(i);
        if (auto* stream_credit = std::get_if<MaxStreamDataFrame>(&frame)) {
          EXPECT_EQ(stream_credit->maximum_stream_data, consumed + step.stream_window);
        }
        if (auto* connection_credit = std::get_if<MaxDataFrame>(&frame)) {
          EXPECT_EQ(connection_credit->maximum_data, consumed + step.connection_window);
        }
      }
    }
  }
}

}  // namespace
}  // namespace wirl::quic
