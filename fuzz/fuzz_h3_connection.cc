// Fuzzes an HTTP/3 server connection (h3::H3Connection with its layer) past a
// real handshake. A bare QUIC client, wired to the server in memory, opens
// streams and writes fuzzer-chosen bytes on them: control, QPACK and unknown
// unidirectional streams and request streams, with or without FIN, resets,
// raw QUIC frames; datagrams are exchanged, lost or reordered, and time
// moves. On the server side the input pulls events, consumes the DATA it
// was given, answers the requests it saw (responses, interim heads, bodies,
// trailers, resets) and shuts down.
//
// Invariants:
//   - no crash or sanitizer report;
//   - a receive error leaves the server's QUIC connection closed, and an
//     HTTP/3 error also sets the layer's failure() with an HTTP/3 (0x100 to
//     0x110) or QPACK (0x200 to 0x202) code, the code the client sees in the
//     application CONNECTION_CLOSE; every send after it is refused with
//     H3Error;
//   - receive_datagram refuses a datagram exactly when kMaxQueuedEvents
//     events are waiting, and the queue never holds more than that bound plus
//     what one datagram may add: an event per frame it carries
//     (kMaxEventsPerDatagram); request streams stop reading at the bound,
//     so DATA frames that waited behind a head blocked on QPACK inserts do
//     not all arrive at once when one insert releases them;
//   - a closed connection queues no datagram any more, whatever is called;
//   - events come in order per stream: nothing before a Request but a
//     RstStream, nothing after EndOfMessage, RstStream or a Request that
//     ended the stream; Data never carries more than the client wrote;
//   - consume_data accepts every length up to the Data bytes handed out and
//     not yet consumed, and refuses more;
//   - the client reads back exactly what the server was asked to send on
//     each response stream, in order (interim heads, head, body, trailers,
//     FIN), the heads through a QPACK decoder fed by the server's encoder
//     stream; the server's unidirectional streams are a control stream that
//     starts with our SETTINGS and then carries only our GOAWAYs, and QPACK
//     streams, each once; the server's QPACK table stays within what the
//     client advertised. The client QUIC connection never refuses what the
//     server sends, unless the input injected raw QUIC frames.
//
// Input: a sequence of steps, each a control byte c (operation c & 15,
// argument a = c >> 4) followed by its operands:
//   0  client opens a stream (a & 1: unidirectional)
//   1  client writes on a stream (a: the a-th most recently opened, mod the
//      count); one byte b: b & 0x80 FIN, b & 0x7f bytes follow (0x7f: a u16
//      length first)
//   2  client writes a pattern on a stream (a as for 1): count n, pattern
//      length (1 to 8) and the pattern; n * 64 bytes of it
//   3  client resets a stream (a as for 1): one byte m: m & 3 = 1 RESET_STREAM,
//      2 STOP_SENDING, otherwise both, with code 0x100 + (m >> 2)
//   4  client sends raw QUIC frames: a length byte, then the frames
//   5  network (a): 0 exchange until quiet, 1 client to server, 2 server to
//      client, 3 lose the client's datagrams, 4 lose the server's, 5 client
//      to server in reverse order; others exchange
//   6  time: one byte t, t milliseconds (a & 1: seconds), timers fire
//   7  server pulls a + 1 events (a = 15: all)
//   8  server consume_data (a & 3: all, half, one byte, one more than
//      handed out); one byte chooses among the streams with Data
//   9  server send_response: request byte r (see below), status byte,
//      headers byte; a & 1 ends the stream
//  10  server send_informational: r, status byte, headers byte
//  11  server send_data: r, length byte n, (a + 1) * n bytes
//  12  server end_message: r, trailers byte
//  13  server reset: r, code byte (code 0x100 + byte)
//  14  server shutdown: id byte b, id 4 * b (a & 1: 4 * b + 1)
//  15  server: a = 0 sends its SETTINGS, 1 flushes, 2 consumes every Data
//      byte handed out, otherwise pulls every event
// A request byte r < 0xf0 picks among the request streams the server saw;
// r >= 0xf0 names stream 4 * (r & 15) directly.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/byte_buffer.h"
#include "common/varint.h"
#include "fuzz_support.h"
#include "h3/connection.h"
#include "h3/frame.h"
#include "h3/layer.h"
#include "h3/qpack/decoder.h"
#include "h3/qpack/encoder.h"
#include "quic/connection.h"
#include "quic/transport_parameters.h"
#include "tls/credentials.h"

