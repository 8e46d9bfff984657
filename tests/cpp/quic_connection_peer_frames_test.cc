// Frames a misbehaving peer can send on an established connection and what
// the connection does with them: NEW_TOKEN in either direction (RFC 9000
// §19.7) and CRYPTO data that changes bytes already received or floods the
// reassembly (RFC 9000 §19.6). The frames travel in real 1-RTT packets, put
// on the wire by the peer's send_frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "quic/connection.h"
#include "quic/frame_writer.h"
#include "quic_pair.h"

namespace wirl::quic {
namespace {

using testing::bytes_of;
using testing::Datagram;
using testing::drain;
using testing::QuicPair;

// Sends `frames` from `from` in one 1-RTT packet and delivers every queued
// datagram to `to`; returns the receiver's first error.
Error send_frames(QuicPair& pair, QuicConnection& from, QuicConnection& to, std::span<const uint8_t> frames) {
  EXPECT_EQ(from.send_frames(frames), Error::None);
  for (const Datagram& datagram : drain(from))
    if (Error error = to.receive_datagram(datagram, pair.now); error != Error::None) return error;
  return Error::None;
}

// Delivers what `from` has queued (its close, say) to `to`.
void deliver(QuicPair& pair, QuicConnection& from, QuicConnection& to) {
  for (const Datagram& datagram : drain(from)) EXPECT_EQ(to.receive_datagram(datagram, pair.now), Error::None);
}

// The receiver closed with transport error `code` and the sender learnt it.
void expect_transport_close(QuicPair& pair, QuicConnection& sender, QuicConnection& receiver, uint64_t code) {
  EXPECT_TRUE(receiver.is_closed());
  deliver(pair, receiver, sender);
  ASSERT_TRUE(sender.peer_close().has_value());
  EXPECT_EQ(sender.peer_close()->error_code, code);
  EXPECT_FALSE(sender.peer_close()->is_application);
}

// The receiver closed with PROTOCOL_VIOLATION and the sender learnt it.
void expect_protocol_violation_close(QuicPair& pair, QuicConnection& sender, QuicConnection& receiver) {
  expect_transport_close(pair, sender, receiver, 0x0a);
}

TEST(QuicPeerFrames, NewTokenIsForClientsOnly) {
  struct Case {
    const char* name;
    bool from_server;
    std::vector<uint8_t> frame;
    Error error;    // None: accepted
    uint64_t code;  // of the receiver's close
  };
  const Case cases[] = {
      // RFC 9000 §19.7: a client keeps a token for a later connection.
      {"server to client", true, {0x07, 0x04, 't', 'o', 'k', 'n'}, Error::None, 0},
      // RFC 9000 §19.7: a server receiving NEW_TOKEN closes the connection.
      {"client to server", false, {0x07, 0x04, 't', 'o', 'k', 'n'}, Error::ProtocolViolation, 0x0a},
      // RFC 9000 §19.7: an empty token is a FRAME_ENCODING_ERROR.
      {"empty token to client", true, {0x07, 0x00}, Error::FrameEncodingError, 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      QuicPair pair;
      ASSERT_EQ(pair.exchange(), Error::None);
      QuicConnection& sender = c.from_server ? *pair.server : pair.client;
      QuicConnection& receiver = c.from_server ? pair.client : *pair.server;
      Error error = send_frames(pair, sender, receiver, c.frame);
      if (c.error != Error::None) {
        EXPECT_EQ(error, c.error);
        expect_transport_close(pair, sender, receiver, c.code);
        return;
      }
      EXPECT_EQ(error, Error::None);
      EXPECT_FALSE(receiver.is_closed());
      // The packet is acknowledged by the next flush, and the connection goes on.
      ASSERT_EQ(receiver.flush(), Error::None);
      EXPECT_EQ(drain(receiver).size(), 1u);
      ASSERT_EQ(pair.exchange(), Error::None);
      EXPECT_FALSE(pair.client.is_closed());
      EXPECT_FALSE(pair.server->is_closed());
    }();
  }
}

// A NewSessionTicket handshake message (RFC 8446 §4.6.1): lifetime, age_add,
// a one-byte nonce, a short ticket and no extensions.
std::vector<uint8_t> new_session_ticket(uint8_t ticket_byte) {
  std::vector<uint8_t> body = {0x00, 0x00, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04, 0x01, 0x00, 0x00, 0x04};
  body.insert(body.end(), 4, ticket_byte);
  body.insert(body.end(), {0x00, 0x00});
  std::vector<uint8_t> message = {0x04, 0x00, 0x00, static_cast<uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

std::vector<uint8_t> crypto_frame(uint64_t offset, std::span<const uint8_t> data) {
  ByteBuffer out;
  EXPECT_EQ(append_crypto_frame(out, offset, data), Error::None);
  return {out.view().begin(), out.view().end()};
}

TEST(QuicPeerFrames, CryptoBytesReceivedTwiceMustNotChange) {
  // CRYPTO data is compared with what was received at the same offsets,
  // whether the TLS layer has consumed it already or it waits out of order:
  // a change closes the connection with PROTOCOL_VIOLATION; an identical
  // copy (a retransmission) is accepted.
  struct Case {
    const char* name;
    bool delivered;  // the first copy reaches the client's TLS layer
    bool changed;
  };
  const Case cases[] = {
      {"consumed ticket, same bytes", true, false},
      {"consumed ticket, one byte changed", true, true},
      {"held out of order, same bytes", false, false},
      {"held out of order, one byte changed", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      QuicPair pair;
      ASSERT_EQ(pair.exchange(), Error::None);
      // 1-RTT CRYPTO from the server: at offset 0 a ticket the client's TLS
      // accepts, further on bytes that wait for the gap before them.
      uint64_t offset = c.delivered ? 0 : 100;
      std::vector<uint8_t> first = new_session_ticket(0x61);
      ASSERT_EQ(send_frames(pair, *pair.server, pair.client, crypto_frame(offset, first)), Error::None);
      std::vector<uint8_t> again = new_session_ticket(c.changed ? 0x62 : 0x61);
      Error error = send_frames(pair, *pair.server, pair.client, crypto_frame(offset, again));
      if (c.changed) {
        EXPECT_EQ(error, Error::ProtocolViolation);
        expect_protocol_violation_close(pair, *pair.server, pair.client);
      } else {
        EXPECT_EQ(error, Error::None);
        EXPECT_FALSE(pair.client.is_closed());
      }
    }();
  }
}

TEST(QuicPeerFrames, OutOfOrderCryptoIsHeldWithinItsBounds) {
  // The client sends 1-RTT CRYPTO chunks the server must hold, with a gap
  // before each; the chunk that exceeds a bound closes the connection.
  struct Case {
    const char* name;
    size_t chunk_size;
    size_t chunks_accepted;
  };
  const Case cases[] = {
      {"chunk count", 1, kMaxCryptoChunks},
      {"held bytes", 1024, kMaxCryptoChunkBytes / 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      QuicPair pair;
      ASSERT_EQ(pair.exchange(), Error::None);
      std::vector<uint8_t> chunk(c.chunk_size, 0x33);
      uint64_t offset = 1;
      std::vector<uint8_t> frames;
      auto queue_chunk = [&](size_t size) {
        std::vector<uint8_t> frame = crypto_frame(offset, std::span(chunk).first(size));
        frames.insert(frames.end(), frame.begin(), frame.end());
        offset += size + 1;  // the next chunk leaves a one-byte gap
      };
      for (size_t i = 0; i < c.chunks_accepted; ++i) {
        queue_chunk(c.chunk_size);
        if (frames.size() > 1000 || i + 1 == c.chunks_accepted) {
          ASSERT_EQ(send_frames(pair, pair.client, *pair.server, frames), Error::None) << "chunk " << i;
          deliver(pair, *pair.server, pair.client);
          frames.clear();
        }
      }
      EXPECT_FALSE(pair.server->is_closed());
      queue_chunk(1);
      EXPECT_EQ(send_frames(pair, pair.client, *pair.server, frames), Error::ProtocolViolation);
      expect_protocol_violation_close(pair, pair.client, *pair.server);
    }();
  }
}

}  // namespace
}  // namespace wirl::quic
