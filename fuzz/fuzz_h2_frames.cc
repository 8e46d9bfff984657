// Fuzzes the HTTP/2 frame parser in both roles, the SETTINGS payload parser
// and the header-block frame writer.
//
// The stream is parsed twice: whole, and fed in fuzzer-sized pieces the way a
// connection buffers its input (asking only while unparsed bytes remain);
// both runs must report the same units and end the same way. Every frame is checked against the framing rules the parser
// promises (lengths, stream identifiers, the first-frame rule, header-block
// continuity, padding and priority removal), re-written with write_frame
// byte for byte, and read with the fixed-layout readers. SETTINGS payloads
// are applied to one record per connection and compared with a model;
// HEADERS fragments are split by write_header_block and must parse back.
//
// Input layout:
//   byte 0   bit 0: server role; bit 1 (server): prepend a valid client
//            preface; bits 2-3: max frame size 16384, 2^24 - 1, 64 or 0
//   byte 1   piece size of the second run (0: one piece)
//   the rest the peer's bytes
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "h2/frame.h"
#include "h2/frame_parser.h"
#include "h2/frame_writer.h"
#include "h2/settings.h"

namespace {

using namespace wirl::h2;
using wirl::Error;
using wirl::Result;
using wirl::fuzz::Bytes;
using wirl::fuzz::same_bytes;

// One unit as reported, with offsets relative to the stream.
struct Unit {
  ParseStatus status;
  size_t offset;
  size_t size;
  FrameHeader header;
  // Held as 0 for empty content, whose view need not point anywhere in particular.
  size_t content_offset;
  size_t content_size;

