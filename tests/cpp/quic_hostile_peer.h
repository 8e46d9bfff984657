// A hostile client for flood tests against one server connection. A real
// handshake runs in memory (QuicPair); from then on the client is only a
// sealer: send() puts the frames a test chooses, valid or not, in one 1-RTT
// packet protected with the client's keys (QuicConnection::send_frames) and
// hands it to the server from the address the test names. The client never
// runs its scheduler, so nothing of its own leaves; answer() flushes the
// server as its application would when sending and delivers what
// the server queued to it, whose acknowledgements keep the client's sent
// packets (and so its sealing) going, and drop_answers() loses it instead,
// as a peer that never acknowledges would.
//
// Frames builds frame bytes with the library's own writers (append_* checks
// them), or raw bytes for what no writer would produce.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_buffer.h"
#include "quic/connection.h"
#include "quic/frame_writer.h"
#include "quic_pair.h"

namespace wirl::quic::testing {

class Frames {
 public:
  Frames& stream(uint64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin = false) {
    return check(append_stream_frame(bytes_, id, offset, data, fin));
  }
  Frames& reset_stream(uint64_t id, uint64_t code, uint64_t final_size) {
    return check(append_reset_stream_frame(bytes_, id, code, final_size));
  }
  Frames& stop_sending(uint64_t id, uint64_t code) { return check(append_stop_sending_frame(bytes_, id, code)); }
  Frames& ack(std::span<const AckRange> ranges, uint64_t delay = 0) {
    return check(append_ack_frame(bytes_, ranges, delay));
  }
  Frames& new_connection_id(uint64_t sequence, uint64_t retire_prior_to, std::span<const uint8_t> id,
                            const ResetToken& token) {
    return check(append_new_connection_id_frame(bytes_, sequence, retire_prior_to, id, token));
  }
  Frames& retire_connection_id(uint64_t sequence) {
    return check(append_retire_connection_id_frame(bytes_, sequence));
  }
  Frames& path_challenge(uint64_t data) {
    std::array<uint8_t, kPathDataLength> bytes{};
    for (size_t i = 0; i < kPathDataLength; ++i) bytes[i] = static_cast<uint8_t>(data >> (56 - 8 * i));
    return check(append_path_challenge_frame(bytes_, bytes));
  }
  Frames& ping() { return check(append_ping_frame(bytes_)); }
  Frames& padding(size_t count) { return check(append_padding(bytes_, count)); }
  Frames& raw(std::span<const uint8_t> bytes) {
    EXPECT_TRUE(bytes_.append(bytes));
    return *this;
  }

  std::span<const uint8_t> view() const { return bytes_.view(); }
  size_t size() const { return bytes_.size(); }
  void clear() { bytes_.clear(); }

 private:
  Frames& check(Error error) {
    EXPECT_EQ(error, Error::None);
    return *this;
  }
  ByteBuffer bytes_;
};

class HostilePeer {
 public:
  // The client's datagrams come from "peer" unless a test names another
  // address; the server's from "server".
  explicit HostilePeer(PairOptions options = {}) : pair(std::move(options)) {
    pair.client_address = {'p', 'e', 'e', 'r'};
    pair.server_address = {'s', 'e', 'r', 'v', 'e', 'r'};
    EXPECT_EQ(pair.exchange(), Error::None);
    EXPECT_TRUE(pair.established());
  }

  QuicConnection& server() { return *pair.server; }
  QuicConnection& client() { return pair.client; }

  // Opens a stream in the client's own table, so that what the server
  // sends about it (credit, resets) names a stream the client knows.
  uint64_t open_stream(bool bidirectional) {
    Result<uint64_t> id = pair.client.streams().open_stream(bidirectional);
    EXPECT_TRUE(id.ok());
    return id.ok() ? id.value() : 0;
  }

  // Seals `frames` in one 1-RTT packet and delivers it to the server from
  // `address` (empty: the client's usual address). Returns the server's
  // error: None when the packet was absorbed.
  Error send(const Frames& frames, std::span<const uint8_t> address = {}) { return send(frames.view(), address); }
  Error send(std::span<const uint8_t> frames, std::span<const uint8_t> address = {}) {
    EXPECT_EQ(pair.client.send_frames(frames), Error::None);
    Error first = Error::None;
    for (const Datagram& datagram : drain(pair.client)) {
      bytes_sent += datagram.size();
      Error error = address.empty() ? pair.to_server(datagram) : pair.server->receive_datagram(datagram, pair.now, address);
      if (first == Error::None) first = error;
    }
    return first;
  }

  // What the server sends now: its application, like any, builds packets
  // when it asks for datagrams (acknowledgements of 1-RTT packets included).
  std::vector<Datagram> server_datagrams() {
    EXPECT_EQ(pair.server->flush(), Error::None);
    return drain(*pair.server);
  }

  // Delivers the server's queued datagrams to the client; their count.
  size_t answer() {
    std::vector<Datagram> out = server_datagrams();
    for (const Datagram& datagram : out) {
      bytes_received += datagram.size();
      EXPECT_EQ(pair.to_client(datagram), Error::None);
    }
    // The client's acknowledgements of what arrived are built now and
    // reach the server ahead of the next send()'s frames.
    if (!out.empty()) {
      EXPECT_EQ(pair.client.flush(), Error::None);
    }
    return out.size();
  }
  // Throws the server's queued datagrams away; their count.
  size_t drop_answers() {
    std::vector<Datagram> out = server_datagrams();
    for (const Datagram& datagram : out) bytes_received += datagram.size();
    return out.size();
  }

  // The server's CONNECTION_CLOSE as the client read it off the wire, after
  // delivering what the server queued.
  std::optional<PeerClose> close() {
    answer();
    const std::optional<PeerClose>& close = pair.client.peer_close();
    if (!close) return std::nullopt;
    PeerClose copy;
    copy.error_code = close->error_code;
    copy.is_application = close->is_application;
    EXPECT_TRUE(copy.reason.append(close->reason.view()));
    return copy;
  }

  QuicPair pair;
  uint64_t bytes_sent = 0;      // by the hostile client since the handshake
  uint64_t bytes_received = 0;  // from the server since the handshake
};

}  // namespace wirl::quic::testing