namespace {

using namespace wirl;
using namespace wirl::h3;
using wirl::fuzz::Bytes;
using wirl::fuzz::ControlReader;
using quic::QuicConnection;
using quic::Role;
using quic::Time;

constexpr uint8_t kAlpn[] = {'h', '3'};
constexpr size_t kMaxSteps = 160;
constexpr size_t kMaxClientStreams = 64;
constexpr int kMaxExchangeRounds = 64;
// Events one datagram may add beyond the queue's bound: one per frame it can
// carry, at least three bytes each (a DATA frame with one payload byte).
constexpr size_t kMaxEventsPerDatagram = 1500 / 3;

enum Op : uint8_t {
  kOpen = 0,
  kWrite = 1,
  kWritePattern = 2,
  kClientReset = 3,
  kClientFrames = 4,
  kNetwork = 5,
  kTime = 6,
  kPull = 7,
  kConsume = 8,
  kRespond = 9,
  kInformational = 10,
  kSendData = 11,
  kEndMessage = 12,
  kServerReset = 13,
  kShutdown = 14,
  kServerMisc = 15,
};

using FieldPairs = std::vector<std::pair<std::string, std::string>>;

Slice slice(const std::string& s) { return Slice{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<Field> as_fields(const FieldPairs& pairs) {
  std::vector<Field> out;
  for (const auto& [name, value] : pairs) out.push_back(Field{slice(name), slice(value)});
  return out;
}

FieldPairs as_pairs(std::span<const Field> fields) {
  FieldPairs out;
  for (const Field& f : fields) out.emplace_back(std::string(f.name.view()), std::string(f.value.view()));
  return out;
}

// WIRL_FUZZ_TRACE=1 lists the steps, server events and outcomes, for
// reading a failing input.
bool tracing() {
  static const bool trace = std::getenv("WIRL_FUZZ_TRACE") != nullptr;
  return trace;
}

template <typename... Args>
void trace(const char* format, Args... args) {
  if (tracing()) std::fprintf(stderr, format, args...);
}

bool is_h3_or_qpack_code(uint64_t code) { return (code >= 0x100 && code <= 0x110) || (code >= 0x200 && code <= 0x202); }

// What the server was asked to send on one response stream, in order:
// sections (heads and trailers) and body bytes, then maybe the end.
struct Expected {
  struct Item {
    bool is_data = false;
    FieldPairs fields;
    Bytes data;
  };
  std::vector<Item> items;
  bool ended = false;

  void add_section(FieldPairs fields) { items.push_back({false, std::move(fields), {}}); }
  // One item per send, never appended to an earlier one: the client may
  // have read that one to its end already (its packets go out as soon as
  // the harness drains the server, not only at the message's end).
  void add_data(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    items.push_back({true, {}, Bytes(bytes.begin(), bytes.end())});
  }
};

// The client's reading of one response stream.
struct ResponseReader {
  Bytes buffer;              // received bytes not parsed yet
  uint64_t data_remaining = 0;  // payload bytes left of the DATA frame being read
  size_t item = 0;           // position in Expected::items
  size_t offset = 0;         // bytes matched of a data item
  bool blocked = false;      // waiting for QPACK inserts
  bool fin = false;          // every byte of the stream has arrived
  bool done = false;         // reset, or checked to the end
};

struct UniReader {
  Bytes buffer;
  bool type_known = false;
  uint64_t type = 0;
  bool settings_seen = false;
  bool done = false;
};

// What the server learned about one stream from its events.
struct Seen {
  bool request = false;
  bool ended = false;  // EndOfMessage, RstStream, or a Request that ended the stream
  bool reset = false;  // RstStream
  // Data bytes handed out and not consumed yet; below zero after a
  // consume_data that took bytes of Data events still waiting in the queue.
  int64_t unconsumed = 0;
  uint64_t data_bytes = 0;
};

struct ClientStream {
  uint64_t id;
  uint64_t written = 0;
  bool stop_sending = false;  // the client asked the server to stop sending on it
  Bytes head;  // the first bytes written (a unidirectional stream's type)
};

class World {
 public:
  bool start();
  void run(ControlReader& input);

 private:
  // --- network
  void client_to_server(bool reverse);
  void server_to_client();
  void exchange();
  void receive_at_server(std::span<const uint8_t> datagram);
  void receive_at_client(std::span<const uint8_t> datagram);
  void check_server_state();
  template <typename Step>
  void server_step(Step&& step);

  // --- client reading
  void read_client_streams();
  void read_server_uni(uint64_t id);
  void read_response(uint64_t id);
  void parse_response(uint64_t id, ResponseReader& reader);
  void section_decoded(uint64_t id, ResponseReader& reader, const QpackFieldList& fields);
  void resume_blocked();
  bool qpack_trusted() const { return !raw_frames_ && !client_decoder_stream_; }

  // --- steps
  ClientStream* client_stream(uint8_t argument);
  bool stopped_sending(uint64_t id) const;
  void client_write(ClientStream& stream, std::span<const uint8_t> bytes, bool fin);
  void pull(size_t count);
  void consume(uint8_t mode, uint8_t choice);
  std::optional<uint64_t> request_id(uint8_t choice);
  FieldPairs headers(uint8_t choice);
  FieldPairs trailers(uint8_t choice);

  ServerSetup setup_;
  H3Connection server_{Role::Server};
  QuicConnection client_;
  ByteBuffer client_parameters_;
  Time now_ = 1'000'000;
  uint64_t counter_ = 0;

  // Client side.
  std::vector<ClientStream> client_streams_;
  bool raw_frames_ = false;
  bool client_decoder_stream_ = false;  // the input wrote QPACK decoder-stream bytes
  std::map<uint64_t, ResponseReader> responses_;
  std::map<uint64_t, UniReader> server_uni_;
  bool seen_type_[4] = {};
  QpackDecoder checker_;  // our largest settings; the server must stay within the client's
  QpackFieldList checker_fields_;
  std::vector<uint64_t> goaways_sent_;
  size_t goaways_read_ = 0;

  // Server side.
  std::map<uint64_t, Expected> expected_;
  std::map<uint64_t, Seen> seen_;
  std::vector<uint64_t> requests_;
  bool settings_event_ = false;
  std::optional<uint64_t> last_goaway_event_;
  bool server_closed_ = false;
};

bool World::start() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x41);
  if (tls::default_credentials_from_seed(seed, setup_.credentials) != Error::None) return false;
  quic::TransportParameters client_local = quic::role_default_transport_parameters(Role::Client);
  client_local.max_idle_timeout = 30000;
  setup_.local_parameters = quic::role_default_transport_parameters(Role::Server);
  if (quic::encode_transport_parameters(client_local, client_parameters_) != Error::None ||
      quic::encode_transport_parameters(setup_.local_parameters, setup_.transport_parameters) != Error::None)
    return false;
  setup_.random.fill(4);
  setup_.ephemeral_seed.fill(5);
  if (!setup_.alpn.append(kAlpn, sizeof kAlpn)) return false;
  server_.set_server_setup(&setup_);

  quic::ClientConnectionConfig config;
  config.handshake.random.fill(1);
  config.handshake.ephemeral_seed.fill(2);
  config.handshake.alpn = kAlpn;
  config.handshake.server_certificate = setup_.credentials.chain.entry(0);
  config.handshake.transport_parameters = client_parameters_.view();
  config.local_parameters = client_local;
  std::array<uint8_t, 8> id{};
  id.fill(3);
  (void)quic::ConnectionId::from_bytes(id, config.connection_id);
  if (client_.start_client(config, now_) != Error::None) return false;
  exchange();
  return server_.layer() != nullptr && client_.handshake_confirmed() && server_.quic()->handshake_confirmed();
}

// --- Network -----------------------------------------------------------------

void World::check_server_state() {
  QuicConnection* quic = server_.quic();
  H3Layer* layer = server_.layer();
  if (quic == nullptr || layer == nullptr) return;
  const H3Failure& failure = layer->failure();
  if (failure.failed()) {
    FUZZ_CHECK(is_h3_or_qpack_code(failure.code), "an HTTP/3 connection error carries an HTTP/3 or QPACK code");
    FUZZ_CHECK(!failure.reason.empty(), "an HTTP/3 connection error has a reason");
    FUZZ_CHECK(quic->is_closed(), "an HTTP/3 connection error closes the connection");
  }
  FUZZ_CHECK(layer->pending_events() < kMaxQueuedEvents + kMaxEventsPerDatagram, "the event queue keeps its bound");
  FUZZ_CHECK(quic->datagrams().size() <= quic::kMaxQueuedDatagrams, "the datagram queue keeps its bound");
  if (quic->is_closed()) server_closed_ = true;
}

// Runs a server-side step and checks that a closed connection queued
// nothing during it.
template <typename Step>
void World::server_step(Step&& step) {
  QuicConnection* quic = server_.quic();
  const bool was_closed = quic != nullptr && quic->is_closed();
  const size_t queued = quic != nullptr ? quic->datagrams().size() : 0;
  step();
  if (was_closed) FUZZ_CHECK(server_.quic()->datagrams().size() <= queued, "a closed connection sends nothing");
  check_server_state();
}

void World::receive_at_server(std::span<const uint8_t> datagram) {
  H3Layer* layer = server_.layer();
  const size_t pending = layer != nullptr ? layer->pending_events() : 0;
  const bool started = server_.quic() != nullptr;
  server_step([&] {
    ReceiveResult result = server_.receive_datagram(datagram, now_, {});
    if (!started) return;  // the handshake's first Initial
    trace("  server receives %zu bytes: outcome %d error %d, %zu events pending, failure 0x%llx\n", datagram.size(),
          static_cast<int>(result.outcome), static_cast<int>(result.error), server_.layer()->pending_events(),
          static_cast<unsigned long long>(server_.layer()->failure().code));
    const bool full = pending >= kMaxQueuedEvents;
    FUZZ_CHECK((result.outcome == ReceiveOutcome::EventQueueFull) == full,
               "a datagram is refused exactly when the event queue is full");
    if (result.outcome != ReceiveOutcome::Failed || result.error == Error::OutOfMemory) return;
    FUZZ_CHECK(server_.quic()->is_closed(), "a receive error closes the connection");
    if (result.error == Error::H3Error)
      FUZZ_CHECK(server_.layer()->failure().failed(), "an HTTP/3 error is recorded as the layer's failure");
  });
}

void World::receive_at_client(std::span<const uint8_t> datagram) {
  const bool was_closed = client_.is_closed();
  Error error = client_.receive_datagram(datagram, now_);
  if (!was_closed && !raw_frames_ && error != Error::None && error != Error::OutOfMemory) {
    std::fprintf(stderr, "client refused a server datagram: error %d\n", static_cast<int>(error));
    FUZZ_CHECK(false, "the client accepts what the server sends");
  }
  if (const auto& close = client_.peer_close(); close && close->is_application && server_.layer() != nullptr) {
    FUZZ_CHECK(server_.layer()->failure().code == close->error_code,
               "the application close carries the layer's failure code");
  }
  read_client_streams();
}

void World::client_to_server(bool reverse) {
  quic::DatagramQueue& queue = client_.datagrams();
  std::vector<Bytes> datagrams;
  for (size_t i = 0; i < queue.size(); ++i) datagrams.emplace_back(queue.datagram(i).begin(), queue.datagram(i).end());
  queue.clear();
  if (reverse) std::reverse(datagrams.begin(), datagrams.end());
  for (const Bytes& datagram : datagrams) receive_at_server(datagram);
}

void World::server_to_client() {
  QuicConnection* quic = server_.quic();
  if (quic == nullptr) return;
  quic::DatagramQueue& queue = quic->datagrams();
  std::vector<Bytes> datagrams;
  for (size_t i = 0; i < queue.size(); ++i) datagrams.emplace_back(queue.datagram(i).begin(), queue.datagram(i).end());
  queue.clear();
  for (const Bytes& datagram : datagrams) receive_at_client(datagram);
}

void World::exchange() {
  for (int round = 0; round < kMaxExchangeRounds; ++round) {
    (void)client_.flush();
    client_to_server(false);
    server_step([&] { (void)server_.flush(); });
    server_to_client();
    (void)client_.flush();
    const bool quiet = client_.datagrams().empty() && (server_.quic() == nullptr || server_.quic()->datagrams().empty());
    if (quiet) return;
    now_ += 1000;
  }
}

// --- The client's reading of what the server sends ----------------------------

void World::read_client_streams() {
  std::span<const uint64_t> touched = client_.streams().touched();
  std::vector<uint64_t> ids(touched.begin(), touched.end());
  // The server's unidirectional streams first: QPACK inserts may unblock a
  // response of the same datagram.
  for (uint64_t id : ids)
    if (id % 4 == 3) read_server_uni(id);
  for (uint64_t id : ids)
    if (id % 4 == 0) read_response(id);
}

// Takes the stream's new bytes into `buffer`; true when the stream was reset
// (then nothing more is read). Sets `fin` once every byte has arrived.
bool take_bytes(QuicConnection& client, uint64_t id, Bytes& buffer, bool& fin) {
  quic::QuicStream* stream = client.streams().find(id);
  if (stream == nullptr) return false;
  if (stream->receive.reset_received) {
    client.streams().reset_reported(id);
    return true;
  }
  std::span<const uint8_t> bytes = client.streams().readable(id);
  const uint64_t end = stream->receive.data.read_offset() + bytes.size();
  if (stream->receive.final_size && end == *stream->receive.final_size) fin = true;
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  client.streams().consume(id, bytes.size());
  return false;
}

void World::read_server_uni(uint64_t id) {
  UniReader& reader = server_uni_[id];
  if (reader.done) return;
  bool fin = false;
  if (take_bytes(client_, id, reader.buffer, fin)) {
    // The server resets its own streams only when the client asked with
    // STOP_SENDING, which only raw frames can do here.
    FUZZ_CHECK(raw_frames_, "the server resets none of its unidirectional streams");
    reader.done = true;
    return;
  }
  FUZZ_CHECK(!fin, "the server never ends a critical stream");
  if (!reader.type_known) {
    Result<DecodedVarint> type = decode_varint(reader.buffer);
    if (!type.ok()) return;
    reader.type = type.value().value;
    reader.type_known = true;
    reader.buffer.erase(reader.buffer.begin(), reader.buffer.begin() + static_cast<std::ptrdiff_t>(type.value().length));
    FUZZ_CHECK(reader.type == kStreamControl || reader.type == kStreamQpackEncoder ||
                   reader.type == kStreamQpackDecoder,
               "the server opens only control and QPACK streams");
    FUZZ_CHECK(!seen_type_[reader.type], "each of the server's unidirectional streams once");
    seen_type_[reader.type] = true;
  }
  if (reader.type == kStreamQpackDecoder) {
    // Its instructions answer the input's own encoder stream: not followed.
    reader.buffer.clear();
    return;
  }
  if (reader.type == kStreamQpackEncoder) {
    Result<size_t> consumed = checker_.process_encoder_stream(reader.buffer);
    if (!consumed.ok()) {
      FUZZ_CHECK(!qpack_trusted(), "the server's encoder stream decodes");
      reader.done = true;
      return;
    }
    reader.buffer.erase(reader.buffer.begin(), reader.buffer.begin() + static_cast<std::ptrdiff_t>(consumed.value()));
    checker_.clear_pending_decoder_stream_bytes();
    if (const PeerSettings* settings = server_.layer()->peer_settings(); settings != nullptr && qpack_trusted())
      FUZZ_CHECK(checker_.table().capacity() <= settings->qpack_max_table_capacity,
                 "the server's table stays within the client's capacity");
    resume_blocked();
    return;
  }
  // The control stream: our SETTINGS, then GOAWAYs.
  for (;;) {
    std::optional<FrameHeader> header = parse_frame_header(reader.buffer);
    if (!header || reader.buffer.size() - header->header_size < header->length) return;
    std::span<const uint8_t> payload(reader.buffer.data() + header->header_size, header->length);
    if (!reader.settings_seen) {
      FUZZ_CHECK(header->type == kFrameSettings, "the control stream starts with SETTINGS");
      static constexpr uint8_t kOurs[] = {0x01, 0x50, 0x00, 0x07, 0x10, 0x06, 0x80, 0x01, 0x00, 0x00};
      FUZZ_CHECK(fuzz::same_bytes(payload, kOurs), "our SETTINGS");
      reader.settings_seen = true;
    } else {
      FUZZ_CHECK(header->type == kFrameGoaway, "the control stream carries only GOAWAY after SETTINGS");
      uint64_t value = 0;
      FUZZ_CHECK(read_varint_payload(payload, value) == VarintPayload::Valid, "a GOAWAY carries one integer");
      FUZZ_CHECK(goaways_read_ < goaways_sent_.size() && goaways_sent_[goaways_read_] == value,
                 "the GOAWAYs the server was asked for, in order");
      ++goaways_read_;
    }
    reader.buffer.erase(reader.buffer.begin(),
                        reader.buffer.begin() + static_cast<std::ptrdiff_t>(header->header_size + header->length));
  }
}

void World::read_response(uint64_t id) {
  ResponseReader& reader = responses_[id];
  if (reader.done) return;
  if (take_bytes(client_, id, reader.buffer, reader.fin)) {
    // A reset may come from the server's own refusal of the request, from
    // a reset it was asked for, or answer the client's STOP_SENDING.
    reader.done = true;
    return;
  }
  parse_response(id, reader);
}

void World::parse_response(uint64_t id, ResponseReader& reader) {
  auto found = expected_.find(id);
  FUZZ_CHECK(reader.buffer.empty() || found != expected_.end(), "the server sends only on streams it answered");
  if (found == expected_.end()) return;
  Expected& expected = found->second;
  size_t at = 0;
  while (!reader.blocked && !reader.done) {
    if (reader.data_remaining > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(reader.data_remaining, reader.buffer.size() - at));
      if (take == 0) break;
      for (size_t i = 0; i < take; ++i) {
        FUZZ_CHECK(reader.item < expected.items.size() && expected.items[reader.item].is_data,
                   "body bytes where the server sent a body");
        const Bytes& data = expected.items[reader.item].data;
        FUZZ_CHECK(data[reader.offset] == reader.buffer[at + i], "the body's bytes");
        if (++reader.offset == data.size()) {
          ++reader.item;
          reader.offset = 0;
        }
      }
      at += take;
      reader.data_remaining -= take;
      continue;
    }
    std::optional<FrameHeader> header = parse_frame_header(std::span<const uint8_t>(reader.buffer).subspan(at));
    if (!header) break;
    if (header->type == kFrameData) {
      FUZZ_CHECK(header->length > 0, "the server sends no empty DATA frame");
      FUZZ_CHECK(reader.item < expected.items.size() && expected.items[reader.item].is_data,
                 "DATA where the server sent a body");
      at += header->header_size;
      reader.data_remaining = header->length;
      continue;
    }
    FUZZ_CHECK(header->type == kFrameHeaders, "the server sends only HEADERS and DATA on a response stream");
    if (reader.buffer.size() - at - header->header_size < header->length) break;
    std::span<const uint8_t> payload(reader.buffer.data() + at + header->header_size, header->length);
    FUZZ_CHECK(reader.item < expected.items.size() && !expected.items[reader.item].is_data && reader.offset == 0,
               "HEADERS where the server sent a section");
    at += header->header_size + header->length;
    Result<SectionStatus> status = checker_.decode_section(id, payload, checker_fields_);
    if (!status.ok()) {
      FUZZ_CHECK(!qpack_trusted(), "the server's field sections decode");
      reader.done = true;
      break;
    }
    if (status.value() == SectionStatus::Blocked) {
      reader.blocked = true;
      if (const PeerSettings* settings = server_.layer()->peer_settings(); settings != nullptr && qpack_trusted())
        FUZZ_CHECK(checker_.blocked_stream_count() <= settings->qpack_blocked_streams,
                   "the server blocks no more streams than the client allows");
      break;
    }
    checker_.clear_pending_decoder_stream_bytes();
    section_decoded(id, reader, checker_fields_);
  }
  reader.buffer.erase(reader.buffer.begin(), reader.buffer.begin() + static_cast<std::ptrdiff_t>(at));
  if (reader.fin && !reader.blocked && !reader.done && reader.buffer.empty() && reader.data_remaining == 0) {
    FUZZ_CHECK(expected.ended, "FIN only after the message ended");
    FUZZ_CHECK(reader.item == expected.items.size(), "FIN after everything the server sent");
    trace("  client reads the end of %llu\n", static_cast<unsigned long long>(id));
    reader.done = true;
  }
}