  // Positions are compared as offsets, and the header field by field, so two units are equal when
  // they cover the same bytes and were read alike.
  bool operator==(const Unit& other) const {
    return status == other.status && offset == other.offset && size == other.size &&
           header.length == other.header.length && header.type == other.header.type &&
           header.flags == other.header.flags && header.stream_id == other.header.stream_id &&
           content_offset == other.content_offset && content_size == other.content_size;
  }
};

struct Run {
  std::vector<Unit> units;
  Error error = Error::None;  // None: ended on NeedData
  // Bytes covered by complete units. After an error or a final NeedData it is the start of the
  // unit that was not reported.
  size_t consumed = 0;
};

// The settings model: RFC 9113 §6.5.2 applied entry by entry.
Result<SettingsChange> model_apply_settings(std::span<const uint8_t> payload, H2Settings& settings) {
  // An incomplete last entry rejects the whole payload before anything is applied.
  if (payload.size() % 6 != 0) return Error::FrameSizeError;
  int64_t before = settings.initial_window_size;
  bool saw_window = false;
  // Entries take effect in order, and those before a bad one stay applied. Setting 3 to 100 and
  // then setting 2 to 2 returns ProtocolViolation with max_concurrent_streams at 100; the record
  // is compared after errors too, so this matters.
  for (size_t at = 0; at < payload.size(); at += 6) {
    uint16_t id = read_u16(payload.data() + at);
    uint32_t value = read_u32(payload.data() + at + 2);
    if (id == 1) settings.header_table_size = value;
    if (id == 2) {
      if (value > 1) return Error::ProtocolViolation;
      settings.enable_push = value == 1;
    }
    if (id == 3) settings.max_concurrent_streams = value;
    if (id == 4) {
      // The range is tested before the cast, so the signed field cannot become negative.
      if (value > 0x7FFFFFFF) return Error::FlowControlError;
      settings.initial_window_size = static_cast<int32_t>(value);
      saw_window = true;
    }
    if (id == 5) {
      if (value < 16384 || value > 0xFFFFFF) return Error::ProtocolViolation;
      settings.max_frame_size = value;
    }
    // Unknown identifiers match none of the tests and are skipped, as HTTP/2 requires.
    if (id == 6) settings.max_header_list_size = value;
  }
  SettingsChange change;
  // The change is measured over the whole payload: from 65535 through 100 to 70000 it is a single
  // delta of 4465. Setting the value it already had reports no change.
  if (saw_window && settings.initial_window_size != before) {
    change.initial_window_changed = true;
    change.initial_window_delta = settings.initial_window_size - before;
  }
  return change;
}

bool same_settings(const H2Settings& a, const H2Settings& b) {
  return a.header_table_size == b.header_table_size && a.max_concurrent_streams == b.max_concurrent_streams &&
         a.initial_window_size == b.initial_window_size && a.max_frame_size == b.max_frame_size &&
         a.max_header_list_size == b.max_header_list_size && a.enable_push == b.enable_push;
}

// A header-block fragment split into HEADERS and CONTINUATION frames must
// come back whole from a client-role parser.
void check_header_block_writer(std::span<const uint8_t> fragment, uint32_t stream_id, bool end_stream,
                               uint32_t split_size) {
  // The block is preceded by a SETTINGS acknowledgement because a fresh parser accepts nothing
  // else as the first frame. The client role is used since it needs no preface.
  wirl::ByteBuffer out;
  FUZZ_CHECK(write_settings_ack(out) == Error::None, "write_settings_ack failed");
  FUZZ_CHECK(write_header_block(out, stream_id, fragment, end_stream, split_size) == Error::None,
             "write_header_block failed");
  FrameParser parser(/*is_server=*/false, kMaxFramePayloadLength);
  std::span<const uint8_t> rest = out.view();
  Bytes block;
  bool first = true, ended = false;
  size_t frames = 0;
  while (!rest.empty()) {
    Result<ParseStep> step = parser.next(rest);
    // NeedData counts as a failure as well, because the buffer must hold whole frames only.
    FUZZ_CHECK(step.ok() && step.value().status == ParseStatus::Frame, "written frames do not parse");
    const Frame& frame = step.value().frame;
    rest = rest.subspan(step.value().size);
    if (frames++ == 0) continue;  // the SETTINGS ACK
    FUZZ_CHECK(!ended, "frames after END_HEADERS");
    FUZZ_CHECK(frame.header.type == (first ? FrameType::Headers : FrameType::Continuation), "frame types");
    FUZZ_CHECK(frame.header.stream_id == (stream_id & kStreamIdMask), "stream of a written block");
    // A split size of 0 counts as 1, as otherwise no piece could carry anything. For a fragment of
    // 10 bytes and a split of 4, pieces of 4, 4 and 2 pass.
    FUZZ_CHECK(frame.header.length <= (split_size < 1 ? 1 : split_size), "written frame above the split size");
    bool end_stream_flag = frame.header.has_flag(frame_flags::kEndStream);
    // Only the HEADERS frame may carry END_STREAM, even when the block goes on in CONTINUATION
    // frames.
    FUZZ_CHECK(end_stream_flag == (first && end_stream), "END_STREAM placement");
    block.insert(block.end(), frame.content.begin(), frame.content.end());
    ended = frame.header.has_flag(frame_flags::kEndHeaders);
    first = false;
  }
  // ended starts out false, so an empty fragment too must produce a HEADERS frame with
  // END_HEADERS.
  FUZZ_CHECK(ended && !parser.header_block_open(), "written block not closed");
  FUZZ_CHECK(same_bytes(block, fragment), "written block does not reassemble");
}

class FrameChecker {
 public:
  // Both arguments must match those given to the parser, since the checks use them as the promised
  // role and limit.
  FrameChecker(bool is_server, uint32_t max_frame_size) : is_server_(is_server), max_frame_size_(max_frame_size) {}

