// HTTP/2 frame parsing: one table of good and bad inputs, each run whole, at
// every split point, byte by byte and with trailing bytes, through the same
// receive loop a connection uses.
#include "h2/frame_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace wirl::h2 {
namespace {

using test::Bytes;
using test::bytes_of;
using test::concat;

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                  kPushPromise = 0x5, kPing = 0x6, kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
// The value 0x1 is END_STREAM on DATA and HEADERS but ACK on SETTINGS and PING, so a flag has to
// be read together with its frame type.
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20;

// Builds a frame byte for byte, independently of the library's writer; the
// Length field may lie about the payload.
Bytes frame_with_length(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id, const Bytes& payload) {
  // The header is nine bytes in network byte order: 24-bit length, type, flags, 32-bit stream
  // word. The casts keep the low eight bits of each shift, so 16385 (0x4001) becomes 00 40 01. The
  // top bit of stream_id is written as given, which lets a case set the reserved bit.
  Bytes out = {static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
               type,
               flags,
               static_cast<uint8_t>(stream_id >> 24),
               static_cast<uint8_t>(stream_id >> 16),
               static_cast<uint8_t>(stream_id >> 8),
               static_cast<uint8_t>(stream_id)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes frame(uint8_t type, uint8_t flags, uint32_t stream_id, const Bytes& payload = {}) {
  return frame_with_length(static_cast<uint32_t>(payload.size()), type, flags, stream_id, payload);
}
Bytes zeros(size_t count) { return Bytes(count, 0); }

const Bytes kPreface = bytes_of("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
// An empty SETTINGS frame, nine bytes long. The parser wants SETTINGS before other frames, so
// cases put this one in front to get past that check to the frame they are about.
const Bytes kSettingsFrame = frame(kSettings, 0, 0);

// What one parse step produced, with the parser's header-block state after it.
struct Unit {
  int type;  // -1 for the client preface
  uint8_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  // The payload without pad length, priority fields and padding, while length keeps the full
  // payload size. Padded DATA of {2, 'h', 'i', 0, 0} has length 5 and content "hi".
  std::string content;
  // The stream whose header block still waits for CONTINUATION, or 0 when no block is open.
  uint32_t block_stream_after = 0;

  bool operator==(const Unit&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Unit.
// Flags are widened to int because a uint8_t would print as a character.
void PrintTo(const Unit& unit, std::ostream* os) {
  *os << "{type " << unit.type << " flags " << int{unit.flags} << " stream " << unit.stream_id << " length "
      << unit.length << " content '" << unit.content << "' block " << unit.block_stream_after << "}";
}

const Unit kPrefaceUnit{-1};
const Unit kSettingsUnit{kSettings};

// On an error the units parsed before it are kept, but final_state holds its default and says
// nothing about the parser, because run_parser returns before setting it.
struct RunResult {
  std::vector<Unit> units;
  Error error = Error::None;
  size_t fed_at_error = 0;  // input bytes delivered when the error was reported
  PrefaceState final_state = PrefaceState::Open;
};

// Feeds `input` in chunks ending at `boundaries` (ascending, the last equal to
// the input size) the way a connection does: append, parse until NeedData,
// drop what each step covered.
RunResult run_parser(bool is_server, const Bytes& input, const std::vector<size_t>& boundaries) {
  // The parser is handed the unread bytes afresh on each call and reports how many one step
  // covered; the position is kept here, in consumed. The buffer keeps growing, so bytes before
  // consumed are skipped, not erased.
  FrameParser parser(is_server);
  RunResult result;
  Bytes buffer;
  size_t consumed = 0;
  size_t fed = 0;
  for (size_t boundary : boundaries) {
    buffer.insert(buffer.end(), input.begin() + fed, input.begin() + boundary);
    fed = boundary;
    // One chunk can complete several units, so parsing goes on until NeedData. The bytes left over
    // stay in the buffer and are offered again together with the next chunk.
    for (;;) {
      const Result<ParseStep> step = parser.next(std::span<const uint8_t>(buffer).subspan(consumed));
      if (!step.ok()) {
        result.error = step.error();
        // This counts whole chunks delivered, so it names the exact failing byte just when the
        // input is fed one byte at a time. That is why check_case compares error_at with the
        // byte-wise run.
        result.fed_at_error = fed;
        return result;
      }
      if (step.value().status == ParseStatus::NeedData) break;
      const ParseStep& s = step.value();
      Unit unit{-1};
      if (s.status == ParseStatus::Frame) {
        // The content is turned into a string at once, because the next chunk may make the buffer
        // reallocate.
        unit = {static_cast<int>(s.frame.header.type), s.frame.header.flags, s.frame.header.stream_id,
                s.frame.header.length, test::text_of(s.frame.content)};
        // The step covers padding too: for the five-byte padded DATA it is 9 + 5 = 14, though the
        // content is two bytes. Advancing by the content size would put the next read in the
        // middle of this frame.
        EXPECT_EQ(s.size, kFrameHeaderSize + s.frame.header.length);
        EXPECT_EQ(s.frame.payload.size(), s.frame.header.length);
      } else {
        EXPECT_EQ(s.size, kPreface.size());
      }
      // Read after the step, so it shows the effect of this frame: HEADERS without END_HEADERS on
      // stream 1 leaves 1, and the CONTINUATION that carries END_HEADERS puts it back to 0.
      unit.block_stream_after = parser.header_block_stream_id();
      EXPECT_EQ(parser.header_block_open(), unit.block_stream_after != 0);
      result.units.push_back(unit);
      consumed += s.size;
    }
  }
  result.final_state = parser.preface_state();
  return result;
}

struct FrameCase {
  const char* name;
  bool is_server;
  Bytes input;
  std::vector<Unit> units;
  Error error = Error::None;
  // When non-zero, the error must be reported as soon as this many bytes have
  // arrived, not when the rest of a frame or preface does.
  size_t error_at = 0;
};

std::vector<FrameCase> good_cases() {
  const Bytes block_part = bytes_of("blk");
  // DATA of {3, 0, 0, 0} is a pad length and three bytes of padding, which leaves no content and
  // is still valid. The padded HEADERS row holds 1 pad length byte, 5 priority bytes, "blk" and 1
  // byte of padding, so its length is 10. Stream word 0x80000003 is reported as 3, but the
  // WINDOW_UPDATE payload keeps its own top bit. Strings with zero bytes are given a length, or
  // they would end at the first one.
  return {
      {"server_preface_then_settings", true, concat({kPreface, kSettingsFrame}), {kPrefaceUnit, kSettingsUnit}},
      {"settings_ack_accepted_as_first_frame", false, frame(kSettings, kAck, 0), {{kSettings, kAck}}},
      {"settings_with_two_entries", false, frame(kSettings, 0, 0, zeros(12)),
       {{kSettings, 0, 0, 12, std::string(12, '\0')}}},
      {"data", false, concat({kSettingsFrame, frame(kData, kEndStream, 1, bytes_of("hello"))}),
       {kSettingsUnit, {kData, kEndStream, 1, 5, "hello"}}},
      {"data_padded", false, concat({kSettingsFrame, frame(kData, kPadded, 1, {2, 'h', 'i', 0, 0})}),
       {kSettingsUnit, {kData, kPadded, 1, 5, "hi"}}},
      {"data_padded_length_one_pad_zero", false, concat({kSettingsFrame, frame(kData, kPadded, 1, {0})}),
       {kSettingsUnit, {kData, kPadded, 1, 1, ""}}},
      {"data_padded_only_padding", false, concat({kSettingsFrame, frame(kData, kPadded, 1, {3, 0, 0, 0})}),
       {kSettingsUnit, {kData, kPadded, 1, 4, ""}}},
      {"data_of_max_frame_size", false, concat({kSettingsFrame, frame(kData, 0, 1, Bytes(16384, 'x'))}),
       {kSettingsUnit, {kData, 0, 1, 16384, std::string(16384, 'x')}}},
      {"headers_padded_with_priority", false,
       concat({kSettingsFrame,
               frame(kHeaders, kPadded | kPriorityFlag | kEndHeaders, 3, concat({{1}, zeros(5), block_part, {0}}))}),
       {kSettingsUnit, {kHeaders, kPadded | kPriorityFlag | kEndHeaders, 3, 10, "blk"}}},
      {"headers_priority_fields_only", false,
       concat({kSettingsFrame, frame(kHeaders, kPriorityFlag | kEndHeaders, 3, zeros(5))}),
       {kSettingsUnit, {kHeaders, kPriorityFlag | kEndHeaders, 3, 5, ""}}},
      {"header_block_over_continuations", false,
       concat({kSettingsFrame, frame(kHeaders, kEndStream, 1, bytes_of("ab")),
               frame(kContinuation, 0, 1, bytes_of("cd")), frame(kContinuation, kEndHeaders, 1, bytes_of("ef")),
               frame(kData, 0, 1, bytes_of("x"))}),
       {kSettingsUnit,
        {kHeaders, kEndStream, 1, 2, "ab", 1},
        {kContinuation, 0, 1, 2, "cd", 1},
        {kContinuation, kEndHeaders, 1, 2, "ef", 0},
        {kData, 0, 1, 1, "x"}}},
      {"unknown_type_returned_for_skipping", false, concat({kSettingsFrame, frame(0x10, 0xFF, 5, bytes_of("xyz"))}),
       {kSettingsUnit, {0x10, 0xFF, 5, 3, "xyz"}}},
      {"priority_on_stream_zero_returned_for_skipping", false,
       concat({kSettingsFrame, frame(kPriority, 0, 0, zeros(5))}),
       {kSettingsUnit, {kPriority, 0, 0, 5, std::string(5, '\0')}}},
      {"reserved_bit_cleared", false,
       concat({kSettingsFrame, frame(kWindowUpdate, 0, 0x80000003, {0x80, 0, 0, 1})}),
       {kSettingsUnit, {kWindowUpdate, 0, 3, 4, std::string("\x80\0\0\x01", 4)}}},
      {"control_frames", false,
       concat({kSettingsFrame, frame(kRstStream, 0, 1, {0, 0, 0, 8}), frame(kPing, kAck, 0, bytes_of("12345678")),
               frame(kGoaway, 0, 0, concat({zeros(8), bytes_of("dbg")})), frame(kWindowUpdate, 0, 0, {0, 0, 1, 0})}),
       {kSettingsUnit,
        {kRstStream, 0, 1, 4, std::string("\0\0\0\x08", 4)},
        {kPing, kAck, 0, 8, "12345678"},
        {kGoaway, 0, 0, 11, std::string(8, '\0') + "dbg"},
        {kWindowUpdate, 0, 0, 4, std::string("\0\0\x01\0", 4)}}},
  };
}

std::vector<FrameCase> bad_cases() {
  // HEADERS without END_HEADERS leaves a block open on stream 1, and the next frame must then be
  // CONTINUATION on that stream. The rows built on this also try an unknown type, which outside a
  // block is returned for skipping.
  const Bytes open_block = concat({kSettingsFrame, frame(kHeaders, 0, 1, bytes_of("ab"))});
  const std::vector<Unit> open_block_units = {kSettingsUnit, {kHeaders, 0, 1, 2, "ab", 1}};
  // With this offset the over-long frame must be refused at byte 9 + 9 = 18, when its header is
  // complete, without waiting for the 16385 payload bytes.
  const size_t after_settings = kSettingsFrame.size();
  // Size errors and protocol errors are told apart. Padded DATA with no payload lacks the pad
  // length byte, a size error; with the single byte {1} it claims padding that is not there, a
  // protocol error. Padded HEADERS with priority, seven bytes and pad length 2 has 7 - 1 - 2 = 4
  // left for five priority bytes, again a size error. A wrong preface fails at the first byte that
  // differs: byte 1 for "GET", byte 24 for a bad last character.
  return {
      {"http1_request_refused_at_first_byte", true, bytes_of("GET / HTTP/1.1\r\n"), {}, Error::ProtocolViolation, 1},
      {"preface_last_byte_wrong", true, bytes_of("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r"), {}, Error::ProtocolViolation, 24},
      {"server_first_frame_not_settings", true, concat({kPreface, frame(kHeaders, kEndHeaders, 1, {})}), {kPrefaceUnit},
       Error::ProtocolViolation},
      {"client_first_frame_ping", false, frame(kPing, 0, 0, zeros(8)), {}, Error::ProtocolViolation},
      {"length_over_limit_refused_before_payload", false,
       concat({kSettingsFrame, frame_with_length(16385, kData, 0, 1, Bytes(16385, 'x'))}), {kSettingsUnit},
       Error::FrameSizeError, after_settings + kFrameHeaderSize},
      {"settings_ack_with_payload", false, frame(kSettings, kAck, 0, zeros(6)), {}, Error::FrameSizeError},
      {"settings_of_seven_bytes", false, frame(kSettings, 0, 0, zeros(7)), {}, Error::FrameSizeError},
      {"ping_of_nine_bytes", false, concat({kSettingsFrame, frame(kPing, 0, 0, zeros(9))}), {kSettingsUnit},
       Error::FrameSizeError},
      {"goaway_of_seven_bytes", false, concat({kSettingsFrame, frame(kGoaway, 0, 0, zeros(7))}), {kSettingsUnit},
       Error::FrameSizeError},
      {"window_update_of_five_bytes", false, concat({kSettingsFrame, frame(kWindowUpdate, 0, 0, zeros(5))}),
       {kSettingsUnit}, Error::FrameSizeError},
      {"rst_stream_of_three_bytes", false, concat({kSettingsFrame, frame(kRstStream, 0, 1, zeros(3))}), {kSettingsUnit},
       Error::FrameSizeError},
      {"priority_of_four_bytes", false, concat({kSettingsFrame, frame(kPriority, 0, 1, zeros(4))}), {kSettingsUnit},
       Error::FrameSizeError},
      {"padded_data_empty", false, concat({kSettingsFrame, frame(kData, kPadded, 1, {})}), {kSettingsUnit},
       Error::FrameSizeError},
      {"padded_data_pad_fills_payload", false, concat({kSettingsFrame, frame(kData, kPadded, 1, {1})}), {kSettingsUnit},
       Error::ProtocolViolation},
      {"padded_headers_pad_too_long", false, concat({kSettingsFrame, frame(kHeaders, kPadded, 1, {5, 0, 0})}),
       {kSettingsUnit}, Error::ProtocolViolation},
      {"headers_priority_too_short", false, concat({kSettingsFrame, frame(kHeaders, kPriorityFlag, 1, zeros(4))}),
       {kSettingsUnit}, Error::FrameSizeError},
      {"headers_priority_too_short_after_padding", false,
       concat({kSettingsFrame, frame(kHeaders, kPadded | kPriorityFlag, 1, concat({{2}, zeros(6)}))}), {kSettingsUnit},
       Error::FrameSizeError},
      {"data_on_stream_zero", false, concat({kSettingsFrame, frame(kData, 0, 0, {})}), {kSettingsUnit},
       Error::ProtocolViolation},
      {"headers_on_stream_zero", false, concat({kSettingsFrame, frame(kHeaders, kEndHeaders, 0, {})}), {kSettingsUnit},
       Error::ProtocolViolation},
      {"rst_stream_on_stream_zero", false, concat({kSettingsFrame, frame(kRstStream, 0, 0, zeros(4))}), {kSettingsUnit},
       Error::ProtocolViolation},
      {"settings_on_a_stream", false, frame(kSettings, 0, 1, {}), {}, Error::ProtocolViolation},
      {"ping_on_a_stream", false, concat({kSettingsFrame, frame(kPing, 0, 1, zeros(8))}), {kSettingsUnit},
       Error::ProtocolViolation},
      {"goaway_on_a_stream", false, concat({kSettingsFrame, frame(kGoaway, 0, 1, zeros(8))}), {kSettingsUnit},
       Error::ProtocolViolation},
      {"push_promise", false, concat({kSettingsFrame, frame(kPushPromise, kEndHeaders, 1, zeros(4))}), {kSettingsUnit},
       Error::ProtocolViolation},
      {"continuation_without_block", false, concat({kSettingsFrame, frame(kContinuation, kEndHeaders, 1, {})}),
       {kSettingsUnit}, Error::ProtocolViolation},
      {"continuation_after_block_ended", false,
       concat({kSettingsFrame, frame(kHeaders, kEndHeaders, 1, {}), frame(kContinuation, kEndHeaders, 1, {})}),
       {kSettingsUnit, {kHeaders, kEndHeaders, 1, 0, ""}}, Error::ProtocolViolation},
      {"data_inside_block", false, concat({open_block, frame(kData, 0, 1, {})}), open_block_units,
       Error::ProtocolViolation},
      {"continuation_on_other_stream", false, concat({open_block, frame(kContinuation, kEndHeaders, 3, {})}),
       open_block_units, Error::ProtocolViolation},
      {"unknown_type_inside_block", false, concat({open_block, frame(0x10, 0, 1, {})}), open_block_units,
       Error::ProtocolViolation},
      {"priority_inside_block", false, concat({open_block, frame(kPriority, 0, 1, zeros(5))}), open_block_units,
       Error::ProtocolViolation},
      {"settings_inside_block", false, concat({open_block, frame(kSettings, 0, 0, {})}), open_block_units,
       Error::ProtocolViolation},
  };
}

// Runs one row under several chunkings and expects the same units and error each time, since
// framing must not depend on how the bytes were cut up on the way. The checks are EXPECT, so one
// mismatch does not hide the others.
void check_case(const FrameCase& c) {
  SCOPED_TRACE(c.name);
  const size_t size = c.input.size();
  const RunResult whole = run_parser(c.is_server, c.input, {size});
  EXPECT_EQ(whole.units, c.units);
  EXPECT_EQ(whole.error, c.error);

  std::vector<size_t> byte_by_byte;
  for (size_t i = 1; i <= size; ++i) byte_by_byte.push_back(i);
  const RunResult bytewise = run_parser(c.is_server, c.input, byte_by_byte);
  EXPECT_EQ(bytewise.units, c.units);
  EXPECT_EQ(bytewise.error, c.error);
  if (c.error_at != 0) {
    EXPECT_EQ(bytewise.fed_at_error, c.error_at);
  }

  // Two-way splits; large inputs are split at a sample of points.
  const size_t stride = size > 512 ? size / 97 : 1;
  // The row with 16384 bytes of DATA is 9 + 9 + 16384 = 16402 bytes long, so its stride is 16402 /
  // 97 = 169 and 98 splits run instead of 16401. The split starts at 1 and stays below size, so
  // neither part is empty.
  for (size_t split = 1; split < size; split += stride) {
    const RunResult two_parts = run_parser(c.is_server, c.input, {split, size});
    EXPECT_EQ(two_parts.units, c.units) << "split at " << split;
    EXPECT_EQ(two_parts.error, c.error) << "split at " << split;
  }

  // Trailing bytes that do not complete anything must change nothing.
  if (c.error == Error::None) {
    // Eight zeros are one byte short of a frame header, so the parser must ask for more. While the
    // client preface is awaited, zeros would be a wrong preface and an error, so a true prefix is
    // used there.
    const Bytes trailing = whole.final_state == PrefaceState::AwaitingClientPreface ? bytes_of("PRI") : zeros(8);
    const Bytes extended = concat({c.input, trailing});
    const RunResult with_trailing = run_parser(c.is_server, extended, {extended.size()});
    EXPECT_EQ(with_trailing.units, c.units);
    EXPECT_EQ(with_trailing.error, Error::None);
  }
}

TEST(FrameParserTest, GoodFrames) {
  for (const FrameCase& c : good_cases()) check_case(c);
}

TEST(FrameParserTest, BadFrames) {
  for (const FrameCase& c : bad_cases()) check_case(c);
}

TEST(FrameParserTest, TracksPrefaceState) {
  FrameParser server(true);
  EXPECT_EQ(server.preface_state(), PrefaceState::AwaitingClientPreface);
  const Bytes input = concat({kPreface, kSettingsFrame});
  // Although input holds both units, one call covers just the preface, so the state moves a single
  // step. The caller has to cut those bytes off before the next call.
  Result<ParseStep> step = server.next(input);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(server.preface_state(), PrefaceState::AwaitingSettings);
  step = server.next(std::span<const uint8_t>(input).subspan(kPreface.size()));
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(server.preface_state(), PrefaceState::Open);

  FrameParser client(false);
  // A client receives no preface string, so its parser starts by waiting for SETTINGS.
  EXPECT_EQ(client.preface_state(), PrefaceState::AwaitingSettings);
}

TEST(FrameParserTest, ReadsFixedLayoutPayloads) {
  // RST_STREAM 00 00 01 02 must read as 0x102, which a read in the wrong byte order would miss.
  // WINDOW_UPDATE FF FF FF FF must read as 0x7FFFFFFF, with the reserved top bit dropped. In
  // GOAWAY the first eight bytes are the stream id and error code, and the rest is debug data.
  const Bytes input = concat({kSettingsFrame, frame(kRstStream, 0, 1, {0, 0, 1, 2}),
                              frame(kGoaway, 0, 0, {0x80, 0, 0, 7, 0, 0, 0, 0x0B, 'h', 'i'}),
                              frame(kWindowUpdate, 0, 9, {0xFF, 0xFF, 0xFF, 0xFF}),
                              frame(kPing, 0, 0, bytes_of("abcdefgh"))});
  FrameParser parser(false);
  std::vector<Frame> frames;
  size_t consumed = 0;
  for (;;) {
    const Result<ParseStep> step = parser.next(std::span<const uint8_t>(input).subspan(consumed));
    ASSERT_TRUE(step.ok());
    if (step.value().status == ParseStatus::NeedData) break;
    frames.push_back(step.value().frame);
    consumed += step.value().size;
  }
  // Index 0 is the leading SETTINGS frame, so the frames read below are 1 to 4. ASSERT ends the
  // test on a wrong count, before the indexing could run past the end.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(read_rst_stream_error_code(frames[1]), 0x102u);
  const GoawayFields goaway = read_goaway(frames[2]);
  EXPECT_EQ(goaway.last_stream_id, 7u);  // reserved bit cleared
  EXPECT_EQ(goaway.error_code, error_codes::kEnhanceYourCalm);
  EXPECT_EQ(test::text_of(goaway.debug_data), "hi");
  EXPECT_EQ(read_window_update_increment(frames[3]), 0x7FFFFFFFu);
  EXPECT_EQ(test::text_of(read_ping_data(frames[4])), "abcdefgh");
}

}  // namespace
}  // namespace wirl::h2

namespace wirl::h2 {
namespace {

// An empty read before any byte of the preface is simply "need more data"
// (it once reached memcmp with a null pointer).
TEST(FrameParserPreface, EmptyInputNeedsData) {
  FrameParser parser(true);
  // The empty span has size 0 and a null data pointer. The result is a success with NeedData, and
  // the state does not move, so a later call can still match the preface from its first byte.
  Result<ParseStep> step = parser.next({});
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step.value().status, ParseStatus::NeedData);
  EXPECT_EQ(parser.preface_state(), PrefaceState::AwaitingClientPreface);
}

}  // namespace
}  // namespace wirl::h2