void World::section_decoded(uint64_t id, ResponseReader& reader, const QpackFieldList& fields) {
  const Expected& expected = expected_[id];
  FUZZ_CHECK(reader.item < expected.items.size() && !expected.items[reader.item].is_data,
             "a field section where the server sent one");
  FUZZ_CHECK(as_pairs(fields.fields()) == expected.items[reader.item].fields, "the section's fields, in order");
  trace("  client reads a section of %zu fields on %llu\n", fields.size(), static_cast<unsigned long long>(id));
  ++reader.item;
}

void World::resume_blocked() {
  for (;;) {
    Result<UnblockedSection> section = checker_.decode_unblocked(checker_fields_);
    if (!section.ok()) {
      FUZZ_CHECK(!qpack_trusted(), "a blocked section decodes once its inserts arrived");
      for (auto& [id, reader] : responses_)
        if (reader.blocked) reader.done = true;
      return;
    }
    if (!section.value().found) return;
    checker_.clear_pending_decoder_stream_bytes();
    const uint64_t id = section.value().stream_id;
    ResponseReader& reader = responses_[id];
    reader.blocked = false;
    section_decoded(id, reader, checker_fields_);
    parse_response(id, reader);
  }
}

// --- Steps ---------------------------------------------------------------------

// After a connection error the layer refuses every send the same way.
void refused_after_failure(bool failed, Error error) {
  if (failed) FUZZ_CHECK(error == Error::H3Error, "a failed layer refuses every call with H3Error");
}