  // Checks one unit reported for `input` (the unconsumed bytes, which start
  // at stream offset `offset`) and records it.
  Unit check(const FrameParser& parser, const ParseStep& step, std::span<const uint8_t> input, size_t offset) {
    // Header and content stay zero for a preface, which has neither. For a frame they are filled
    // in at the end, after the checks.
    Unit unit{step.status, offset, step.size, {}, 0, 0};
    if (step.status == ParseStatus::ClientPreface) {
      // The preface may appear once, for a server, before any frame.
      FUZZ_CHECK(is_server_ && !preface_seen_ && frames_ == 0, "client preface reported out of place");
      FUZZ_CHECK(step.size == kClientPreface.size() &&
                     same_bytes(input.first(step.size),
                                {reinterpret_cast<const uint8_t*>(kClientPreface.data()), kClientPreface.size()}),
                 "client preface unit");
      preface_seen_ = true;
      FUZZ_CHECK(parser.preface_state() == PrefaceState::AwaitingSettings, "state after the preface");
      return unit;
    }
    FUZZ_CHECK(step.status == ParseStatus::Frame, "unit of unknown status");
    FUZZ_CHECK(!is_server_ || preface_seen_, "a server frame before the preface");
    const Frame& frame = step.frame;
    const FrameHeader& header = frame.header;
    // Comes before the raw header is read below, which needs nine bytes.
    FUZZ_CHECK(input.size() >= kFrameHeaderSize, "frame from a short input");
    const uint8_t* raw = input.data();
    // The header is decoded again by hand and not with the parser's own result. The length is
    // big-endian: bytes 00 01 05 mean 261.
    uint32_t length = uint32_t{raw[0]} << 16 | uint32_t{raw[1]} << 8 | raw[2];
    // The top bit of the stream identifier is reserved and ignored, so it is masked out before the
    // comparison.
    FUZZ_CHECK(header.length == length && static_cast<uint8_t>(header.type) == raw[3] && header.flags == raw[4] &&
                   header.stream_id == (read_u32(raw + 5) & 0x7FFFFFFF),
               "frame header fields differ from the bytes");
    FUZZ_CHECK(step.size == kFrameHeaderSize + length && step.size <= input.size(), "frame unit size");
    // With a limit of 0 this lets only empty frames through.
    FUZZ_CHECK(length <= max_frame_size_, "frame above max_frame_size");
    // The payload has to be a view into the input directly after the header, not a copy.
    FUZZ_CHECK(frame.payload.data() == raw + kFrameHeaderSize && frame.payload.size() == length, "payload view");
    FUZZ_CHECK(wirl::fuzz::lies_within(frame.content.data(), frame.content.size(), frame.payload.data(),
                                       frame.payload.size()) ||
                   frame.content.empty(),
               "content outside the payload");
    wirl::fuzz::touch(frame.payload);

    FUZZ_CHECK(frames_ > 0 || header.type == FrameType::Settings, "first frame is not SETTINGS");
    FUZZ_CHECK(header.type != FrameType::PushPromise, "PUSH_PROMISE accepted");
    // open_block_ still shows the state left by the previous frame here; it is updated only
    // further down. Zero can mean that no block is open because HEADERS on stream 0 is not
    // accepted.
    if (open_block_ != 0) {
      FUZZ_CHECK(header.type == FrameType::Continuation && header.stream_id == open_block_,
                 "header block interleaved");
    } else {
      FUZZ_CHECK(header.type != FrameType::Continuation, "CONTINUATION outside a header block");
    }
    check_layout(frame);
    check_content(frame);

    // The frame writer lays out the same bytes, reserved bit cleared.
    wirl::ByteBuffer rewritten;
    FUZZ_CHECK(write_frame(rewritten, header.type, header.flags, header.stream_id, frame.payload) == Error::None,
               "write_frame failed");
    Bytes expected(raw, raw + step.size);
    // Byte 5 is the highest byte of the stream identifier. The writer clears the reserved bit, so
    // an input of 80 00 00 01 has to come back as 00 00 00 01.
    expected[5] &= 0x7F;
    FUZZ_CHECK(same_bytes(rewritten.view(), expected), "write_frame does not reproduce the frame");

    bool ends_block = header.has_flag(frame_flags::kEndHeaders);
    // Follows the block the way the parser should, then compares the two. The parser has already
    // moved past this frame, so the update has to come before the comparison.
    if (header.type == FrameType::Headers && !ends_block) open_block_ = header.stream_id;
    if (header.type == FrameType::Continuation && ends_block) open_block_ = 0;
    FUZZ_CHECK(parser.header_block_stream_id() == open_block_, "header-block state differs");
    FUZZ_CHECK(parser.preface_state() == PrefaceState::Open, "connection not open after a frame");
    ++frames_;

    unit.header = header;
    // Turns the pointer into a stream offset: a padded DATA frame at offset 100 has its content at
    // 100 + 9 + 1 = 110.
    unit.content_offset = offset + static_cast<size_t>(frame.content.data() - raw);
    if (frame.content.empty()) unit.content_offset = 0;
    unit.content_size = frame.content.size();
    return unit;
  }

