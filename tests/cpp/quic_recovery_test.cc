// Loss recovery and congestion control: the RTT estimator and the NewReno
// window against worked examples computed by hand from RFC 9002, and the
// probe and loss timers of a real connection.
#include <gtest/gtest.h>

#include "quic/recovery.h"
#include "quic_pair.h"

namespace wirl::quic {
namespace {

using testing::Datagram;
using testing::PairOptions;
using testing::QuicPair;
using testing::drain;

TEST(RttEstimator, WorkedExamples) {
  RttEstimator rtt;
  // Before any sample: 333 ms smoothed, half that as variation, and the
  // loss delay 9/8 of the initial RTT.
  EXPECT_EQ(rtt.smoothed(), 333000u);
  EXPECT_EQ(rtt.variation(), 166500u);
  EXPECT_EQ(rtt.loss_delay(), 374625u);
  EXPECT_EQ(rtt.probe_timeout(), 333000u + 666000u);

  struct Step {
    Time latest, ack_delay;
    Time smoothed, variation, minimum;
  };
  // First sample sets smoothed = latest, variation = latest / 2; the ack
  // delay is ignored for it. Then (RFC 9002 §5.3), minimum first:
  //   120 ms, delay 10: 120 >= min 100 + 10, adjusted 110;
  //     var = (3*50 + |100-110|)/4 = 40; smoothed = (7*100 + 110)/8 = 101.25
  //   95 ms, delay 10: min becomes 95 and 95 < 95 + 10, so no adjustment;
  //     var = (3*40 + |101.25-95|)/4 = 31.5625;
  //     smoothed = (7*101.25 + 95)/8 = 100.46875 (microseconds truncated)
  const Step steps[] = {
      {100000, 5000, 100000, 50000, 100000},
      {120000, 10000, 101250, 40000, 100000},
      {95000, 10000, 100468, 31562, 95000},
  };
  for (const Step& step : steps) {
    rtt.update(step.latest, step.ack_delay);
    EXPECT_EQ(rtt.smoothed(), step.smoothed);
    EXPECT_EQ(rtt.variation(), step.variation);
    EXPECT_EQ(rtt.minimum(), step.minimum);
    EXPECT_EQ(rtt.latest(), step.latest);
  }
  // Loss delay follows the larger of latest and smoothed; the probe timeout
  // smoothed + 4 * variation.
  EXPECT_EQ(rtt.loss_delay(), 100468u * 9 / 8);
  EXPECT_EQ(rtt.probe_timeout(), 100468u + 4 * 31562u);
  // The timer granularity is the floor of both.
  RttEstimator tiny;
  tiny.update(10, 0);
  EXPECT_EQ(tiny.loss_delay(), kGranularity);
  EXPECT_EQ(tiny.probe_timeout(), 10u + kGranularity);
}

TEST(CongestionController, SlowStartRecoveryAvoidanceAndCollapse) {
  CongestionController cc;
  EXPECT_EQ(cc.window(), 12000u);
  // Slow start: each acknowledged byte adds a byte.
  for (int i = 0; i < 10; ++i) cc.on_acked(/*sent=*/100 + i, 1200);
  EXPECT_EQ(cc.window(), 24000u);
  // A loss of a packet sent at 200, detected at 1000: half the window.
  cc.on_congestion_event(200, 1000);
  EXPECT_TRUE(cc.in_recovery());
  EXPECT_EQ(cc.window(), 12000u);
  EXPECT_EQ(cc.slow_start_threshold(), 12000u);
  // More losses of packets sent before the period began change nothing,
  // nor do acknowledgements of them.
  cc.on_congestion_event(900, 1100);
  cc.on_acked(999, 1200);
  EXPECT_EQ(cc.window(), 12000u);
  EXPECT_TRUE(cc.in_recovery());
  // A packet sent after the period began ends it; at the threshold the
  // window grows by one datagram per window of acknowledged bytes.
  for (int i = 0; i < 9; ++i) cc.on_acked(1001, 1200);
  EXPECT_FALSE(cc.in_recovery());
  EXPECT_EQ(cc.window(), 12000u);
  cc.on_acked(1001, 1200);
  EXPECT_EQ(cc.window(), 13200u);
  // A new loss after the period halves again, never below two datagrams.
  for (int i = 0; i < 5; ++i) cc.on_congestion_event(2000 + 10 * i, 2001 + 10 * i);
  EXPECT_EQ(cc.window(), kMinimumCongestionWindow);
  cc.on_persistent_congestion();
  EXPECT_EQ(cc.window(), kMinimumCongestionWindow);
  EXPECT_FALSE(cc.in_recovery());
}

// A client alone: its Initial gets no answer, so only the probe timer runs.
TEST(ProbeTimeout, ClientInitialBacksOffAndStops) {
  QuicPair pair;
  QuicConnection& client = pair.client;
  const Time sent = pair.now;
  std::vector<Datagram> first = drain(client);
  ASSERT_EQ(first.size(), 1u);
  // 333 ms + 4 * 166.5 ms after the Initial was sent.
  ASSERT_TRUE(client.next_timeout().has_value());
  EXPECT_EQ(*client.next_timeout(), sent + 999000);
  ASSERT_EQ(client.handle_timeout(sent + 998999), Error::None);
  EXPECT_TRUE(drain(client).empty());
  Time now = sent + 999000;
  ASSERT_EQ(client.handle_timeout(now), Error::None);
  std::vector<Datagram> probe = drain(client);
  ASSERT_EQ(probe.size(), 2u);  // the ClientHello again, and a PING
  EXPECT_EQ(probe[0].size(), 1200u);
  EXPECT_EQ(probe[1].size(), 1200u);  // client Initial datagrams are padded
  // The next deadline doubles from the probe's send time.
  ASSERT_TRUE(client.next_timeout().has_value());
  EXPECT_EQ(*client.next_timeout(), now + 1998000);
  // Twenty probes in all; then no probe deadline is armed any more (the
  // idle timer, if any, ends the connection).
  int probes = 1;
  while (client.next_timeout() && probes < 40) {
    now = *client.next_timeout();
    ASSERT_EQ(client.handle_timeout(now), Error::None);
    if (client.is_closed()) break;
    if (!drain(client).empty()) ++probes;
  }
  EXPECT_EQ(probes, 20);
}

// A client started without the time (as from Python): its first flight
// counts as sent at the first reading of the caller's clock, whichever call
// brings it, so the first probe comes one timeout after that, not at once.
TEST(ProbeTimeout, FirstFlightBeforeTheClockIsDatedByTheFirstReading) {
  for (bool through_timer : {true, false}) {
    SCOPED_TRACE(through_timer ? "first reading: handle_timeout" : "first reading: an unrelated datagram");
    PairOptions options;
    options.clock_known = false;
    QuicPair pair(options);
    QuicConnection& client = pair.client;
    ASSERT_EQ(pair.start_error, Error::None);
    ASSERT_EQ(drain(client).size(), 1u);
    const Time first_reading = 5'000'000;  // any clock whose origin is long past
    if (through_timer) {
      ASSERT_EQ(client.handle_timeout(first_reading), Error::None);
    } else {
      // A datagram nothing can be made of (too short for any packet) still
      // brings the time.
      const uint8_t junk[] = {0x40, 0x00};
      ASSERT_EQ(client.receive_datagram(junk, first_reading), Error::None);
    }
    EXPECT_TRUE(drain(client).empty());
    ASSERT_TRUE(client.next_timeout().has_value());
    EXPECT_EQ(*client.next_timeout(), first_reading + 999000);
    ASSERT_EQ(client.handle_timeout(first_reading + 999000), Error::None);
    EXPECT_EQ(drain(client).size(), 2u);  // the first probe, one timeout later
    ASSERT_TRUE(client.next_timeout().has_value());
    EXPECT_EQ(*client.next_timeout(), first_reading + 999000 + 1998000);  // backed off once, not twice
  }
}

// An established pair with one bidirectional stream the client opened.
class StreamOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pair.exchange(), Error::None);
    ASSERT_TRUE(pair.established());
    Result<uint64_t> opened = client.streams().open_stream(true);
    ASSERT_TRUE(opened.ok());
    stream = opened.value();
  }

  // The server exists once the client's first Initial reached it.
  QuicConnection& server() { return *pair.server; }

  QuicPair pair;
  QuicConnection& client = pair.client;
  uint64_t stream = 0;
};
using ProbeTimeoutOnAStream = StreamOpen;
using LossDetectionOnAStream = StreamOpen;