bool World::stopped_sending(uint64_t id) const {
  for (const ClientStream& stream : client_streams_)
    if (stream.id == id) return stream.stop_sending;
  return false;
}

ClientStream* World::client_stream(uint8_t argument) {
  if (client_streams_.empty()) return nullptr;
  return &client_streams_[client_streams_.size() - 1 - argument % client_streams_.size()];
}

void World::client_write(ClientStream& stream, std::span<const uint8_t> bytes, bool fin) {
  if (client_.streams().write(stream.id, bytes, fin) != Error::None) return;
  stream.written += bytes.size();
  if (stream.id % 4 == 2 && stream.head.size() < 8) {
    const size_t more = std::min(bytes.size(), 8 - stream.head.size());
    stream.head.insert(stream.head.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(more));
  }
  // A QPACK decoder stream written by the input acknowledges what it likes:
  // the server's encoder may then evict what the client still needs.
  if (stream.id % 4 == 2) {
    Result<DecodedVarint> type = decode_varint(stream.head);
    if (type.ok() && type.value().value == kStreamQpackDecoder && stream.written > type.value().length)
      client_decoder_stream_ = true;
  }
}

void World::pull(size_t count) {
  H3Layer* layer = server_.layer();
  for (size_t i = 0; i < count; ++i) {
    H3Event event;
    Result<bool> got = layer->next_event(event);
    if (!got.ok() || !got.value()) return;
    trace("  event %d on stream %llu (%zu bytes, code 0x%llx)\n", static_cast<int>(event.kind),
          static_cast<unsigned long long>(event.stream_id), event.data.size,
          static_cast<unsigned long long>(event.error_code));
    if (event.kind == H3EventKind::Settings) {
      FUZZ_CHECK(!settings_event_, "one Settings event");
      settings_event_ = true;
      continue;
    }
    if (event.kind == H3EventKind::GoAway) {
      FUZZ_CHECK(!last_goaway_event_ || event.last_stream_id <= *last_goaway_event_, "GOAWAY ids never grow");
      last_goaway_event_ = event.last_stream_id;
      continue;
    }
    Seen& seen = seen_[event.stream_id];
    switch (event.kind) {
      case H3EventKind::Request:
        FUZZ_CHECK(event.stream_id % 4 == 0, "requests arrive on client bidirectional streams");
        FUZZ_CHECK(!seen.request && !seen.ended, "one Request per stream, first");
        seen.request = true;
        seen.ended = event.end_stream;
        requests_.push_back(event.stream_id);
        for (const Field& field : event.fields) {
          fuzz::touch(field.name.data, field.name.size);
          fuzz::touch(field.value.data, field.value.size);
        }
        FUZZ_CHECK(!event.method.empty(), "a request has a method");
        break;
      case H3EventKind::Data: {
        FUZZ_CHECK(seen.request && !seen.ended, "Data between a Request and the message's end");
        FUZZ_CHECK(!event.data.empty(), "Data carries bytes");
        fuzz::touch(event.data.data, event.data.size);
        seen.unconsumed += static_cast<int64_t>(event.data.size);
        seen.data_bytes += event.data.size;
        if (!raw_frames_) {
          auto stream = std::find_if(client_streams_.begin(), client_streams_.end(),
                                     [&](const ClientStream& s) { return s.id == event.stream_id; });
          FUZZ_CHECK(stream != client_streams_.end() && seen.data_bytes <= stream->written,
                     "Data never carries more than the client wrote");
        }
        break;
      }
      case H3EventKind::EndOfMessage:
        FUZZ_CHECK(seen.request && !seen.ended, "EndOfMessage ends a request once");
        seen.ended = true;
        break;
      case H3EventKind::RstStream:
        FUZZ_CHECK(!seen.reset, "one RstStream per stream");
        // After the request's end, a reset reports the client's STOP_SENDING:
        // it gave up on the response, which can no longer be sent.
        FUZZ_CHECK(!seen.ended || stopped_sending(event.stream_id),
                   "RstStream after the message's end only for a STOP_SENDING");
        seen.reset = true;
        seen.ended = true;
        break;
      default: FUZZ_CHECK(false, "a server receives no Response");
    }
  }
}