 private:
  // The first switch checks the stream identifier, the second the length. WINDOW_UPDATE is missing
  // from the first because it is valid both on stream 0 and on others. Lengths are checked before
  // the fixed-layout readers run, as these rely on the bytes being there.
  static void check_layout(const Frame& frame) {
    const FrameHeader& h = frame.header;
    switch (h.type) {
      case FrameType::Data:
      case FrameType::Headers:
      case FrameType::RstStream:
      case FrameType::Continuation:
        FUZZ_CHECK(h.stream_id != 0, "stream frame on stream 0");
        break;
      case FrameType::Settings:
      case FrameType::Ping:
      case FrameType::Goaway:
        FUZZ_CHECK(h.stream_id == 0, "connection frame on a stream");
        break;
      default:
        break;
    }
    switch (h.type) {
      case FrameType::Priority:
        FUZZ_CHECK(h.length == 5, "PRIORITY length");
        break;
      case FrameType::RstStream:
        FUZZ_CHECK(h.length == 4, "RST_STREAM length");
        (void)read_rst_stream_error_code(frame);
        break;
      case FrameType::WindowUpdate:
        FUZZ_CHECK(h.length == 4, "WINDOW_UPDATE length");
        FUZZ_CHECK(read_window_update_increment(frame) <= 0x7FFFFFFF, "increment above 31 bits");
        break;
      case FrameType::Settings:
        // An acknowledgement must be empty; otherwise the payload is a whole number of 6-byte
        // entries, possibly none.
        FUZZ_CHECK(h.has_flag(frame_flags::kAck) ? h.length == 0 : h.length % 6 == 0, "SETTINGS length");
        break;
      case FrameType::Ping:
        FUZZ_CHECK(h.length == 8, "PING length");
        FUZZ_CHECK(read_ping_data(frame).data() == frame.payload.data(), "PING data view");
        break;
      case FrameType::Goaway: {
        FUZZ_CHECK(h.length >= 8, "GOAWAY length");
        GoawayFields goaway = read_goaway(frame);
        FUZZ_CHECK(goaway.last_stream_id <= 0x7FFFFFFF, "GOAWAY last stream above 31 bits");
        // The debug data is what follows the last stream identifier and the error code, 4 bytes
        // each: a length of 20 leaves 12 bytes.
        FUZZ_CHECK(goaway.debug_data.size() == h.length - 8 &&
                       (goaway.debug_data.empty() || goaway.debug_data.data() == frame.payload.data() + 8),
                   "GOAWAY debug data view");
        break;
      }
      default:
        break;
    }
  }

  // Works out the content from the payload in wire order: pad length byte, priority fields,
  // content, padding. A HEADERS payload of 20 bytes with both flags and a padding of 4 shrinks to
  // 15 and then to 10 bytes, starting at payload offset 6. Other types keep their whole payload.
  static void check_content(const Frame& frame) {
    const FrameHeader& h = frame.header;
    std::span<const uint8_t> expected = frame.payload;
    if (h.type == FrameType::Data || h.type == FrameType::Headers) {
      if (h.has_flag(frame_flags::kPadded)) {
        // The pad length byte is part of the payload: in 5 bytes a padding of 4 is valid and
        // leaves no content, while 5 is too much.
        FUZZ_CHECK(!expected.empty() && expected[0] < expected.size(), "padding not smaller than the payload");
        size_t pad = expected[0];
        expected = expected.subspan(1, expected.size() - 1 - pad);
      }
      if (h.type == FrameType::Headers && h.has_flag(frame_flags::kPriority)) {
        FUZZ_CHECK(expected.size() >= 5, "priority fields missing");
        expected = expected.subspan(5);
      }
    }
    FUZZ_CHECK(expected.size() == frame.content.size() &&
                   (expected.empty() || expected.data() == frame.content.data()),
               "content view differs from the payload minus padding and priority");
  }

