// Floods against one HTTP/3 server connection (h3::H3Connection with its
// layer) from a bare QUIC client that writes whatever bytes it likes on its
// streams: requests opened and reset in a loop, QPACK encoder-stream churn,
// decoder-stream instructions in bulk, unknown and reserved frame and stream
// types in bulk, and an application that never empties its event queue.
// Each must end absorbed within a visible bound of the engine's, read from
// its own accounting, or in the connection close RFC 9114 / RFC 9204 name.
//
// Critical streams stopped by STOP_SENDING or reset by RESET_STREAM are
// here too, since a server left running without its control stream could
// never send GOAWAY. Single faults are tested elsewhere and not repeated:
// repeated SETTINGS, a control or QPACK stream ended with FIN, blocked
// streams past the limit, HEADERS past the field section limit, the event
// queue bound and one insert releasing a flood of events
// (tests/python/test_h3_layer.py), the decoded field section size and
// malformed encoder streams (h3_qpack_decoder_test.cc), malformed decoder
// streams (h3_qpack_encoder_test.cc, tests/python/test_qpack_live.py).
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/byte_buffer.h"
#include "common/prefixed_int.h"
#include "common/varint.h"
#include "h3/connection.h"
#include "h3/frame.h"
#include "quic/frame_writer.h"
#include "quic/transport_parameters.h"
#include "tls/credentials.h"

