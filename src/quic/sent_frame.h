// What one sent packet carried that must reach the peer (RFC 9000 §13.3):
// the record kept with the packet so that an acknowledgement can release it
// and a loss can queue it again. The library sends at most one such frame
// per packet (ACK and PADDING need no record), so one fixed-size record per
// packet is enough and sending never allocates for bookkeeping.
#pragma once

#include <cstdint>

namespace wirl::quic {

enum class SentFrameKind : uint8_t {
  None,  // nothing to deliver: ACK-only, CONNECTION_CLOSE, padding
  Ping,
  Crypto,             // level in `id`, range `offset`/`length`
  Stream,             // stream `id`, range `offset`/`length`, FIN in `flag`
  ResetStream,        // stream `id`
  StopSending,        // stream `id`
  MaxData,            // value in `offset`
  MaxStreamData,      // stream `id`, value in `offset`
  MaxStreams,         // direction in `flag` (true: bidirectional), value in `offset`
  DataBlocked,        // value in `offset`
  StreamDataBlocked,  // stream `id`, value in `offset`
  StreamsBlocked,     // direction in `flag`, value in `offset`
  NewConnectionId,    // sequence number in `id`
  RetireConnectionId, // sequence number in `id`
  PathChallenge,      // the 8 data bytes, big-endian, in `offset`
  PathResponse,       // nothing to send again; counted while in flight
  HandshakeDone,
  NewToken,  // the server's in-flight token record in `id`
};

struct SentFrame {
  SentFrameKind kind = SentFrameKind::None;
  bool flag = false;
  uint64_t id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;

  static SentFrame stream(uint64_t stream_id, uint64_t offset, uint64_t length, bool fin) {
    return {SentFrameKind::Stream, fin, stream_id, offset, length};
  }
  static SentFrame value(SentFrameKind kind, uint64_t value, uint64_t id = 0, bool flag = false) {
    return {kind, flag, id, value, 0};
  }
};

}  // namespace wirl::quic