// A probe goes with the oldest in-flight data that is still unacknowledged.
// Here the oldest in-flight packet is a copy of bytes another copy already
// delivered (its own acknowledgement lost), and newer data is lost
// outright: the probe must carry the newer data, at this timeout and not
// only once the stale copy is declared lost.
TEST_F(ProbeTimeoutOnAStream, ProbePassesOverACopyAlreadyDelivered) {
  auto fire_client = [&] {
    std::optional<Time> deadline = client.next_timeout();
    EXPECT_TRUE(deadline.has_value());
    pair.now = deadline.value_or(pair.now);
    EXPECT_EQ(client.handle_timeout(pair.now), Error::None);
    return drain(client);
  };
  const std::vector<uint8_t> first(200, 'x');
  ASSERT_EQ(client.streams().write(stream, first, false), Error::None);
  ASSERT_EQ(client.flush(), Error::None);
  ASSERT_EQ(drain(client).size(), 1u);                     // lost
  std::vector<Datagram> delivered_copy = fire_client();   // a copy, held back for now
  ASSERT_FALSE(fire_client().empty());                    // another copy: in flight, never acknowledged
  for (const Datagram& datagram : delivered_copy) ASSERT_EQ(pair.to_server(datagram), Error::None);
  ASSERT_EQ(server().flush(), Error::None);
  std::vector<Datagram> acks = drain(server());
  ASSERT_FALSE(acks.empty());
  for (const Datagram& datagram : acks) ASSERT_EQ(pair.to_client(datagram), Error::None);
  ASSERT_EQ(server().streams().readable(stream).size(), first.size());

  const std::vector<uint8_t> second(300, 'y');
  ASSERT_EQ(client.streams().write(stream, second, true), Error::None);
  ASSERT_EQ(client.flush(), Error::None);
  ASSERT_FALSE(drain(client).empty());  // lost
  for (const Datagram& datagram : fire_client()) ASSERT_EQ(pair.to_server(datagram), Error::None);
  EXPECT_EQ(server().streams().readable(stream).size(), first.size() + second.size());
}