  const bool is_server_;
  const uint32_t max_frame_size_;
  bool preface_seen_ = false;
  // Counts frames only; the preface is not included, so the SETTINGS rule applies to the first
  // frame after it.
  size_t frames_ = 0;
  uint32_t open_block_ = 0;
};

// Parses `stream` fed in pieces of `piece` bytes (0: all at once).
Run parse(std::span<const uint8_t> stream, bool is_server, uint32_t max_frame_size, size_t piece,
          bool check_payloads) {
  // available is the end of what has arrived and run.consumed the start of what is unparsed; the
  // parser sees the bytes between them. One parser, one checker and one pair of settings records
  // serve the whole stream, so state carries over from frame to frame.
  FrameParser parser(is_server, max_frame_size);
  FrameChecker checker(is_server, max_frame_size);
  H2Settings settings, model_settings;
  Run run;
  // With piece 0 the whole stream is there from the start, so the steps that grow available by
  // piece are not reached and the loop cannot stall.
  size_t available = piece == 0 ? stream.size() : 0;
  for (;;) {
    std::span<const uint8_t> input = stream.subspan(run.consumed, available - run.consumed);
    if (input.empty()) {
      // Like the connection, never ask the parser about an empty buffer.
      if (available == stream.size()) return run;
      available = std::min(stream.size(), available + piece);
      continue;
    }
    Result<ParseStep> step = parser.next(input);
    if (!step.ok()) {
      // The units found so far are kept with the error, so both runs can be compared up to the
      // point of failure.
      run.error = step.error();
      return run;
    }
    if (step.value().status == ParseStatus::NeedData) {
      FUZZ_CHECK(step.value().size == 0, "NeedData consumes bytes");
      if (available == stream.size()) return run;
      // The same unit is tried again with more bytes behind it, so an earlier NeedData must leave
      // no trace in the parser. With pieces of 4, a SETTINGS frame of 15 bytes at the start is
      // incomplete at 4, 8 and 12 and complete at 16.
      available = std::min(stream.size(), available + piece);
      continue;
    }
    Unit unit = checker.check(parser, step.value(), input, run.consumed);
    const Frame& frame = step.value().frame;
    if (check_payloads && unit.status == ParseStatus::Frame) {
      if (frame.header.type == FrameType::Settings && !frame.header.has_flag(frame_flags::kAck)) {
        size_t count = settings_entry_count(frame.payload);
        FUZZ_CHECK(count * kSettingsEntrySize == frame.payload.size(), "settings entry count");
        for (size_t i = 0; i < count; ++i) {
          SettingsEntry entry = read_settings_entry(frame.payload, i);
          uint8_t again[kSettingsEntrySize];
          write_settings_entry(again, entry);
          // Writing the decoded entry must give the original six bytes, which also covers
          // identifiers the settings code does not know.
          FUZZ_CHECK(same_bytes({again, kSettingsEntrySize}, frame.payload.subspan(i * kSettingsEntrySize, 6)),
                     "settings entry does not re-encode");
        }
        Result<SettingsChange> change = apply_settings_payload(frame.payload, settings);
        // The model has its own record that lives as long as the first, so a difference left by
        // one frame would also show in later ones.
        Result<SettingsChange> expected = model_apply_settings(frame.payload, model_settings);
        FUZZ_CHECK(change.ok() == expected.ok() && change.error() == expected.error(), "settings outcome");
        FUZZ_CHECK(same_settings(settings, model_settings), "settings record differs from the model");
        // The change has a value only on success; the records are compared in either case.
        if (change.ok()) {
          FUZZ_CHECK(change.value().initial_window_changed == expected.value().initial_window_changed &&
                         change.value().initial_window_delta == expected.value().initial_window_delta,
                     "initial window change differs from the model");
        }
        // Holds after a rejected payload too, since a value out of range must not be stored.
        FUZZ_CHECK(settings.initial_window_size >= 0, "negative initial window");
        FUZZ_CHECK(settings.max_frame_size >= 16384 && settings.max_frame_size <= 0xFFFFFF, "max frame size range");
      }
      if (frame.header.type == FrameType::Headers || frame.header.type == FrameType::Continuation) {
        // The split size comes from the low four flag bits and lies between 1 and 46; flags of
        // 0x05 give 16. Small values force CONTINUATION frames even for short fragments.
        uint32_t split = 1 + (frame.header.flags & 0x0F) * 3;
        // Each fragment is written as a block of its own, even one from a CONTINUATION frame. Only
        // the bytes are compared, so it need not be valid HPACK.
        check_header_block_writer(frame.content, frame.header.stream_id,
                                  frame.header.has_flag(frame_flags::kEndStream), split);
      }
    }
    run.units.push_back(unit);
    run.consumed += step.value().size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirl::fuzz::ControlReader control(data, size);
  uint8_t flags = control.byte();
  size_t piece = control.byte();
  std::span<const uint8_t> rest = control.rest();
  bool is_server = (flags & 1) != 0;
  // Indexed by bits 2-3 of byte 0. 0x0B selects a server with the preface prepended and a limit of
  // 64.
  static constexpr uint32_t kFrameSizes[4] = {kDefaultMaxFrameSize, kMaxFramePayloadLength, 64, 0};
  uint32_t max_frame_size = kFrameSizes[(flags >> 2) & 3];

  Bytes stream;
  // Without bit 1 a server has to find the preface in the input itself, which reaches the parser's
  // handling of a wrong or partial one.
  if (is_server && (flags & 2)) stream.assign(kClientPreface.begin(), kClientPreface.end());
  stream.insert(stream.end(), rest.begin(), rest.end());

  // Payload checks run in this pass only. The second has to report equal units over the same
  // bytes, so repeating them would add nothing.
  Run whole = parse(stream, is_server, max_frame_size, 0, /*check_payloads=*/true);
  Run pieces = parse(stream, is_server, max_frame_size, piece, /*check_payloads=*/false);
  // The equal count also keeps the loop below from reading past the end of the shorter list.
  FUZZ_CHECK(whole.units.size() == pieces.units.size(), "piecewise parse reports another number of units");
  for (size_t i = 0; i < whole.units.size(); ++i)
    FUZZ_CHECK(whole.units[i] == pieces.units[i], "piecewise parse reports another unit");
  FUZZ_CHECK(whole.error == pieces.error, "piecewise parse ends differently");
  if (whole.error == Error::None) {
    // NeedData only while the next unit is incomplete.
    std::span<const uint8_t> left = std::span<const uint8_t>(stream).subspan(whole.consumed);
    // A server still waits for the preface as long as it is not the first unit reported. No frame
    // may come before it, so looking at the first unit is enough.
    bool preface_pending = is_server && (whole.units.empty() || whole.units[0].status != ParseStatus::ClientPreface);
    if (preface_pending) {
      FUZZ_CHECK(left.size() < kClientPreface.size(), "NeedData with a whole preface buffered");
    } else if (left.size() >= kFrameHeaderSize) {
      uint32_t length = uint32_t{left[0]} << 16 | uint32_t{left[1]} << 8 | left[2];
      // A payload length of 5 makes a frame of 14 bytes, so at most 13 may be left over. With
      // fewer than nine bytes the length is not known yet and there is nothing to check.
      FUZZ_CHECK(left.size() < kFrameHeaderSize + length, "NeedData with a whole frame buffered");
    }
  }
  return 0;
}