void World::consume(uint8_t mode, uint8_t choice) {
  H3Layer* layer = server_.layer();
  std::vector<uint64_t> with_data;
  for (const auto& [id, seen] : seen_)
    if (seen.data_bytes > 0) with_data.push_back(id);
  if (with_data.empty()) {
    // An id the server never handed out Data for.
    FUZZ_CHECK(layer->consume_data(4 * uint64_t{choice} + 1, 1) == Error::LocalProtocol,
               "consume_data refuses a stream without Data");
    return;
  }
  const uint64_t id = with_data[choice % with_data.size()];
  Seen& seen = seen_[id];
  const uint64_t handed_out = seen.unconsumed > 0 ? static_cast<uint64_t>(seen.unconsumed) : 0;
  uint64_t length = 0;
  switch (mode & 3) {
    case 0: length = handed_out; break;
    case 1: length = handed_out / 2; break;
    case 2: length = std::min<uint64_t>(handed_out, 1); break;
    case 3: {
      // More than was handed out: refused, unless Data events still wait in
      // the queue (the layer counts their bytes as delivered already).
      Error error = layer->consume_data(id, handed_out + 1);
      if (layer->pending_events() == 0)
        FUZZ_CHECK(error == Error::LocalProtocol, "consume_data refuses more than was handed out");
      if (error == Error::None) seen.unconsumed -= static_cast<int64_t>(handed_out + 1);
      return;
    }
  }
  trace("  consume %llu of %lld on %llu\n", static_cast<unsigned long long>(length), static_cast<long long>(seen.unconsumed),
        static_cast<unsigned long long>(id));
  // Bytes handed out and not consumed keep the stream's record; once none
  // are left, the record may be gone and consuming nothing is refused.
  const Error error = layer->consume_data(id, length);
  FUZZ_CHECK(error == Error::None || (length == 0 && error == Error::LocalProtocol),
             "consume_data takes what was handed out");
  seen.unconsumed -= static_cast<int64_t>(length);
}

std::optional<uint64_t> World::request_id(uint8_t choice) {
  if (choice >= 0xf0) return 4 * uint64_t{choice & 0x0fu};
  if (requests_.empty()) return std::nullopt;
  return requests_[choice % requests_.size()];
}

FieldPairs World::headers(uint8_t choice) {
  const std::string n = std::to_string(counter_++);
  switch (choice % 6) {
    case 0: return {};
    case 1: return {{"content-type", "text/plain"}};
    case 2: return {{"content-length", std::to_string((choice >> 3) * 8)}};
    case 3: return {{"x-fuzz", "value-" + n}, {"cache-control", "no-store"}};
    case 4: {
      FieldPairs many;
      for (int i = 0; i < 12; ++i) many.emplace_back("x-h" + std::to_string(i), "v" + n + "-" + std::to_string(i));
      return many;
    }
    default: return {{"Bad-Name", "x"}};
  }
}

FieldPairs World::trailers(uint8_t choice) {
  const std::string n = std::to_string(counter_++);
  switch (choice % 4) {
    case 0: return {};
    case 1: return {{"x-trailer", "done"}};
    case 2: return {{"content-length", "0"}};
    default: return {{"x-checksum", n}, {"x-t" + n, n}};
  }
}