// A lost HANDSHAKE_DONE goes again once, whatever the number of packets
// sent after it (loss detection walks the sent-packet records, and a packet
// sent from inside that walk would change them under it: past 16 records the
// record of the lost packet could survive, be declared lost a second time,
// and be subtracted from the bytes in flight twice).
TEST(LossDetection, LostHandshakeDoneGoesAgainOnce) {
  for (int later = 1; later <= 40; ++later) {
    SCOPED_TRACE(later);
    QuicPair pair;
    QuicConnection& client = pair.client;
    std::vector<Datagram> first = drain(client);
    ASSERT_EQ(pair.to_server(first[0]), Error::None);
    QuicConnection& server = *pair.server;
    ASSERT_EQ(server.flush(), Error::None);
    for (const Datagram& datagram : drain(server)) ASSERT_EQ(pair.to_client(datagram), Error::None);
    ASSERT_EQ(client.flush(), Error::None);
    for (const Datagram& datagram : drain(client)) ASSERT_EQ(pair.to_server(datagram), Error::None);
    ASSERT_EQ(server.flush(), Error::None);
    ASSERT_FALSE(drain(server).empty());  // HANDSHAKE_DONE among them: lost
    // `later` small packets of stream data 100 ms later, all delivered and
    // acknowledged soon after: HANDSHAKE_DONE, much older, is lost by the
    // time threshold. (A datagram nothing can be made of moves the server's
    // clock without firing its timers.)
    pair.now += 100000;
    const uint8_t junk[] = {0x40, 0x00};
    ASSERT_EQ(server.receive_datagram(junk, pair.now), Error::None);
    Result<uint64_t> stream = server.streams().open_stream(true);
    ASSERT_TRUE(stream.ok());
    const uint8_t piece[8] = {};
    for (int i = 0; i < later; ++i) {
      ASSERT_EQ(server.streams().write(stream.value(), piece, false), Error::None);
      ASSERT_EQ(server.flush(), Error::None);
    }
    for (const Datagram& datagram : drain(server)) ASSERT_EQ(pair.to_client(datagram), Error::None);
    auto acknowledge = [&] {
      ASSERT_EQ(client.handle_timeout(pair.now), Error::None);  // its delayed acknowledgement too
      for (const Datagram& datagram : drain(client)) ASSERT_EQ(pair.to_server(datagram), Error::None);
      ASSERT_EQ(server.flush(), Error::None);
    };
    pair.now += 30000;  // past the client's acknowledgement delay
    acknowledge();
    std::vector<Datagram> again = drain(server);
    ASSERT_EQ(again.size(), 1u);  // HANDSHAKE_DONE, sent again
    for (const Datagram& datagram : again) ASSERT_EQ(pair.to_client(datagram), Error::None);
    pair.now += 30000;
    acknowledge();
    EXPECT_TRUE(drain(server).empty());  // not a third time
    EXPECT_EQ(server.bytes_in_flight(), 0u);
  }
}

