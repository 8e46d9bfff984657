// The HTTP/3 layer's paused request streams: a server whose event queue is
// full stops reading request streams, and reads on as the application
// drains it. A bare QUIC client (a QuicPair's) wired to an H3Connection
// server in memory writes hand-built frames and resets streams, and the server's events are
// taken as the binding takes them. What is checked: a peer reset that
// reaches a paused stream is reported as the events before it allow, and
// afterwards nothing is left behind (paused streams, request records, QUIC
// streams).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"
#include "common/prefixed_int.h"
#include "common/varint.h"
#include "h3/connection.h"
#include "h3/frame.h"
#include "h3/layer.h"
#include "quic/connection.h"
#include "quic/transport_parameters.h"
#include "quic_pair.h"
#include "test_bytes.h"

namespace wirl::h3 {
namespace {

using quic::QuicConnection;
using quic::Role;
using test::Bytes;

// --- Hand-built HTTP/3 bytes.

void append(Bytes& out, const ByteBuffer& buffer) {
  out.insert(out.end(), buffer.view().begin(), buffer.view().end());
}

Bytes frame(uint64_t type, const Bytes& payload) {
  ByteBuffer header;
  EXPECT_EQ(append_varint(header, type), Error::None);
  EXPECT_EQ(append_varint(header, payload.size()), Error::None);
  Bytes out;
  append(out, header);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A string literal with a prefixed length (RFC 9204 §4.1.2), no Huffman.
void append_literal(Bytes& out, uint8_t high_bits, unsigned prefix_bits, std::string_view text) {
  ByteBuffer length;
  EXPECT_TRUE(append_prefixed_int(length, high_bits, prefix_bits, text.size()));
  append(out, length);
  out.insert(out.end(), text.begin(), text.end());
}

constexpr std::string_view kRequest[][2] = {
    {":method", "GET"}, {":scheme", "https"}, {":authority", "example"}, {":path", "/"}};

// HEADERS with a GET request: literal field lines with literal names
// (RFC 9204 §4.5.6). With `dynamic_field`, the section ends with the first
// entry of the dynamic table (Required Insert Count 1, encoded 2 for a
// 4096-byte table; Base 1; relative index 0): it blocks until that entry
// is inserted.
Bytes request_headers(bool dynamic_field) {
  Bytes section = dynamic_field ? Bytes{0x02, 0x00} : Bytes{0x00, 0x00};
  for (const auto& [name, value] : kRequest) {
    append_literal(section, 0x20, 3, name);
    append_literal(section, 0x00, 7, value);
  }
  if (dynamic_field) section.push_back(0x80);
  return frame(kFrameHeaders, section);
}

// The QPACK encoder stream's instructions that insert the one entry the
// blocked section refers to (RFC 9204 §4.3.1, §4.3.3).
Bytes table_insert() {
  Bytes out;
  ByteBuffer capacity;
  EXPECT_TRUE(append_prefixed_int(capacity, 0x20, 5, 4096));
  append(out, capacity);
  append_literal(out, 0x40, 5, "x-dynamic");
  append_literal(out, 0x00, 7, "value");
  return out;
}

// `count` DATA frames of one byte each.
Bytes one_byte_data_frames(size_t count) {
  const Bytes one = frame(kFrameData, Bytes{'x'});
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// --- The server under test and its peer.

// What an event said, kept after the queue has moved on.
struct Seen {
  H3EventKind kind;
  uint64_t stream_id;
  bool end_stream;     // Request
  size_t data_size;    // Data
  uint64_t error_code;  // RstStream
};

// The client of a QuicPair, and an H3Connection server in place of the
// pair's own.
class PausedStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_.credentials.copy_from(pair_.server_credentials()));
    const uint8_t alpn[] = {'h', '3'};
    ASSERT_TRUE(setup_.alpn.append(alpn, sizeof alpn));
    setup_.local_parameters = pair_.server_parameters();
    ASSERT_EQ(quic::encode_transport_parameters(setup_.local_parameters, setup_.transport_parameters), Error::None);
    setup_.random.fill(4);
    setup_.ephemeral_seed.fill(5);
    server_.set_server_setup(&setup_);
    for (int round = 0; round < 8; ++round) exchange();
    ASSERT_NE(server_.layer(), nullptr);
    ASSERT_TRUE(client_.handshake_confirmed());
    // The client's control stream, then its QPACK encoder stream.
    write(open(false), Bytes{0x00, 0x04, 0x00}, false);
    encoder_stream_ = open(false);
    write(encoder_stream_, Bytes{0x02}, false);
    exchange();
  }

  H3Layer& layer() { return *server_.layer(); }

