// Splits a connection's received bytes into HTTP/2 frames, one at a time, and
// applies the framing rules of RFC 9113 that do not depend on stream state:
// the client preface, frame lengths, the first-frame-is-SETTINGS rule, the
// stream identifiers each type allows, padding, and the rule that a header
// block is an unbroken run of HEADERS and CONTINUATION frames. What a frame
// means for streams and the connection is for the connection to decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "h2/frame.h"

namespace wirl::h2 {

// Where the connection stands in its opening exchange (RFC 9113 §3.4): a
// server first waits for the client's 24-byte preface, and both roles then
// require the peer's first frame to be SETTINGS.
enum class PrefaceState : uint8_t { AwaitingClientPreface, AwaitingSettings, Open };

enum class ParseStatus : uint8_t {
  NeedData,       // the input holds no complete unit yet; nothing to consume
  ClientPreface,  // the client preface was recognised (server only)
  Frame,          // `frame` holds a frame that passed the framing rules
};

struct ParseStep {
  ParseStatus status = ParseStatus::NeedData;
  // Bytes of the input this step covers: 24 for the preface, 9 + Length for a
  // frame, 0 for NeedData. The caller consumes them once it has handled the step.
  size_t size = 0;
  Frame frame;
};

// One per connection. The parser keeps only the preface state and the open
// header block; the connection keeps the input buffer and its read offset.
//
// Usage: call next() with the unconsumed input; handle the step; drop
// step.size bytes from the input; repeat until NeedData. Frame views point
// into the input passed to next() and stay valid as long as those bytes are
// neither moved nor freed.
//
// Frame types the engine does not act on are still returned: PRIORITY (its
// length checked, its stream not) and unknown types (0xA and above) are for
// the caller to skip. After an error the connection is failed and the parser
// must not be used again.
class FrameParser {
 public:
  // A server expects the client preface before the first frame; a client does not.
  // `max_frame_size` is the largest payload accepted (this endpoint's
  // SETTINGS_MAX_FRAME_SIZE).
  explicit FrameParser(bool is_server, uint32_t max_frame_size = kDefaultMaxFrameSize);

  // Parses the next unit at the start of `input`. Errors:
  //   ProtocolViolation  preface mismatch (reported at the first differing
  //                      byte); first frame not SETTINGS; a frame other than
  //                      CONTINUATION on the same stream inside a header
  //                      block; CONTINUATION outside one; PUSH_PROMISE; DATA,
  //                      HEADERS or RST_STREAM on stream 0; SETTINGS, PING or
  //                      GOAWAY on another stream; pad length not less than
  //                      the payload length.
  //   FrameSizeError     Length above max_frame_size (reported as soon as the
  //                      frame header has arrived); a length that breaks the
  //                      type's fixed layout; PADDED with an empty payload;
  //                      HEADERS with PRIORITY too short for the priority fields.
  // On returning a frame the parser has already advanced its own state: a
  // SETTINGS frame opens the connection, HEADERS without END_HEADERS opens a
  // header block, CONTINUATION with END_HEADERS closes it.
  Result<ParseStep> next(std::span<const uint8_t> input);

  PrefaceState preface_state() const { return preface_state_; }
  bool header_block_open() const { return header_block_stream_id_ != 0; }
  // The stream of the open header block, 0 when none is open.
  uint32_t header_block_stream_id() const { return header_block_stream_id_; }

 private:
  Result<ParseStep> next_preface(std::span<const uint8_t> input);
  Error check_frame(const FrameHeader& header) const;
  Error strip_padding_and_priority(Frame& frame) const;
  void advance_state(const FrameHeader& header);

  uint32_t max_frame_size_;
  PrefaceState preface_state_;
  uint32_t header_block_stream_id_ = 0;
};

// Decodes the 9-byte frame header at `bytes` (the reserved bit is cleared).
FrameHeader read_frame_header(const uint8_t* bytes);

}  // namespace wirl::h2