// Three packets in flight, each on its own stream: the first arrives but
// every acknowledgement of it is lost, the other two are lost. Each probe
// carries two packets' data, the oldest not probed yet: the first timeout
// sends the first and second again, the next one the third, rather than
// the first packet at every timeout.
TEST(ProbeTimeout, ProbesMoveOnToDataNotProbedYet) {
  QuicPair pair;
  ASSERT_EQ(pair.exchange(), Error::None);
  QuicConnection& client = pair.client;
  QuicConnection& server = *pair.server;
  std::vector<uint64_t> streams;
  for (int i = 0; i < 3; ++i) {
    Result<uint64_t> stream = client.streams().open_stream(true);
    ASSERT_TRUE(stream.ok());
    streams.push_back(stream.value());
    const uint8_t data[40] = {static_cast<uint8_t>('a' + i)};
    ASSERT_EQ(client.streams().write(stream.value(), data, true), Error::None);
  }
  ASSERT_EQ(client.flush(), Error::None);
  std::vector<Datagram> sent = drain(client);
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(pair.to_server(sent[0]), Error::None);
  ASSERT_EQ(server.flush(), Error::None);
  drain(server);  // its acknowledgements: lost
  auto arrived = [&](size_t index) { return server.streams().readable(streams[index]).size() == 40; };
  auto probe = [&] {
    ASSERT_TRUE(client.next_timeout().has_value());
    pair.now = *client.next_timeout();
    ASSERT_EQ(client.handle_timeout(pair.now), Error::None);
    for (const Datagram& datagram : drain(client)) ASSERT_EQ(pair.to_server(datagram), Error::None);
    ASSERT_EQ(server.flush(), Error::None);
    drain(server);
  };
  probe();
  EXPECT_TRUE(arrived(1));
  EXPECT_FALSE(arrived(2));
  probe();
  EXPECT_TRUE(arrived(2));
}

TEST_F(LossDetectionOnAStream, PacketThresholdAndRetransmission) {
  // Five packets' worth of stream data; the first datagram is lost.
  std::vector<uint8_t> payload(5 * 1100, 0x5a);
  ASSERT_EQ(client.streams().write(stream, payload, true), Error::None);
  ASSERT_EQ(client.flush(), Error::None);
  std::vector<Datagram> sent = drain(client);
  ASSERT_GE(sent.size(), 5u);
  for (size_t i = 1; i < sent.size(); ++i) ASSERT_EQ(server().receive_datagram(sent[i], pair.now), Error::None);
  // The server acknowledges packets 3 and more above the lost one: the
  // client declares it lost at once, well before any timer, and sends its
  // data again.
  const uint64_t window_before = client.congestion_window();
  ASSERT_EQ(server().flush(), Error::None);
  for (const Datagram& ack : drain(server())) ASSERT_EQ(client.receive_datagram(ack, pair.now + 100), Error::None);
  EXPECT_LT(client.congestion_window(), window_before);
  ASSERT_EQ(client.flush(), Error::None);
  std::vector<Datagram> again = drain(client);
  ASSERT_FALSE(again.empty());
  for (const Datagram& datagram : again) ASSERT_EQ(server().receive_datagram(datagram, pair.now + 200), Error::None);
  EXPECT_EQ(server().streams().readable(stream).size(), payload.size());
}