  uint64_t open(bool bidirectional) {
    Result<uint64_t> id = client_.streams().open_stream(bidirectional);
    EXPECT_TRUE(id.ok());
    return id.ok() ? id.value() : 0;
  }

  void write(uint64_t id, const Bytes& bytes, bool fin) {
    EXPECT_EQ(client_.streams().write(id, bytes, fin), Error::None);
    EXPECT_EQ(client_.flush(), Error::None);
  }

  // The client's datagrams to the server, in order. One refused because
  // the event queue is full waits, with those after it, for the next call.
  void to_server() {
    quic::DatagramQueue& queue = client_.datagrams();
    for (size_t i = 0; i < queue.size(); ++i) waiting_.emplace_back(queue.datagram(i).begin(), queue.datagram(i).end());
    client_.datagrams_drained();
    while (!waiting_.empty()) {
      ReceiveResult result = server_.receive_datagram(waiting_.front(), now_, {});
      if (result.outcome == ReceiveOutcome::EventQueueFull) return;
      ASSERT_EQ(result.outcome, ReceiveOutcome::Processed);
      waiting_.pop_front();
      if (lose_server_datagrams_) server_.quic()->datagrams_drained();
    }
  }

  void to_client() {
    quic::DatagramQueue& queue = server_.quic()->datagrams();
    for (size_t i = 0; i < queue.size(); ++i) EXPECT_EQ(client_.receive_datagram(queue.datagram(i), now_), Error::None);
    server_.quic()->datagrams_drained();
  }

  void exchange() {
    lose_server_datagrams_ = false;
    EXPECT_EQ(client_.flush(), Error::None);
    to_server();
    if (server_.quic() == nullptr) return;
    EXPECT_EQ(server_.flush(), Error::None);
    to_client();
    EXPECT_EQ(client_.flush(), Error::None);
    now_ += 1000;
  }

  // Takes up to `count` events as the binding's next_event does: once the
  // queue is empty, the paused streams read on and what that frees goes to
  // the peer.
  void take(size_t count = SIZE_MAX) {
    for (size_t i = 0; i < count; ++i) {
      H3Event event;
      Result<bool> taken = layer().next_event(event);
      ASSERT_TRUE(taken.ok());
      if (!taken.value() && layer().has_paused_streams()) {
        ASSERT_EQ(layer().resume_paused(), Error::None);
        ASSERT_EQ(server_.flush(), Error::None);
        taken = layer().next_event(event);
        ASSERT_TRUE(taken.ok());
      }
      if (!taken.value()) return;
      seen_.push_back({event.kind, event.stream_id, event.end_stream, event.data.size, event.error_code});
    }
  }

  // Delivers what the client sent, taking `batch` events between tries,
  // until nothing waits. False when it took too many rounds.
  bool deliver_all(size_t batch) {
    to_server();
    for (int round = 0; round < 200 && !waiting_.empty(); ++round) {
      take(batch);
      to_server();
    }
    return waiting_.empty();
  }

  std::vector<Seen> events_of(uint64_t stream_id) const {
    std::vector<Seen> out;
    for (const Seen& seen : seen_)
      if (seen.stream_id == stream_id && seen.kind != H3EventKind::Settings) out.push_back(seen);
    return out;
  }

  static size_t data_bytes(const std::vector<Seen>& events) {
    size_t total = 0;
    for (const Seen& seen : events)
      if (seen.kind == H3EventKind::Data) total += seen.data_size;
    return total;
  }