void World::run(ControlReader& input) {
  for (size_t steps = 0; steps < kMaxSteps && !input.empty(); ++steps) {
    const uint8_t control = input.byte();
    const uint8_t op = control & 0x0f;
    const uint8_t argument = control >> 4;
    trace("step %zu: operation %u argument %u\n", steps, op, argument);
    H3Layer* layer = server_.layer();
    switch (op) {
      case kOpen: {
        if (client_streams_.size() >= kMaxClientStreams) break;
        Result<uint64_t> opened = client_.streams().open_stream((argument & 1) == 0);
        if (opened.ok()) client_streams_.push_back({opened.value()});
        break;
      }
      case kWrite: {
        const uint8_t b = input.byte();
        size_t length = b & 0x7f;
        if (length == 0x7f) length = input.u16();
        std::span<const uint8_t> bytes = input.take(length);
        if (ClientStream* stream = client_stream(argument)) client_write(*stream, bytes, (b & 0x80) != 0);
        break;
      }
      case kWritePattern: {
        const size_t count = input.byte();
        std::span<const uint8_t> pattern = input.take(input.byte() % 8 + 1);
        if (pattern.empty()) break;
        Bytes bytes(count * 64);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern[i % pattern.size()];
        if (ClientStream* stream = client_stream(argument)) client_write(*stream, bytes, false);
        break;
      }
      case kClientReset: {
        const uint8_t m = input.byte();
        const uint64_t code = 0x100 + (m >> 2);
        ClientStream* stream = client_stream(argument);
        if (stream == nullptr) break;
        if ((m & 3) != 2) (void)client_.streams().reset(stream->id, code);
        if ((m & 3) != 1 && client_.streams().stop_sending(stream->id, code) == Error::None) stream->stop_sending = true;
        break;
      }
      case kClientFrames: {
        std::span<const uint8_t> frames = input.take(input.byte());
        raw_frames_ = true;
        (void)client_.send_frames(frames);
        break;
      }
      case kNetwork:
        switch (argument) {
          case 1: (void)client_.flush(); client_to_server(false); break;
          case 2: server_step([&] { (void)server_.flush(); }); server_to_client(); break;
          case 3: (void)client_.flush(); client_.datagrams().clear(); break;
          case 4:
            server_step([&] { (void)server_.flush(); });
            server_.quic()->datagrams().clear();
            break;
          case 5: (void)client_.flush(); client_to_server(true); break;
          default: exchange(); break;
        }
        break;
      case kTime: {
        const uint64_t amount = input.byte();
        now_ += (argument & 1) != 0 ? amount * 1'000'000 : amount * 1000;
        (void)client_.handle_timeout(now_);
        server_step([&] { (void)server_.handle_timeout(now_); });
        break;
      }
      case kPull: server_step([&] { pull(argument == 15 ? SIZE_MAX : argument + 1u); }); break;
      case kConsume: {
        const uint8_t choice = input.byte();
        server_step([&] { consume(argument, choice); });
        break;
      }
      case kRespond:
      case kInformational: {
        std::optional<uint64_t> id = request_id(input.byte());
        const uint8_t status_byte = input.byte();
        FieldPairs pairs = headers(input.byte());
        if (!id) break;
        const int status = op == kRespond ? 100 + status_byte * 2 : 100 + status_byte % 100;
        const bool end = (argument & 1) != 0;
        std::vector<Field> fields = as_fields(pairs);
        server_step([&] {
          const bool failed = layer->failure().failed();
          Error error = op == kRespond
                            ? layer->send_response(*id, status, fields.data(), fields.size(), end)
                            : layer->send_informational(*id, status, fields.data(), fields.size());
          trace("  status %d with %zu fields on %llu: error %d\n", status, fields.size(),
                static_cast<unsigned long long>(*id), static_cast<int>(error));
          refused_after_failure(failed, error);
          if (error != Error::None) return;
          FieldPairs section = {{":status", std::to_string(status)}};
          section.insert(section.end(), pairs.begin(), pairs.end());
          Expected& expected = expected_[*id];
          expected.add_section(std::move(section));
          if (op == kRespond && end) expected.ended = true;
          (void)server_.flush();
        });
        break;
      }
      case kSendData: {
        std::optional<uint64_t> id = request_id(input.byte());
        const size_t length = size_t{input.byte()} * (argument + 1u);
        if (!id) break;
        Bytes body(length);
        for (size_t i = 0; i < length; ++i) body[i] = static_cast<uint8_t>(counter_ + i * 7);
        ++counter_;
        server_step([&] {
          const bool failed = layer->failure().failed();
          Error error = layer->send_data(*id, body);
          trace("  %zu body bytes on %llu: error %d\n", body.size(), static_cast<unsigned long long>(*id),
                static_cast<int>(error));
          refused_after_failure(failed, error);
          if (error != Error::None) return;
          expected_[*id].add_data(body);
          (void)server_.flush();
        });
        break;
      }
      case kEndMessage: {
        std::optional<uint64_t> id = request_id(input.byte());
        FieldPairs pairs = trailers(input.byte());
        if (!id) break;
        std::vector<Field> fields = as_fields(pairs);
        server_step([&] {
          const bool failed = layer->failure().failed();
          Error error = layer->end_message(*id, fields.data(), fields.size());
          trace("  end of message with %zu trailers on %llu: error %d\n", fields.size(),
                static_cast<unsigned long long>(*id), static_cast<int>(error));
          refused_after_failure(failed, error);
          if (error != Error::None) return;
          Expected& expected = expected_[*id];
          if (!pairs.empty()) expected.add_section(pairs);
          expected.ended = true;
          (void)server_.flush();
        });
        break;
      }
      case kServerReset: {
        std::optional<uint64_t> id = request_id(input.byte());
        const uint64_t code = 0x100 + input.byte();
        if (!id) break;
        server_step([&] {
          const bool failed = layer->failure().failed();
          Error error = layer->reset(*id, code);
          refused_after_failure(failed, error);
          trace("  reset %llu with 0x%llx: error %d\n", static_cast<unsigned long long>(*id),
                static_cast<unsigned long long>(code), static_cast<int>(error));
          (void)server_.flush();
        });
        break;
      }
      case kShutdown: {
        const uint64_t id = 4 * uint64_t{input.byte()} + (argument & 1);
        server_step([&] {
          const bool failed = layer->failure().failed();
          Error error = layer->shutdown(id);
          refused_after_failure(failed, error);
          if (error == Error::None) goaways_sent_.push_back(id);
          (void)server_.flush();
        });
        break;
      }
      case kServerMisc:
        server_step([&] {
          switch (argument) {
            case 0: {
              const bool failed = layer->failure().failed();
              refused_after_failure(failed, layer->ensure_settings_sent());
              (void)server_.flush();
              break;
            }
            case 1: (void)server_.flush(); break;
            case 2:
              for (auto& [id, seen] : seen_) {
                if (seen.unconsumed <= 0) continue;
                FUZZ_CHECK(layer->consume_data(id, static_cast<uint64_t>(seen.unconsumed)) == Error::None,
                           "consume_data takes what was handed out");
                seen.unconsumed = 0;
              }
              break;
            default: pull(SIZE_MAX); break;
          }
        });
        break;
    }
  }
  exchange();
}