namespace wirl::h3 {
namespace {

using quic::QuicConnection;
using quic::Role;
using quic::Time;
using quic::TransportParameters;

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAlpn[] = {'h', '3'};
constexpr uint64_t kServerDecoderStream = 7;  // the server's second unidirectional stream
constexpr uint64_t kServerUniStreams[] = {3, 7, 11};
constexpr uint64_t kGrantedStreams = 8;  // the server's role defaults, each direction

// --- Wire pieces

Bytes frame(uint64_t type, std::span<const uint8_t> payload) {
  ByteBuffer out;
  EXPECT_TRUE(write_frame_header(out, type, payload.size()));
  EXPECT_TRUE(out.append(payload));
  return {out.view().begin(), out.view().end()};
}

void append(Bytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes prefixed(uint8_t high_bits, unsigned prefix_bits, uint64_t value) {
  ByteBuffer out;
  EXPECT_TRUE(append_prefixed_int(out, high_bits, prefix_bits, value));
  return {out.view().begin(), out.view().end()};
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A GET head: static-table lines, a literal :authority, and with a Required
// Insert Count above 0 a reference to the newest dynamic entry (Base equal
// to the count, relative index 0; RFC 9204 §4.5). The table holds 128
// entries at most (4096 / 32), so the count is encoded modulo 256.
Bytes request_head(uint64_t required_insert_count = 0) {
  Bytes section = required_insert_count == 0 ? Bytes{0x00, 0x00}
                                             : prefixed(0, 8, required_insert_count % 256 + 1);
  if (required_insert_count != 0) section.push_back(0x00);
  // :method GET (17), :scheme https (23), :path / (1), :authority example.
  append(section, Bytes{0xd1, 0xd7, 0xc1, 0x50, 0x07});
  append(section, text("example"));
  if (required_insert_count != 0) section.push_back(0x80);
  return frame(kFrameHeaders, section);
}

// Encoder-stream Insert With Literal Name (RFC 9204 §4.3.3).
Bytes insert(std::string_view name, std::string_view value) {
  Bytes out = prefixed(0x40, 5, name.size());
  append(out, text(name));
  append(out, prefixed(0, 7, value.size()));
  append(out, text(value));
  return out;
}

// A reserved frame or stream type (RFC 9114 §7.2.8, §6.2.3): 0x1f * N + 0x21.
uint64_t reserved_type(uint64_t n) { return 0x1f * n + 0x21; }

// --- The two ends

class H3Flood {
 public:
  explicit H3Flood(TransportParameters client_local = quic::role_default_transport_parameters(Role::Client)) {
    std::array<uint8_t, 32> seed{};
    seed.fill(0x42);
    EXPECT_EQ(tls::default_credentials_from_seed(seed, setup_.credentials), Error::None);
    setup_.local_parameters = quic::role_default_transport_parameters(Role::Server);
    EXPECT_EQ(quic::encode_transport_parameters(client_local, client_parameters_), Error::None);
    EXPECT_EQ(quic::encode_transport_parameters(setup_.local_parameters, setup_.transport_parameters), Error::None);
    setup_.random.fill(4);
    setup_.ephemeral_seed.fill(5);
    EXPECT_TRUE(setup_.alpn.append(kAlpn, sizeof kAlpn));
    server.set_server_setup(&setup_);

    quic::ClientConnectionConfig config;
    config.handshake.random.fill(1);
    config.handshake.ephemeral_seed.fill(2);
    config.handshake.alpn = kAlpn;
    config.handshake.server_certificate = setup_.credentials.chain.entry(0);
    config.handshake.transport_parameters = client_parameters_.view();
    config.local_parameters = client_local;
    std::array<uint8_t, 8> id{};
    id.fill(3);
    EXPECT_TRUE(quic::ConnectionId::from_bytes(id, config.connection_id));
    EXPECT_EQ(client.start_client(config, now), Error::None);
    EXPECT_EQ(exchange(), Error::None);
    EXPECT_TRUE(server.layer() != nullptr && client.handshake_confirmed() && server.quic()->handshake_confirmed());
  }

  H3Layer& layer() { return *server.layer(); }
  QuicConnection& server_quic() { return *server.quic(); }

  // Moves datagrams both ways until neither side has any (the client's
  // first), running the server application (`on_event` for each event
  // taken) and the client's reading after each batch. The server's first
  // receive failure.
  Error exchange(size_t rounds = 200) {
    Error first = Error::None;
    for (size_t round = 0; round < rounds; ++round) {
      (void)client.flush();
      std::vector<Bytes> to_server = drain(client);
      for (const Bytes& datagram : to_server) {
        ReceiveResult result = server.receive_datagram(datagram, now, {});
        if (result.outcome == ReceiveOutcome::EventQueueFull) {
          take_events();
          result = server.receive_datagram(datagram, now, {});
        }
        if (first == Error::None && result.outcome == ReceiveOutcome::Failed) first = result.error;
        take_events();
      }
      (void)server.flush();
      std::vector<Bytes> to_client = drain(server_quic());
      for (const Bytes& datagram : to_client) {
        (void)client.receive_datagram(datagram, now, {});
        read_at_client();
      }
      if (to_server.empty() && to_client.empty()) break;
      now += 1000;
    }
    return first;
  }

  // The server application: takes events until none is left, or until
  // `leave` are left.
  void take_events() {
    H3Layer* h3 = server.layer();
    if (h3 == nullptr) return;
    H3Event event;
    while (h3->pending_events() > leave_pending) {
      Result<bool> taken = h3->next_event(event);
      if (!taken.ok() || !taken.value()) break;
      ++events_taken;
      if (on_event) on_event(event);
    }
  }

  // The client reads (and so credits) what the server sends on its
  // unidirectional streams unless told to withhold, and drops responses.
  void read_at_client() {
    for (uint64_t id : client.streams().touched()) {
      const bool server_uni = quic::is_unidirectional_stream(id);
      if (server_uni && withhold_server_streams) continue;
      std::span<const uint8_t> bytes = client.streams().readable(id);
      if (!bytes.empty()) client.streams().consume(id, bytes.size());
      QuicStream* stream = client.streams().find(id);
      if (stream != nullptr && stream->receive.reset_received) client.streams().reset_reported(id);
    }
  }

  // Bytes of the server's QPACK decoder stream written and not yet
  // acknowledged by the client.
  size_t decoder_stream_backlog() {
    quic::QuicStream* stream = server_quic().streams().find(kServerDecoderStream);
    return stream == nullptr ? 0 : stream->send.data.size() - stream->send.start;
  }

  static std::vector<Bytes> drain(QuicConnection& connection) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < connection.datagrams().size(); ++i)
      out.emplace_back(connection.datagrams().datagram(i).begin(), connection.datagrams().datagram(i).end());
    connection.datagrams_drained();
    return out;
  }

  using QuicStream = quic::QuicStream;

  ServerSetup setup_;
  ByteBuffer client_parameters_;
  H3Connection server{Role::Server};
  QuicConnection client;
  Time now = 1'000'000;
  std::function<void(const H3Event&)> on_event;
  size_t leave_pending = 0;
  size_t events_taken = 0;
  bool withhold_server_streams = false;
};

// A client unidirectional stream with `bytes`, optionally ended.
uint64_t send_uni(H3Flood& flood, std::span<const uint8_t> bytes, bool fin) {
  Result<uint64_t> id = flood.client.streams().open_stream(false);
  EXPECT_TRUE(id.ok());
  EXPECT_EQ(flood.client.streams().write(id.value(), bytes, fin), Error::None);
  return id.value();
}

// --- Requests opened and reset

TEST(H3Floods, RapidResetOfRequests) {
  // Requests opened with their head and cancelled at once (RESET_STREAM and
  // STOP_SENDING, RFC 9114 §4.1.1), as many at a time as the server's
  // credit allows, round after round; the server keeps no more records
  // than the granted streams whatever happens.
  //
  // Cancelled before the application answered, each request cost it work
  // for nothing: kMaxUnproductiveRequests of them are absorbed, the next
  // closes the connection with H3_EXCESSIVE_LOAD. Cancelled after the
  // answer (a client giving up on downloads), they are absorbed for as long
  // as they come. Each such cancellation also makes the server write a
  // Stream Cancellation on its QPACK decoder stream (RFC 9204 §4.4.2):
  // while the client reads that stream the backlog stays small; a client
  // that withholds its credit makes it grow, and past
  // kMaxDecoderStreamBacklog the connection closes with H3_EXCESSIVE_LOAD.
  struct Case {
    const char* name;
    bool answer;
    bool withhold;
    const char* close_reason;  // null: absorbed
  };
  const Case cases[] = {
      {"cancelled before the answer", false, false, "HTTP/3 request flood"},
      {"cancelled after the answer", true, false, nullptr},
      {"cancelled after the answer, decoder stream withheld", true, true, "QPACK decoder stream backlog"},
  };
  constexpr size_t kRounds = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportParameters client_local = quic::role_default_transport_parameters(Role::Client);
    if (c.withhold) client_local.initial_max_stream_data_uni = 64;
    H3Flood flood(client_local);
    flood.withhold_server_streams = c.withhold;
    size_t requests = 0, resets = 0;
    flood.on_event = [&](const H3Event& event) {
      if (event.kind == H3EventKind::Request) {
        ++requests;
        if (c.answer) {
          EXPECT_EQ(flood.layer().send_response(event.stream_id, 200, nullptr, 0, false), Error::None);
        }
      }
      if (event.kind == H3EventKind::RstStream) ++resets;
    };
    const Bytes head = request_head();
    Error error = Error::None;
    size_t most_backlog = 0;
    for (size_t round = 0; round < kRounds && error == Error::None; ++round) {
      std::vector<uint64_t> opened;
      for (;;) {
        Result<uint64_t> id = flood.client.streams().open_stream(true);
        if (!id.ok()) break;
        ASSERT_EQ(flood.client.streams().write(id.value(), head, false), Error::None);
        opened.push_back(id.value());
      }
      ASSERT_FALSE(opened.empty()) << round;
      // The heads leave (and are answered) before the cancellations.
      ASSERT_EQ(flood.exchange(), Error::None) << round;
      for (uint64_t id : opened) {
        ASSERT_EQ(flood.client.streams().reset(id, kH3RequestCancelled), Error::None);
        ASSERT_EQ(flood.client.streams().stop_sending(id, kH3RequestCancelled), Error::None);
      }
      error = flood.exchange();
      ASSERT_LE(flood.layer().request_stream_count(), kGrantedStreams) << round;
      ASSERT_LE(flood.server_quic().streams().stream_count(), kGrantedStreams + 3) << round;
      most_backlog = std::max(most_backlog, flood.decoder_stream_backlog());
      // Past the bound by what one datagram added, the connection closes.
      if (error == Error::None) {
        ASSERT_LE(flood.decoder_stream_backlog(), kMaxDecoderStreamBacklog) << round;
      }
    }
    if (c.close_reason == nullptr) {
      EXPECT_EQ(error, Error::None);
      EXPECT_GE(requests, kRounds * kGrantedStreams / 2);
      EXPECT_EQ(resets, requests);
      EXPECT_LE(most_backlog, 1024u);
      continue;
    }
    EXPECT_EQ(error, Error::H3Error);
    EXPECT_EQ(flood.layer().failure().code, kH3ExcessiveLoad);
    EXPECT_EQ(flood.layer().failure().reason, c.close_reason);
    if (!c.answer) {
      EXPECT_EQ(resets, kMaxUnproductiveRequests);
    }
    ASSERT_TRUE(flood.client.peer_close().has_value());
    EXPECT_EQ(flood.client.peer_close()->error_code, kH3ExcessiveLoad);
    EXPECT_TRUE(flood.client.peer_close()->is_application);
  }
}

// --- The event queue

TEST(H3Floods, EventStorageFollowsWhatIsPending) {
  // A request whose body comes as thousands of small DATA frames, taken by
  // an application that never empties the queue (it always leaves one
  // event): what the queue stores stays proportional to what is pending,
  // not to everything ever queued.
  constexpr size_t kFrames = 20000;
  H3Flood flood;
  flood.leave_pending = 1;
  size_t data_bytes = 0;
  flood.on_event = [&](const H3Event& event) {
    if (event.kind == H3EventKind::Data) data_bytes += event.data.size;
  };
  Result<uint64_t> id = flood.client.streams().open_stream(true);
  ASSERT_TRUE(id.ok());
  Bytes body;
  const uint8_t chunk[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  append(body, request_head());
  for (size_t i = 0; i < kFrames; ++i) append(body, frame(kFrameData, chunk));
  size_t most_stored = 0;
  for (size_t offset = 0; offset < body.size(); offset += 4096) {
    const size_t length = std::min<size_t>(4096, body.size() - offset);
    ASSERT_EQ(flood.client.streams().write(id.value(), std::span(body).subspan(offset, length), false), Error::None);
    ASSERT_EQ(flood.exchange(), Error::None);
    most_stored = std::max(most_stored, flood.layer().stored_event_bytes());
  }
  EXPECT_GT(data_bytes, kFrames * 10 - 4096);
  EXPECT_LE(flood.layer().pending_events(), 1u);
  // Every DATA event keeps its ten bytes and its record; a few hundred
  // pending at most (one datagram's frames) may be held, never all.
  EXPECT_LE(most_stored, 64u * 1024);
}

// --- QPACK

TEST(H3Floods, EncoderStreamChurnKeepsTheTableWithinItsCapacity) {
  // Inserts of 200-byte entries, thousands of them, each evicting older
  // ones from a 4096-byte table, with a request after every few that
  // references the newest entry: every request decodes, the table never
  // exceeds its capacity, and the decoder's acknowledgements (read by the
  // client) keep the server's decoder stream from piling up.
  constexpr size_t kInserts = 5000;
  H3Flood flood;
  size_t requests = 0;
  std::string expected;
  flood.on_event = [&](const H3Event& event) {
    if (event.kind != H3EventKind::Request) return;
    ++requests;
    EXPECT_EQ(flood.layer().send_response(event.stream_id, 204, nullptr, 0, true), Error::None);
    bool found = false;
    for (const Field& field : event.fields)
      if (field.name.view() == "x-churn") found = field.value.view() == expected;
    EXPECT_TRUE(found) << expected;
  };
  Bytes capacity = prefixed(0x20, 5, 4096);  // Set Dynamic Table Capacity
  const uint64_t encoder = send_uni(flood, Bytes{0x02}, false);
  ASSERT_EQ(flood.client.streams().write(encoder, capacity, false), Error::None);
  std::string value(190, 'v');
  for (size_t i = 1; i <= kInserts; ++i) {
    std::string number = std::to_string(i);
    std::copy(number.begin(), number.end(), value.begin());
    ASSERT_EQ(flood.client.streams().write(encoder, insert("x-churn", value), false), Error::None);
    if (i % 25 != 0) continue;
    expected = value;
    Result<uint64_t> id = flood.client.streams().open_stream(true);
    if (!id.ok()) {
      ASSERT_EQ(flood.exchange(), Error::None);
      id = flood.client.streams().open_stream(true);
    }
    ASSERT_TRUE(id.ok()) << i;
    ASSERT_EQ(flood.client.streams().write(id.value(), request_head(i), true), Error::None);
    ASSERT_EQ(flood.exchange(), Error::None) << i;
    const QpackDynamicTable& table = flood.layer().qpack_decoder().table();
    ASSERT_LE(table.size(), kQpackMaxTableCapacity);
    ASSERT_EQ(table.insert_count(), i);
    ASSERT_LE(flood.decoder_stream_backlog(), 64u);
  }
  EXPECT_EQ(requests, kInserts / 25);
}

TEST(H3Floods, DecoderStreamInstructionsInBulk) {
  // The server's encoder reads the client's decoder stream. Stream
  // Cancellations for streams it never sent a section on, by the
  // thousand, change nothing (RFC 9204 §4.4.2); an Insert Count Increment
  // past the inserts it sent closes with QPACK_DECODER_STREAM_ERROR
  // (RFC 9204 §4.4.3).
  H3Flood flood;
  Bytes cancellations = {0x03};
  for (uint64_t id = 0; id < 20000; id += 4) append(cancellations, prefixed(0x40, 6, id));
  const uint64_t decoder = send_uni(flood, cancellations, false);
  ASSERT_EQ(flood.exchange(), Error::None);
  EXPECT_FALSE(flood.server_quic().is_closed());
  EXPECT_TRUE(flood.server_quic().streams().readable(decoder).empty());
  ASSERT_EQ(flood.client.streams().write(decoder, Bytes{0x01}, false), Error::None);
  EXPECT_EQ(flood.exchange(), Error::H3Error);
  EXPECT_EQ(flood.layer().failure().code, 0x202u);
  ASSERT_TRUE(flood.client.peer_close().has_value());
  EXPECT_EQ(flood.client.peer_close()->error_code, 0x202u);
}

// --- Critical streams stopped or reset

TEST(H3Floods, CriticalStreamStoppedOrResetClosesTheConnection) {
  // RFC 9114 §6.2.1, RFC 9204 §4.2: the control and QPACK streams of both
  // sides live as long as the connection. A client that sends STOP_SENDING
  // on one of the server's, or resets one of its own (cut in the middle of
  // a frame or instruction, which is not what the close is about), ends
  // the connection with H3_CLOSED_CRITICAL_STREAM. Were a stopped control
  // stream merely reset, the server would stay up with no way left to send
  // GOAWAY.
  struct Case {
    const char* name;
    std::optional<uint64_t> stopped;  // a server stream, else the client's stream of `type` is reset
    uint8_t type;
    Bytes cut;  // what the client's stream holds when reset
  };
  const Bytes cut_frame = {static_cast<uint8_t>(reserved_type(0)), 0x03, 0x01};
  // Set Dynamic Table Capacity and Insert Count Increment, each a prefixed
  // integer still waiting for its continuation bytes.
  const Bytes cut_capacity = {0x3f};
  const Bytes cut_increment = {0x3f};
  const Case cases[] = {
      {"STOP_SENDING on the server's control stream", kServerUniStreams[0], 0, {}},
      {"STOP_SENDING on the server's QPACK decoder stream", kServerUniStreams[1], 0, {}},
      {"STOP_SENDING on the server's QPACK encoder stream", kServerUniStreams[2], 0, {}},
      {"RESET_STREAM on the client's control stream", std::nullopt, static_cast<uint8_t>(kStreamControl), cut_frame},
      {"RESET_STREAM on the client's QPACK encoder stream", std::nullopt, static_cast<uint8_t>(kStreamQpackEncoder),
       cut_capacity},
      {"RESET_STREAM on the client's QPACK decoder stream", std::nullopt, static_cast<uint8_t>(kStreamQpackDecoder),
       cut_increment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H3Flood flood;
    ASSERT_EQ(flood.layer().ensure_settings_sent(), Error::None);  // the server's streams open
    ByteBuffer control;
    ASSERT_TRUE(control.append_byte(static_cast<uint8_t>(kStreamControl)));
    ASSERT_TRUE(write_settings_frame(control, {}));
    const uint64_t ids[] = {send_uni(flood, control.view(), false),
                            send_uni(flood, Bytes{static_cast<uint8_t>(kStreamQpackEncoder)}, false),
                            send_uni(flood, Bytes{static_cast<uint8_t>(kStreamQpackDecoder)}, false)};
    ASSERT_EQ(flood.exchange(), Error::None);
    ASSERT_FALSE(flood.server_quic().is_closed());
    if (c.stopped) {
      ASSERT_NE(flood.server_quic().streams().find(*c.stopped), nullptr);
      ByteBuffer frames;
      ASSERT_EQ(quic::append_stop_sending_frame(frames, *c.stopped, 0x10c), Error::None);
      ASSERT_EQ(flood.client.send_frames(frames.view()), Error::None);
    } else {
      const uint64_t id = ids[c.type == kStreamControl ? 0 : c.type == kStreamQpackEncoder ? 1 : 2];
      ASSERT_EQ(flood.client.streams().write(id, c.cut, false), Error::None);
      ASSERT_EQ(flood.exchange(), Error::None);
      ASSERT_FALSE(flood.server_quic().is_closed());
      ASSERT_EQ(flood.client.streams().reset(id, 0x10c), Error::None);
    }
    EXPECT_EQ(flood.exchange(), Error::H3Error);
    EXPECT_EQ(flood.layer().failure().code, kH3ClosedCriticalStream);
    EXPECT_TRUE(flood.server_quic().is_closed());
    ASSERT_TRUE(flood.client.peer_close().has_value());
    EXPECT_EQ(flood.client.peer_close()->error_code, kH3ClosedCriticalStream);
    EXPECT_TRUE(flood.client.peer_close()->is_application);
  }
}

// --- Unknown and reserved types

TEST(H3Floods, UnknownTypesInBulkAreSkipped) {
  // Unknown and reserved frame types are skipped on every stream and
  // unknown stream types are read and dropped (RFC 9114 §9): by the
  // thousand they produce no event, hold no bytes once read, and the
  // streams that carried them retire and give their credit back.
  H3Flood flood;
  size_t requests = 0, others = 0;
  flood.on_event = [&](const H3Event& event) {
    if (event.kind == H3EventKind::Request) {
      ++requests;
      EXPECT_EQ(flood.layer().send_response(event.stream_id, 204, nullptr, 0, true), Error::None);
    } else if (event.kind != H3EventKind::EndOfMessage && event.kind != H3EventKind::Settings) ++others;
  };
  // The control stream: SETTINGS, then 20000 reserved frames.
  ByteBuffer control;
  ASSERT_TRUE(control.append_byte(static_cast<uint8_t>(kStreamControl)));
  ASSERT_TRUE(write_settings_frame(control, {}));
  const uint64_t control_id = send_uni(flood, control.view(), false);
  const uint8_t payload[3] = {1, 2, 3};
  for (uint64_t n = 0; n < 20000; ++n) {
    Bytes grease = frame(reserved_type(n), payload);
    ASSERT_EQ(flood.client.streams().write(control_id, grease, false), Error::None);
    if (n % 1000 == 999) {
      ASSERT_EQ(flood.exchange(), Error::None) << n;
    }
  }
  EXPECT_TRUE(flood.server_quic().streams().readable(control_id).empty());
  // 2000 unidirectional streams of reserved types, each with some bytes
  // and ended: eight at a time, as the server's credit allows.
  for (uint64_t n = 0; n < 2000; ++n) {
    Result<uint64_t> id = flood.client.streams().open_stream(false);
    if (!id.ok()) {
      ASSERT_EQ(flood.exchange(), Error::None) << n;
      id = flood.client.streams().open_stream(false);
    }
    ASSERT_TRUE(id.ok()) << n;
    ByteBuffer bytes;
    ASSERT_EQ(append_varint(bytes, reserved_type(n)), Error::None);
    ASSERT_TRUE(bytes.append(payload, sizeof payload));
    ASSERT_EQ(flood.client.streams().write(id.value(), bytes.view(), true), Error::None);
  }
  ASSERT_EQ(flood.exchange(), Error::None);
  // Requests with 100 reserved frames around the head, 200 of them.
  for (uint64_t n = 0; n < 200; ++n) {
    Bytes request;
    for (uint64_t g = 0; g < 50; ++g) append(request, frame(reserved_type(n * 100 + g), payload));
    append(request, request_head());
    for (uint64_t g = 50; g < 100; ++g) append(request, frame(reserved_type(n * 100 + g), payload));
    Result<uint64_t> id = flood.client.streams().open_stream(true);
    if (!id.ok()) {
      ASSERT_EQ(flood.exchange(), Error::None) << n;
      id = flood.client.streams().open_stream(true);
    }
    ASSERT_TRUE(id.ok()) << n;
    ASSERT_EQ(flood.client.streams().write(id.value(), request, true), Error::None);
  }
  ASSERT_EQ(flood.exchange(), Error::None);
  EXPECT_FALSE(flood.server_quic().is_closed());
  EXPECT_EQ(requests, 200u);
  EXPECT_EQ(others, 0u);
  // Only the control stream and the client's last requests (waiting for a
  // response) are left; every reserved stream retired.
  EXPECT_LE(flood.server_quic().streams().stream_count(), 1 + kGrantedStreams + 3);
  EXPECT_LE(flood.server_quic().streams().retired_range_count(), 2u);
}

}  // namespace
}  // namespace wirl::h3