  quic::testing::QuicPair pair_;
  QuicConnection& client_ = pair_.client;
  quic::Time& now_ = pair_.now;
  ServerSetup setup_;
  H3Connection server_{Role::Server};
  std::deque<Bytes> waiting_;
  std::vector<Seen> seen_;
  uint64_t encoder_stream_ = 0;
  // Everything the server sends is lost on the way (its acknowledgements
  // too), until exchange() runs again.
  bool lose_server_datagrams_ = false;
};

constexpr uint64_t kCancelled = kH3RequestCancelled;
constexpr size_t kFrames = 3000;  // DATA frames: about three queues' worth

// A request stream paused in the middle of its body is reset by the peer
// (RESET_STREAM alone, or with STOP_SENDING as a client that cancels does):
// its unread DATA is dropped, the application hears of the reset once, after
// the Data it already has, and once that Data is consumed and its own side
// ended, the layer and QUIC hold nothing of the stream.
TEST_F(PausedStreams, PeerResetOfAStreamPausedInItsBody) {
  for (bool stop_sending : {false, true}) {
    SCOPED_TRACE(stop_sending ? "RESET_STREAM and STOP_SENDING" : "RESET_STREAM alone");
    const uint64_t id = open(true);
    write(id, test::concat({request_headers(false), one_byte_data_frames(kFrames)}), false);
    to_server();
    ASSERT_TRUE(layer().has_paused_streams());
    ASSERT_GE(layer().pending_events(), kMaxQueuedEvents);

    take(100);
    ASSERT_EQ(client_.streams().reset(id, kCancelled), Error::None);
    if (stop_sending) {
      ASSERT_EQ(client_.streams().stop_sending(id, kCancelled), Error::None);
    }
    ASSERT_EQ(client_.flush(), Error::None);
    ASSERT_TRUE(deliver_all(100));
    take();
    EXPECT_FALSE(layer().has_paused_streams());
    EXPECT_EQ(layer().pending_events(), 0u);

    const std::vector<Seen> events = events_of(id);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, H3EventKind::Request);
    EXPECT_EQ(events.back().kind, H3EventKind::RstStream);
    EXPECT_EQ(events.back().error_code, kCancelled);
    for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].kind, H3EventKind::Data);
    // The reset came while the stream was paused: not all of its body was read.
    const size_t delivered = data_bytes(events);
    EXPECT_LT(delivered, kFrames);

    EXPECT_EQ(layer().consume_data(id, delivered), Error::None);
    EXPECT_EQ(layer().reset(id, kCancelled), Error::None);
    EXPECT_EQ(layer().consume_data(id, 1), Error::LocalProtocol);  // the record is gone
    ASSERT_EQ(server_.flush(), Error::None);
    for (int round = 0; round < 4; ++round) exchange();
    EXPECT_EQ(layer().request_stream_count(), 0u);
    EXPECT_EQ(server_.quic()->streams().find(id), nullptr);
    seen_.clear();
  }
}

// A request whose head ends its stream, blocked on a QPACK insert, is
// released beyond the queue's bound behind a stream that fills it, and is
// paused before its end is recorded. The peer then resets the stream it
// ended (it can until its data is acknowledged: here the server's
// acknowledgements are lost). That reset must not follow the Request event
// that already said the stream ended, nor keep the server from answering.
TEST_F(PausedStreams, PeerResetAfterAHeadThatEndedTheStream) {
  lose_server_datagrams_ = true;
  const uint64_t blocked = open(true);
  write(blocked, request_headers(true), true);
  to_server();
  EXPECT_EQ(layer().pending_events(), 1u);  // the client's SETTINGS only
  take();

  const uint64_t filler = open(true);
  write(filler, test::concat({request_headers(false), one_byte_data_frames(kFrames)}), true);
  to_server();
  ASSERT_TRUE(layer().has_paused_streams());

  take(100);
  write(encoder_stream_, table_insert(), false);
  ASSERT_TRUE(deliver_all(100));
  ASSERT_EQ(client_.streams().reset(blocked, kCancelled), Error::None);
  ASSERT_EQ(client_.flush(), Error::None);
  ASSERT_TRUE(deliver_all(100));
  // The reset was read while the filler still held the queue.
  const quic::QuicStream* reset_stream = server_.quic()->streams().find(blocked);
  ASSERT_NE(reset_stream, nullptr);
  ASSERT_TRUE(reset_stream->receive.reset_received);
  ASSERT_TRUE(layer().has_paused_streams());
  take();

  const std::vector<Seen> events = events_of(blocked);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, H3EventKind::Request);
  EXPECT_TRUE(events[0].end_stream);
  const std::vector<Seen> filler_events = events_of(filler);
  EXPECT_EQ(data_bytes(filler_events), kFrames);
  EXPECT_EQ(filler_events.back().kind, H3EventKind::EndOfMessage);

  // Both requests answered, the filler's body consumed: nothing is left.
  EXPECT_EQ(layer().send_response(blocked, 204, nullptr, 0, true), Error::None);
  EXPECT_EQ(layer().send_response(filler, 204, nullptr, 0, true), Error::None);
  EXPECT_EQ(layer().consume_data(filler, kFrames), Error::None);
  ASSERT_EQ(server_.flush(), Error::None);
  for (int round = 0; round < 4; ++round) exchange();
  EXPECT_FALSE(layer().has_paused_streams());
  EXPECT_EQ(layer().request_stream_count(), 0u);
}