// Data declared lost waits for the congestion window like new data: one
// packet may leave as the loss starts a recovery period (RFC 9002 §7.3.2),
// the rest once acknowledgements make room.
TEST_F(LossDetectionOnAStream, RetransmissionsStayWithinTheCongestionWindow) {
  std::vector<uint8_t> payload(200000, 0x6c);
  ASSERT_EQ(client.streams().write(stream, payload, true), Error::None);
  auto acknowledge = [&](const std::vector<Datagram>& datagrams) {
    for (const Datagram& datagram : datagrams) ASSERT_EQ(server().receive_datagram(datagram, pair.now), Error::None);
    ASSERT_EQ(server().flush(), Error::None);
    pair.now += 1000;
    for (const Datagram& ack : drain(server())) ASSERT_EQ(client.receive_datagram(ack, pair.now), Error::None);
  };
  // Two clean rounds of slow start: the window grows to about four times
  // its initial size.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(client.flush(), Error::None);
    acknowledge(drain(client));
  }
  ASSERT_EQ(client.flush(), Error::None);
  std::vector<Datagram> flight = drain(client);
  ASSERT_GE(flight.size(), 30u);
  // The first four datagrams are lost and the next four arrive: their
  // acknowledgement declares the four lost and halves the window, with the
  // rest of the flight still in it.
  acknowledge({flight.begin() + 4, flight.begin() + 8});
  const uint64_t in_flight = client.bytes_in_flight();
  ASSERT_TRUE(client.congestion().in_recovery());
  ASSERT_GT(in_flight, client.congestion_window());
  std::vector<Datagram> sent = drain(client);
  ASSERT_EQ(client.flush(), Error::None);
  std::vector<Datagram> flushed = drain(client);
  sent.insert(sent.end(), flushed.begin(), flushed.end());
  EXPECT_EQ(sent.size(), 1u);  // of four lost
  EXPECT_LE(client.bytes_in_flight(), in_flight + kMaxDatagramSize);
  ASSERT_EQ(client.flush(), Error::None);
  EXPECT_TRUE(drain(client).empty());
  // The rest of the flight is acknowledged: the window has room, and the
  // other three lost datagrams' data goes, within it.
  std::vector<Datagram> rest(flight.begin() + 8, flight.end());
  rest.insert(rest.end(), sent.begin(), sent.end());
  acknowledge(rest);
  ASSERT_EQ(client.flush(), Error::None);
  std::vector<Datagram> again = drain(client);
  EXPECT_GE(again.size(), 3u);
  // (Frames are sized to the room; their packets' headers may pass it.)
  EXPECT_LE(client.bytes_in_flight(), client.congestion_window() + kMaxDatagramSize);
  acknowledge(again);
  ASSERT_EQ(pair.exchange(), Error::None);
  EXPECT_EQ(server().streams().readable(stream).size(), payload.size());
}

TEST_F(ProbeTimeoutOnAStream, TailLossIsRepairedByTheProbe) {
  const uint8_t data[] = {'t', 'a', 'i', 'l'};
  ASSERT_EQ(client.streams().write(stream, data, true), Error::None);
  ASSERT_EQ(client.flush(), Error::None);
  ASSERT_EQ(drain(client).size(), 1u);  // lost: no later packet reveals it
  ASSERT_TRUE(client.next_timeout().has_value());
  const Time deadline = *client.next_timeout();
  EXPECT_LT(deadline, pair.now + 2000000);  // a probe, well before the idle timeout
  ASSERT_EQ(client.handle_timeout(deadline), Error::None);
  std::vector<Datagram> probe = drain(client);
  ASSERT_FALSE(probe.empty());
  for (const Datagram& datagram : probe) ASSERT_EQ(server().receive_datagram(datagram, deadline), Error::None);
  ASSERT_EQ(server().streams().readable(stream).size(), sizeof data);
}

}  // namespace
}  // namespace wirl::quic

namespace wirl::quic {
namespace {

using testing::Datagram;
using testing::QuicPair;
using testing::drain;

// Sends `bytes` of stream data from the client and delivers every datagram
// to the server with `ecn` as the codepoint the network left on it; the
// server's acknowledgements come back unmarked.
void transfer_with_codepoint(QuicPair& pair, size_t bytes, uint8_t ecn) {
  Result<uint64_t> stream = pair.client.streams().open_stream(true);
  ASSERT_TRUE(stream.ok());
  std::vector<uint8_t> payload(bytes, 0x33);
  ASSERT_EQ(pair.client.streams().write(stream.value(), payload, false), Error::None);
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(pair.client.flush(), Error::None);
    std::vector<Datagram> out = drain(pair.client);
    if (out.empty()) break;
    for (const Datagram& datagram : out) ASSERT_EQ(pair.server->receive_datagram(datagram, pair.now, {}, ecn), Error::None);
    ASSERT_EQ(pair.server->flush(), Error::None);
    for (const Datagram& datagram : drain(*pair.server)) ASSERT_EQ(pair.client.receive_datagram(datagram, pair.now), Error::None);
    pair.now += 1000;
  }
}

TEST(Ecn, MarksSurviveAndTheClientKeepsMarking) {
  QuicPair pair;
  pair.client_ecn = 2;
  ASSERT_EQ(pair.exchange(), Error::None);
  EXPECT_EQ(pair.client.ecn_codepoint(), 2);  // testing the path
  transfer_with_codepoint(pair, 20000, 2);
  EXPECT_EQ(pair.client.ecn_codepoint(), 2);
  EXPECT_FALSE(pair.client.ecn_failed());
}

TEST(Ecn, BleachedMarksStopMarking) {
  QuicPair pair;  // the network clears every mark, from the handshake on
  ASSERT_EQ(pair.exchange(), Error::None);
  transfer_with_codepoint(pair, 20000, 0);
  EXPECT_TRUE(pair.client.ecn_failed());
  EXPECT_EQ(pair.client.ecn_codepoint(), 0);
}

TEST(Ecn, CongestionMarksShrinkTheWindow) {
  QuicPair pair;
  pair.client_ecn = 2;
  ASSERT_EQ(pair.exchange(), Error::None);
  transfer_with_codepoint(pair, 30000, 2);
  const uint64_t grown = pair.client.congestion_window();
  transfer_with_codepoint(pair, 2400, 3);
  // Halved by the first CE report (then grown a little by what came after).
  EXPECT_LT(pair.client.congestion_window(), grown * 3 / 4);
  EXPECT_FALSE(pair.client.ecn_failed());  // CE counts as a mark that arrived
}

}  // namespace
}  // namespace wirl::quic

