// Outgoing HTTP/2 frames: exact bytes of each control frame, header-block
// fragmentation, refusal of oversized payloads, and a round trip through the
// parser.
#include "h2/frame_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <tuple>
#include <vector>

#include "h2/frame_parser.h"
#include "test_bytes.h"

namespace wirl::h2 {
namespace {

using test::Bytes;
using test::to_hex;

// Lets the assertions compare hex text, so a mismatch prints readable bytes.
std::string hex_of(const ByteBuffer& buffer) { return to_hex(buffer.view()); }

// One writer call and the bytes it must produce. The expected text passes through from_hex and
// to_hex before the comparison, so the spaces between header fields are there for reading only.
struct WriterCase {
  const char* name;
  std::function<Error(ByteBuffer&)> write;
  const char* expected_hex;  // length type flags stream | payload
};

const std::array<uint8_t, 8> kOpaque = {1, 2, 3, 4, 5, 6, 7, 8};

// The length field counts payload bytes only. Stream ids and window increments are 31-bit values,
// so an input with the top bit set must lose it: 0xFFFFFFFF comes out as 7fffffff and 0x80000003
// as 00000003.
const WriterCase kWriterCases[] = {
    {"settings_ack", [](ByteBuffer& out) { return write_settings_ack(out); }, "000000 04 01 00000000"},
    {"ping_ack", [](ByteBuffer& out) { return write_ping_ack(out, kOpaque); },
     "000008 06 01 00000000 0102030405060708"},
    {"window_update_masks_increment", [](ByteBuffer& out) { return write_window_update(out, 5, 0xFFFFFFFF); },
     "000004 08 00 00000005 7fffffff"},
    {"goaway_masks_last_stream", [](ByteBuffer& out) { return write_goaway(out, 0x80000003, 0xB); },
     "000008 07 00 00000000 00000003 0000000b"},
    {"rst_stream", [](ByteBuffer& out) { return write_rst_stream(out, 7, 0x8); }, "000004 03 00 00000007 00000008"},
    {"frame_masks_stream_id",
     [](ByteBuffer& out) {
       const uint8_t payload[] = {'h', 'i'};
       return write_frame(out, FrameType::Data, frame_flags::kEndStream, 0xFFFFFFFF, payload);
     },
     "000002 00 01 7fffffff 6869"},
    {"local_settings",
     [](ByteBuffer& out) {
       // Each entry takes six bytes, a 16-bit identifier and a 32-bit value, so four entries give
       // the length 24, or 0x18. They must appear in array order, here 3, 6, 1, 5, and not sorted
       // by identifier.
       const SettingsEntry entries[] = {{setting_ids::kMaxConcurrentStreams, 128},
                                        {setting_ids::kMaxHeaderListSize, 65536},
                                        {setting_ids::kHeaderTableSize, 4096},
                                        {setting_ids::kMaxFrameSize, 16384}};
       return write_settings(out, entries);
     },
     "000018 04 00 00000000 0003 00000080 0006 00010000 0001 00001000 0005 00004000"},
    {"client_preface", [](ByteBuffer& out) { return write_client_preface(out); },
     "505249202a20485454502f322e300d0a0d0a534d0d0a0d0a"},
};

TEST(FrameWriterTest, WritesExactBytes) {
  for (const WriterCase& c : kWriterCases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    ASSERT_TRUE(out.append_byte(0xEE));  // existing output is kept
    ASSERT_EQ(c.write(out), Error::None);
    // The leading "ee" shows that the writer appends after the byte already present instead of
    // overwriting it.
    EXPECT_EQ(hex_of(out), "ee" + to_hex(test::from_hex(c.expected_hex)));
  }
}

TEST(FrameWriterTest, RefusesPayloadBeyondTwentyFourBits) {
  // One byte more than the frame length field can express.
  const Bytes too_long(kMaxFramePayloadLength + 1, 'x');
  ByteBuffer out;
  ASSERT_TRUE(out.append_byte(0xEE));
  EXPECT_EQ(write_frame(out, FrameType::Data, 0, 1, too_long), Error::LocalProtocol);
  EXPECT_EQ(out.size(), 1u) << "nothing may be appended on failure";
  // The refused call left one byte in the buffer, so it can be reused here. The largest payload
  // allowed must still go through.
  EXPECT_EQ(write_frame(out, FrameType::Data, 0, 1, std::span<const uint8_t>(too_long).first(kMaxFramePayloadLength)),
            Error::None);
  EXPECT_EQ(out.size(), 1 + kFrameHeaderSize + kMaxFramePayloadLength);
}

// A header block, the limits it is written under and the frames it must become. The frame lengths
// of a case add up to its block_size.
struct FragmentCase {
  const char* name;
  size_t block_size;
  uint32_t max_frame_size;
  bool end_stream;
  // Expected frames as {type, flags, payload length}.
  std::vector<std::tuple<FrameType, uint8_t, uint32_t>> frames;
};

constexpr uint8_t kEH = frame_flags::kEndHeaders, kES = frame_flags::kEndStream;
constexpr FrameType kH = FrameType::Headers, kC = FrameType::Continuation;

// END_HEADERS belongs on the last frame and END_STREAM on the HEADERS frame, even when
// CONTINUATION frames follow. 40000 bytes split into 16384 + 16384 + 7232. An empty block still
// needs one HEADERS frame, and a limit of 0 counts as 1, so three bytes become three frames.
const FragmentCase kFragmentCases[] = {
    {"empty_block", 0, 16384, false, {{kH, kEH, 0}}},
    {"fits_one_frame", 16384, 16384, true, {{kH, kEH | kES, 16384}}},
    {"one_byte_over", 16385, 16384, false, {{kH, 0, 16384}, {kC, kEH, 1}}},
    {"forty_thousand_bytes", 40000, 16384, false, {{kH, 0, 16384}, {kC, 0, 16384}, {kC, kEH, 7232}}},
    {"end_stream_on_headers_only", 40000, 16384, true, {{kH, kES, 16384}, {kC, 0, 16384}, {kC, kEH, 7232}}},
    {"limit_below_one_taken_as_one", 3, 0, false, {{kH, 0, 1}, {kC, 0, 1}, {kC, kEH, 1}}},
};

TEST(FrameWriterTest, SplitsHeaderBlocks) {
  for (const FragmentCase& c : kFragmentCases) {
    SCOPED_TRACE(c.name);
    Bytes block(c.block_size);
    // Neighbouring bytes always differ, so a byte lost or doubled at a fragment boundary shows up
    // in the final comparison.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    ByteBuffer out;
    ASSERT_EQ(write_header_block(out, 9, block, c.end_stream, c.max_frame_size), Error::None);

    Bytes reassembled;
    size_t offset = 0;
    for (const auto& [type, flags, length] : c.frames) {
      // Ends the test before a header is read past the output when fewer frames were written than
      // expected.
      ASSERT_LE(offset + kFrameHeaderSize, out.size());
      const FrameHeader header = read_frame_header(out.data() + offset);
      EXPECT_EQ(header.type, type);
      EXPECT_EQ(header.flags, flags);
      EXPECT_EQ(header.length, length);
      EXPECT_EQ(header.stream_id, 9u);
      offset += kFrameHeaderSize;
      reassembled.insert(reassembled.end(), out.data() + offset, out.data() + offset + header.length);
      offset += header.length;
    }
    EXPECT_EQ(offset, out.size()) << "no extra frames";
    EXPECT_EQ(reassembled, block);
  }
}

TEST(FrameWriterTest, ParserReadsWhatWriterWrites) {
  ByteBuffer out;
  const SettingsEntry settings[] = {{setting_ids::kInitialWindowSize, 1000}};
  // Longer than one 16384-byte frame, so the block becomes HEADERS plus CONTINUATION.
  const Bytes block(20000, 'b');
  const Bytes body = test::bytes_of("body");
  ASSERT_EQ(write_client_preface(out), Error::None);
  ASSERT_EQ(write_settings(out, settings), Error::None);
  ASSERT_EQ(write_header_block(out, 1, block, false), Error::None);
  ASSERT_EQ(write_frame(out, FrameType::Data, frame_flags::kEndStream, 1, body), Error::None);
  ASSERT_EQ(write_goaway(out, 1, error_codes::kNoError), Error::None);

  FrameParser parser(true);
  std::vector<Frame> frames;
  size_t consumed = 0;
  for (;;) {
    // Each call sees only the bytes not yet consumed. NeedData ends the loop before its size is
    // added, so consumed equals out.size() only if no partial frame is left over.
    const Result<ParseStep> step = parser.next(out.view().subspan(consumed));
    ASSERT_TRUE(step.ok()) << "at offset " << consumed;
    if (step.value().status == ParseStatus::NeedData) break;
    if (step.value().status == ParseStatus::Frame) frames.push_back(step.value().frame);
    consumed += step.value().size;
  }
  EXPECT_EQ(consumed, out.size());
  // SETTINGS, HEADERS, CONTINUATION, DATA and GOAWAY, in that order. The client preface is
  // consumed by a step that yields no frame.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(read_settings_entry(frames[0].payload, 0).value, 1000u);
  EXPECT_EQ(frames[1].content.size() + frames[2].content.size(), block.size());
  EXPECT_TRUE(frames[2].header.has_flag(frame_flags::kEndHeaders));
  EXPECT_EQ(test::text_of(frames[3].content), "body");
  EXPECT_EQ(read_goaway(frames[4]).last_stream_id, 1u);
}

}  // namespace
}  // namespace wirl::h2