// A client that asks the server to stop sending on a request stream before
// the server has read the request (STOP_SENDING ahead of the HEADERS) has
// given up on it: the application hears of neither the request
// nor a reset (a reset before its Request would name a request it never
// saw), and the stream ends both ways with the client's code, leaving
// nothing behind.
TEST_F(PausedStreams, StopSendingBeforeTheRequestIsRead) {
  const uint64_t id = open(true);
  ASSERT_EQ(client_.streams().stop_sending(id, kCancelled), Error::None);
  ASSERT_EQ(client_.flush(), Error::None);
  to_server();  // STOP_SENDING alone: the stream's first frame
  write(id, request_headers(false), true);
  exchange();
  take();
  EXPECT_TRUE(events_of(id).empty());
  for (int round = 0; round < 4; ++round) exchange();
  EXPECT_EQ(layer().request_stream_count(), 0u);
  EXPECT_EQ(server_.quic()->streams().find(id), nullptr);
  const quic::QuicStream* client_side = client_.streams().find(id);
  ASSERT_NE(client_side, nullptr);
  EXPECT_TRUE(client_side->receive.reset_received);
  EXPECT_EQ(client_side->receive.reset_error_code, kCancelled);
}

// A client that asks the server to stop sending while the body of its
// request is still on the way has given up on the response: the
// application hears of it as one RstStream with the client's code, after
// the Data it already has, and of nothing after it. The rest of the body is
// not read: the stream ends both ways with the client's code, whether the
// response head went out or not, and leaves nothing behind once the Data
// handed out is consumed.
TEST_F(PausedStreams, StopSendingInTheMiddleOfTheBody) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "after the response head" : "before any answer");
    const uint64_t id = open(true);
    write(id, test::concat({request_headers(false), one_byte_data_frames(3)}), false);
    exchange();
    take();
    ASSERT_EQ(events_of(id).size(), 4u);  // Request and three Data
    if (answered) {
      ASSERT_EQ(layer().send_response(id, 200, nullptr, 0, false), Error::None);
    }
    // STOP_SENDING first, then the rest of the body with FIN, sent before
    // the server's answer to the STOP_SENDING reaches the client.
    ASSERT_EQ(client_.streams().stop_sending(id, kCancelled), Error::None);
    ASSERT_EQ(client_.flush(), Error::None);
    to_server();
    // The server asks the client in turn to stop sending its body.
    const quic::QuicStream* server_side = server_.quic()->streams().find(id);
    ASSERT_NE(server_side, nullptr);
    EXPECT_TRUE(server_side->stop_sending_requested);
    EXPECT_EQ(server_side->stop_sending_error_code, kCancelled);
    write(id, one_byte_data_frames(5), true);
    for (int round = 0; round < 2; ++round) exchange();
    take();

    const std::vector<Seen> events = events_of(id);
    std::vector<H3EventKind> kinds;
    for (const Seen& seen : events) kinds.push_back(seen.kind);
    const std::vector<H3EventKind> expected = {H3EventKind::Request, H3EventKind::Data, H3EventKind::Data,
                                               H3EventKind::Data, H3EventKind::RstStream};
    ASSERT_EQ(kinds, expected);
    EXPECT_EQ(events.back().error_code, kCancelled);

    EXPECT_EQ(layer().consume_data(id, 3), Error::None);
    for (int round = 0; round < 4; ++round) exchange();
    EXPECT_EQ(layer().request_stream_count(), 0u);
    EXPECT_EQ(server_.quic()->streams().find(id), nullptr);
    const quic::QuicStream* client_side = client_.streams().find(id);
    ASSERT_NE(client_side, nullptr);
    EXPECT_TRUE(client_side->receive.reset_received);
    EXPECT_EQ(client_side->receive.reset_error_code, kCancelled);
    seen_.clear();
  }
}

// Requests given up that way count against the flood budget like any
// cancellation: a client that opens stream after stream and stops each one
// before its request is read ends the connection with H3_EXCESSIVE_LOAD.
TEST_F(PausedStreams, StopSendingBeforeTheRequestCountsAsAFlood) {
  // The datagram that trips the budget fails the connection: delivered
  // here without to_server()'s expectation that each one is processed.
  auto deliver = [&] {
    EXPECT_EQ(client_.flush(), Error::None);
    quic::DatagramQueue& queue = client_.datagrams();
    for (size_t k = 0; k < queue.size(); ++k) (void)server_.receive_datagram(queue.datagram(k), now_, {});
    client_.datagrams_drained();
  };
  for (size_t i = 0; i <= kMaxUnproductiveRequests && !layer().failure().failed(); ++i) {
    const uint64_t id = open(true);
    ASSERT_EQ(client_.streams().stop_sending(id, kCancelled), Error::None);
    deliver();  // STOP_SENDING alone: the stream's first frame
    ASSERT_EQ(client_.streams().write(id, request_headers(false), true), Error::None);
    deliver();
    if (layer().failure().failed()) break;
    ASSERT_EQ(server_.flush(), Error::None);
    to_client();
    take();
    EXPECT_TRUE(events_of(id).empty()) << i;
    now_ += 1000;
  }
  EXPECT_EQ(layer().failure().code, kH3ExcessiveLoad);
}

}  // namespace
}  // namespace wirl::h3