namespace wirl::quic {
namespace {

// Runs the handshake until the client holds 1-RTT keys, before it sees
// HANDSHAKE_DONE, then has it queue `payload` on a new stream (its id into
// `stream_id`): the client's next flight, not sent yet, carries its
// Finished and that data.
void first_one_rtt_flight(QuicPair& pair, std::span<const uint8_t> payload, uint64_t& stream_id) {
  std::vector<Datagram> first = drain(pair.client);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(pair.to_server(first[0]), Error::None);
  ASSERT_EQ(pair.server->flush(), Error::None);
  for (const Datagram& datagram : drain(*pair.server)) ASSERT_EQ(pair.to_client(datagram), Error::None);
  Result<uint64_t> stream = pair.client.streams().open_stream(true);
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ(pair.client.streams().write(stream.value(), payload, true), Error::None);
  ASSERT_EQ(pair.client.flush(), Error::None);
  stream_id = stream.value();
}

// Data the client sends in its first 1-RTT flight, before the handshake is
// confirmed, and loses: it must arrive in the end, through the probes of
// either side.
TEST(LossDetection, EarlyOneRttDataLostWithTheRest) {
  QuicPair pair;
  const std::vector<uint8_t> payload(1000, 0x44);
  uint64_t stream = 0;
  ASSERT_NO_FATAL_FAILURE(first_one_rtt_flight(pair, payload, stream));
  // Everything the client sends now is lost, the Finished included.
  ASSERT_FALSE(drain(pair.client).empty());
  auto arrived = [&] { return pair.server->streams().readable(stream).size() == payload.size(); };
  ASSERT_EQ(pair.run_until(arrived, 200), Error::None);
  EXPECT_EQ(pair.server->streams().readable(stream).size(), payload.size());
}

// The server completes its handshake and discards its Handshake keys, but
// its HANDSHAKE_DONE is lost, and so is the client's first 1-RTT data. The
// client, not confirmed, has no application probe timer: its Handshake
// probe must carry that data in a 1-RTT packet, the only kind the server
// still reads.
TEST(ProbeTimeout, HandshakeProbeCarriesApplicationDataInFlight) {
  QuicPair pair;
  const std::vector<uint8_t> payload(300, 0x6b);
  uint64_t stream = 0;
  ASSERT_NO_FATAL_FAILURE(first_one_rtt_flight(pair, payload, stream));
  // The Finished arrives (long headers); the 1-RTT data does not.
  size_t short_headers = 0;
  for (const Datagram& datagram : drain(pair.client)) {
    if (datagram[0] & 0x80) {
      ASSERT_EQ(pair.to_server(datagram), Error::None);
    } else {
      ++short_headers;
    }
  }
  ASSERT_GT(short_headers, 0u);
  ASSERT_EQ(pair.server->flush(), Error::None);
  ASSERT_FALSE(drain(*pair.server).empty());  // HANDSHAKE_DONE and acknowledgements, all lost
  ASSERT_EQ(pair.server->streams().readable(stream).size(), 0u);

  ASSERT_TRUE(pair.client.next_timeout().has_value());
  pair.now = *pair.client.next_timeout();
  ASSERT_EQ(pair.client.handle_timeout(pair.now), Error::None);
  for (const Datagram& datagram : drain(pair.client)) ASSERT_EQ(pair.to_server(datagram), Error::None);
  EXPECT_EQ(pair.server->streams().readable(stream).size(), payload.size());
}

}  // namespace
}  // namespace wirl::quic