// --- Seeds ---------------------------------------------------------------------

// Writes inputs in the layout above; the seeds are built from the library's
// own QPACK encoder and frame writers.
class Script {
 public:
  Script& op(uint8_t operation, uint8_t argument = 0) {
    bytes_.push_back(static_cast<uint8_t>(operation | argument << 4));
    return *this;
  }
  Script& raw(std::initializer_list<uint8_t> operands) {
    bytes_.insert(bytes_.end(), operands.begin(), operands.end());
    return *this;
  }
  Script& open(bool unidirectional) { return op(kOpen, unidirectional ? 1 : 0); }
  // Writes on the `back`-th most recently opened stream.
  Script& write(uint8_t back, std::span<const uint8_t> data, bool fin) {
    op(kWrite, back);
    const uint8_t flag = fin ? 0x80 : 0;
    if (data.size() < 0x7f) {
      bytes_.push_back(static_cast<uint8_t>(flag | data.size()));
    } else {
      bytes_.push_back(flag | 0x7f);
      bytes_.push_back(static_cast<uint8_t>(data.size() >> 8));
      bytes_.push_back(static_cast<uint8_t>(data.size()));
    }
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Script& exchange() { return op(kNetwork, 0); }
  Script& pull_all() { return op(kPull, 15); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

Bytes frame(uint64_t type, std::span<const uint8_t> payload) {
  ByteBuffer out;
  if (!write_frame_header(out, type, payload.size()) || !out.append(payload)) std::abort();
  return Bytes(out.view().begin(), out.view().end());
}

Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (std::span<const uint8_t> part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A control stream: its type, then SETTINGS (table capacity, blocked streams).
Bytes control_stream(uint64_t capacity, uint64_t blocked) {
  ByteBuffer out;
  const Setting settings[] = {{kSettingQpackMaxTableCapacity, capacity}, {kSettingQpackBlockedStreams, blocked}};
  if (!out.append_byte(static_cast<uint8_t>(kStreamControl)) || !write_settings_frame(out, settings)) std::abort();
  return Bytes(out.view().begin(), out.view().end());
}

// A request head as a HEADERS frame, and the encoder-stream instructions it
// needs (none when `dynamic` is false).
struct EncodedHead {
  Bytes headers;
  Bytes encoder_stream;
};

EncodedHead request_head(QpackEncoder& encoder, uint64_t stream_id, const FieldPairs& pairs) {
  std::vector<Field> fields = as_fields(pairs);
  ByteBuffer section, instructions;
  if (encoder.encode_section(stream_id, fields, section, instructions) != Error::None) std::abort();
  return {frame(kFrameHeaders, section.view()), Bytes(instructions.view().begin(), instructions.view().end())};
}

FieldPairs get_request(std::string path) {
  return {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", std::move(path)},
          {"user-agent", "fuzz"}};
}

std::vector<Bytes> make_seeds() {
  std::vector<Bytes> seeds;
  QpackEncoder plain;  // static sections only: no peer settings

  {  // A GET answered with a head, a body and the end.
    Script s;
    s.op(kServerMisc, 0).open(true).write(0, control_stream(4096, 16), false);
    s.open(false).write(0, request_head(plain, 0, get_request("/")).headers, true).exchange().pull_all();
    s.op(kRespond, 0).raw({0, 50, 1}).op(kSendData, 0).raw({0, 40}).op(kEndMessage).raw({0, 0}).exchange();
    seeds.push_back(s.bytes());
  }
  {  // A POST with a declared body, consumed; the response uses the
     // client's table (many fields), a body and trailers.
    Script s;
    s.open(true).write(0, control_stream(4096, 16), false);
    FieldPairs post = {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"},
                       {":path", "/upload"}, {"content-length", "5"}};
    s.open(false).write(0, concat({request_head(plain, 0, post).headers, frame(kFrameData, text("hello"))}), true);
    s.exchange().pull_all().op(kConsume, 0).raw({0});
    s.op(kRespond, 0).raw({0, 50, 4}).op(kSendData, 1).raw({0, 100}).op(kEndMessage).raw({0, 3});
    s.op(kRespond, 0).raw({0, 50, 4}).exchange();
    seeds.push_back(s.bytes());
  }
  {  // Requests through the client's dynamic table: the second request
     // arrives before the inserts it needs (blocked, then resumed).
    QpackEncoder encoder;
    encoder.set_peer_settings(kQpackMaxTableCapacity, kQpackMaxBlockedStreams, UINT64_MAX);
    FieldPairs first = get_request("/a");
    first.emplace_back("x-session", "one");
    FieldPairs second = get_request("/b");
    second.emplace_back("x-session", "two");
    EncodedHead a = request_head(encoder, 0, first);
    EncodedHead b = request_head(encoder, 4, second);
    Script s;
    s.op(kServerMisc, 0).open(true).write(0, control_stream(0, 0), false);
    s.open(true).write(0, concat({Bytes{static_cast<uint8_t>(kStreamQpackEncoder)}, a.encoder_stream}), false);
    s.open(false).write(0, a.headers, true).exchange().pull_all();
    s.open(false).write(0, concat({b.headers, frame(kFrameData, text("body"))}), true).exchange().pull_all();
    s.write(2, b.encoder_stream, false).exchange().pull_all();
    s.op(kRespond, 1).raw({0, 50, 3}).op(kRespond, 1).raw({1, 50, 0}).exchange();
    seeds.push_back(s.bytes());
  }
  {  // A head blocked on inserts, followed by many small DATA frames that
     // wait behind it until the inserts arrive.
    QpackEncoder encoder;
    encoder.set_peer_settings(kQpackMaxTableCapacity, kQpackMaxBlockedStreams, UINT64_MAX);
    FieldPairs post = {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"},
                       {":path", "/blocked"}, {"x-session", "three"}};
    EncodedHead head = request_head(encoder, 0, post);
    Script s;
    s.open(true).write(0, control_stream(0, 0), false);
    s.open(true).write(0, Bytes{static_cast<uint8_t>(kStreamQpackEncoder)}, false);
    s.open(false).write(0, head.headers, false).op(kWritePattern, 0).raw({96, 2, 0x00, 0x01, 0x41}).exchange();
    s.write(1, head.encoder_stream, false).exchange().pull_all().op(kServerMisc, 2).exchange();
    seeds.push_back(s.bytes());
  }
  {  // An interim head, a reset by the server, a reset by the client.
    Script s;
    s.op(kServerMisc, 0).open(true).write(0, control_stream(256, 2), false);
    s.open(false).write(0, request_head(plain, 0, get_request("/slow")).headers, false);
    s.open(false).write(0, request_head(plain, 4, get_request("/cancel")).headers, false).exchange().pull_all();
    s.op(kInformational).raw({0, 3, 1}).op(kServerReset).raw({0, 0x0c}).op(kClientReset, 0).raw({0x30});
    s.exchange().pull_all();
    seeds.push_back(s.bytes());
  }
  {  // GOAWAY, then a request at or above its id is refused.
    Script s;
    s.open(true).write(0, control_stream(4096, 16), false);
    s.open(false).write(0, request_head(plain, 0, get_request("/")).headers, true).exchange().pull_all();
    s.op(kShutdown).raw({1});
    s.open(false).write(0, request_head(plain, 4, get_request("/late")).headers, true).exchange().pull_all();
    s.op(kRespond, 1).raw({0, 50, 0}).exchange();
    seeds.push_back(s.bytes());
  }
  {  // A large body in small DATA frames and one big one, with flow
     // control, pulls and consumption interleaved.
    Script s;
    s.open(true).write(0, control_stream(4096, 16), false);
    FieldPairs post = {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/big"}};
    s.open(false).write(0, request_head(plain, 0, post).headers, false);
    s.op(kWritePattern, 0).raw({63, 2, 0x00, 0x01, 0x41}).exchange().op(kPull, 15).op(kServerMisc, 2);
    s.write(0, Bytes{0x00, 0x7f, 0xc0}, false);
    s.op(kWritePattern, 0).raw({255, 0, 0x42}).exchange().op(kPull, 15).op(kServerMisc, 2).exchange();
    seeds.push_back(s.bytes());
  }
  {  // Connection errors: a control stream that does not start with
     // SETTINGS; DATA before HEADERS; a second control stream.
    Script a, b, c;
    a.open(true).write(0, concat({Bytes{0x00}, frame(kFrameData, text("x"))}), false).exchange();
    b.open(true).write(0, control_stream(0, 0), false).open(false).write(0, frame(kFrameData, text("x")), true);
    b.exchange().pull_all();
    c.open(true).write(0, control_stream(0, 0), false).open(true).write(0, control_stream(0, 0), false).exchange();
    seeds.push_back(a.bytes());
    seeds.push_back(b.bytes());
    seeds.push_back(c.bytes());
  }
  {  // Unknown stream and frame types, skipped; then the idle timeout
     // closes the connection and the server's calls send nothing.
    Script s;
    s.open(true).write(0, concat({control_stream(4096, 16), frame(0x21, text("grease"))}), false);
    s.open(true).write(0, concat({Bytes{0x40, 0x21}, text("ignored")}), true);
    s.open(false).write(0, concat({frame(0x21, text("skip")), request_head(plain, 0, get_request("/")).headers}), true);
    s.exchange().pull_all().op(kTime, 1).raw({60}).op(kRespond, 0).raw({0, 50, 1}).op(kShutdown).raw({0});
    seeds.push_back(s.bytes());
  }
  {  // The client's GOAWAY and MAX_PUSH_ID; a request with trailers; a
     // HEAD answered with a length and no body.
    ByteBuffer goaway, max_push;
    if (!write_varint_frame(goaway, kFrameGoaway, 8) || !write_varint_frame(max_push, kFrameMaxPushId, 5)) std::abort();
    FieldPairs put = {{":method", "PUT"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/t"}};
    FieldPairs head = {{":method", "HEAD"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/h"}};
    Script s;
    s.op(kServerMisc, 0).open(true).write(0, concat({control_stream(4096, 16), goaway.view(), max_push.view()}), false);
    s.open(false).write(0, concat({request_head(plain, 0, put).headers, frame(kFrameData, text("abc")),
                                   request_head(plain, 0, {{"x-sum", "1"}}).headers}), true);
    s.open(false).write(0, request_head(plain, 4, head).headers, true).exchange().pull_all();
    s.op(kRespond).raw({1, 50, 26}).op(kEndMessage).raw({1, 0}).op(kServerMisc, 2).exchange();
    seeds.push_back(s.bytes());
  }
  {  // CANCEL_PUSH for a push never promised; a push stream from a client.
    ByteBuffer cancel;
    if (!write_varint_frame(cancel, kFrameCancelPush, 0)) std::abort();
    Script a, b;
    a.open(true).write(0, concat({control_stream(0, 0), cancel.view()}), false).exchange();
    b.open(true).write(0, control_stream(0, 0), false).open(true).write(0, Bytes{0x01, 0x00}, false).exchange();
    seeds.push_back(a.bytes());
    seeds.push_back(b.bytes());
  }
  {  // Lost and reordered datagrams around a request and its response.
    Script s;
    s.op(kServerMisc, 0).open(true).write(0, control_stream(4096, 16), false);
    s.open(false).write(0, request_head(plain, 0, get_request("/lossy")).headers, true);
    // The request's packet is lost; later packets make the client declare
    // it lost and send it again.
    FieldPairs post = {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/more"}};
    s.op(kNetwork, 3).open(false).write(0, concat({request_head(plain, 4, post).headers, Bytes{0x00, 0x70, 0x00}}), false);
    s.op(kWritePattern, 0).raw({64, 0, 0x43}).op(kNetwork, 5).op(kTime).raw({50}).exchange().pull_all();
    s.op(kServerMisc, 2).op(kRespond).raw({0, 50, 4}).op(kNetwork, 4).op(kSendData, 15).raw({0, 255});
    s.op(kEndMessage).raw({0, 1}).exchange();
    seeds.push_back(s.bytes());
  }
  return seeds;
}

void write_seeds(const char* directory) {
  std::vector<Bytes> seeds = make_seeds();
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(directory) + "/fuzz_h3_connection-" + std::to_string(i);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      std::perror(path.c_str());
      std::exit(1);
    }
    std::fwrite(seeds[i].data(), 1, seeds[i].size(), file);
    std::fclose(file);
  }
  std::fprintf(stderr, "fuzz_h3_connection: %zu seeds written to %s\n", seeds.size(), directory);
}

}  // namespace

// WIRL_FUZZ_WRITE_SEEDS=<dir> writes the seeds into <dir> and exits
// (fuzz/make_corpus.py does this).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* directory = std::getenv("WIRL_FUZZ_WRITE_SEEDS")) {
    write_seeds(directory);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto world = std::make_unique<World>();
  if (!world->start()) {
    std::fprintf(stderr, "the in-memory handshake failed\n");
    std::abort();
  }
  ControlReader input(data, size);
  world->run(input);
  return 0;
}
