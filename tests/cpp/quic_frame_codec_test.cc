// Frame writers and the frame decoder share one table: every writer's output
// is checked byte for byte against the RFC 9000 §19 layout and decoded back.
// Hostile payloads check the decoder's errors and its bounds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quic/frame_decoder.h"
#include "quic/frame_writer.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

using test::Bytes;
using test::concat;
using test::from_hex;
using test::to_hex;

std::string n(uint64_t value) { return std::to_string(value); }

// A canonical text form of a decoded frame, so that expectations read as data.
std::string describe(const Frame& frame) {
  // One overload per frame type, chosen by std::visit. A frame type that no overload accepts fails
  // to compile, so a new one cannot slip through these tests without a text form.
  struct Describer {
    std::string operator()(const PaddingFrame& f) const { return "PADDING " + n(f.length); }
    std::string operator()(const PingFrame&) const { return "PING"; }
    std::string operator()(const AckFrame& f) const {
      // The further ranges are shown as the raw bytes of their gap and length pairs, because
      // decoding the frame does not turn them into packet numbers; AckRangeReader does that and
      // has its own test below.
      std::string out = "ACK largest=" + n(f.largest_acknowledged) + " delay=" + n(f.ack_delay) +
                        " count=" + n(f.range_count) + " first=" + n(f.first_range) +
                        " ranges=" + to_hex(f.encoded_ranges);
      // Printed only when the frame carried counts, so an ACK of type 02 and one of type 03 with
      // three zero counts give different texts.
      if (f.ecn) out += " ecn=" + n(f.ecn->ect0) + "," + n(f.ecn->ect1) + "," + n(f.ecn->ecn_ce);
      return out;
    }
    std::string operator()(const ResetStreamFrame& f) const {
      return "RESET_STREAM id=" + n(f.stream_id) + " code=" + n(f.application_error_code) +
             " final=" + n(f.final_size);
    }
    std::string operator()(const StopSendingFrame& f) const {
      return "STOP_SENDING id=" + n(f.stream_id) + " code=" + n(f.application_error_code);
    }
    std::string operator()(const CryptoFrame& f) const {
      return "CRYPTO offset=" + n(f.offset) + " data=" + to_hex(f.data);
    }
    std::string operator()(const NewTokenFrame& f) const { return "NEW_TOKEN " + to_hex(f.token); }
    std::string operator()(const StreamFrame& f) const {
      // The suffix keeps its leading space even when there is no data, which is why an empty final
      // frame reads "data= fin".
      return "STREAM id=" + n(f.stream_id) + " offset=" + n(f.offset) + " data=" + to_hex(f.data) +
             (f.fin ? " fin" : "");
    }
    std::string operator()(const MaxDataFrame& f) const { return "MAX_DATA " + n(f.maximum_data); }
    std::string operator()(const MaxStreamDataFrame& f) const {
      return "MAX_STREAM_DATA id=" + n(f.stream_id) + " max=" + n(f.maximum_stream_data);
    }
    std::string operator()(const MaxStreamsFrame& f) const {
      return std::string(f.bidirectional ? "MAX_STREAMS bidi " : "MAX_STREAMS uni ") + n(f.maximum_streams);
    }
    std::string operator()(const DataBlockedFrame& f) const { return "DATA_BLOCKED " + n(f.maximum_data); }
    std::string operator()(const StreamDataBlockedFrame& f) const {
      return "STREAM_DATA_BLOCKED id=" + n(f.stream_id) + " max=" + n(f.maximum_stream_data);
    }
    std::string operator()(const StreamsBlockedFrame& f) const {
      return std::string(f.bidirectional ? "STREAMS_BLOCKED bidi " : "STREAMS_BLOCKED uni ") + n(f.maximum_streams);
    }
    std::string operator()(const NewConnectionIdFrame& f) const {
      return "NEW_CONNECTION_ID seq=" + n(f.sequence_number) + " retire=" + n(f.retire_prior_to) +
             " id=" + to_hex(f.connection_id) + " token=" + to_hex(f.stateless_reset_token);
    }
    std::string operator()(const RetireConnectionIdFrame& f) const {
      return "RETIRE_CONNECTION_ID " + n(f.sequence_number);
    }
    std::string operator()(const PathChallengeFrame& f) const { return "PATH_CHALLENGE " + to_hex(f.data); }
    std::string operator()(const PathResponseFrame& f) const { return "PATH_RESPONSE " + to_hex(f.data); }
    std::string operator()(const ConnectionCloseFrame& f) const {
      // The frame type is printed for both forms. An application close has no such field on the
      // wire, and the expectations want it reported as 0.
      return std::string(f.is_application ? "CONNECTION_CLOSE app" : "CONNECTION_CLOSE transport") +
             " code=" + n(f.error_code) + " frame=" + n(f.frame_type) + " reason=" + test::text_of(f.reason);
    }
    std::string operator()(const HandshakeDoneFrame&) const { return "HANDSHAKE_DONE"; }
  };
  return std::visit(Describer{}, frame);
}

const Bytes kToken16 = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPathData = from_hex("0102030405060708");
const Bytes kCryptoData = from_hex("aabbccdd");
const Bytes kConnectionId = from_hex("c0ffee");
const Bytes kReason = test::bytes_of("bye");
// Each range is smallest then largest, newest range first, which is the order an ACK encodes. From
// these two the wire gets largest 8, first range 8 - 7 = 1, then gap 7 - 3 - 2 = 2 and length 3 -
// 1 = 2.
const AckRange kAckRanges[] = {{7, 8}, {1, 3}};  // packets 1, 2, 3, 7, 8
// Longer than 63 bytes, so its length no longer fits a one-byte varint and is written as 4064.
const Bytes kLongData(100, 0x5a);

// The writer takes a span whose length is part of its type, and a vector's size is known only at
// run time, so the length is stated here by hand. kToken16 must hold at least that many bytes; the
// span borrows them and does not copy.
std::span<const uint8_t, kStatelessResetTokenLength> token16() {
  return std::span<const uint8_t, kStatelessResetTokenLength>(kToken16.data(), kStatelessResetTokenLength);
}
std::span<const uint8_t, kPathDataLength> path_data() {
  return std::span<const uint8_t, kPathDataLength>(kPathData.data(), kPathDataLength);
}

// One row drives a writer and then the decoder: write must produce exactly wire, and decoding wire
// must give the text in decoded and the kind. Since the two directions are checked against the
// same bytes, a matching mistake in writer and decoder still shows.
struct WrittenFrame {
  const char* name;
  std::function<Error(ByteBuffer&)> write;
  Bytes wire;
  std::string decoded;
  FrameKind kind;
};

// Built on the first call and shared by the round-trip and truncation tests. The table outlives
// the call, so the writers capture nothing and use only literals and namespace-scope constants; a
// captured local would dangle.
const std::vector<WrittenFrame>& written_frames() {
  // The top two bits of a varint give its size, the rest its value: 0x10c becomes 410c, 1000
  // (0x3e8) becomes 43e8, 1048576 becomes 80100000 and 2^60 becomes d000000000000000. A STREAM
  // type starts from 08 and adds 04 for an offset, 02 for a length and 01 for FIN. These rows
  // expect the length bit each time and the offset bit only for a nonzero offset, so offset 0
  // gives 0a and offset 300 gives 0e.
  static const std::vector<WrittenFrame> cases = {
      {"PING", [](ByteBuffer& b) { return append_ping_frame(b); }, from_hex("01"), "PING", FrameKind::Ping},
      {"ACK of 1-3 and 7-8", [](ByteBuffer& b) { return append_ack_frame(b, kAckRanges); },
       from_hex("02 08 00 01 01 02 02"), "ACK largest=8 delay=0 count=1 first=1 ranges=0202", FrameKind::Ack},
      {"ACK of one range", [](ByteBuffer& b) { return append_ack_frame(b, std::span(kAckRanges, 1), 5); },
       from_hex("02 08 05 00 01"), "ACK largest=8 delay=5 count=0 first=1 ranges=", FrameKind::Ack},
      {"RESET_STREAM", [](ByteBuffer& b) { return append_reset_stream_frame(b, 4, 0x10c, 1000); },
       from_hex("04 04 410c 43e8"), "RESET_STREAM id=4 code=268 final=1000", FrameKind::ResetStream},
      {"STOP_SENDING", [](ByteBuffer& b) { return append_stop_sending_frame(b, 3, 0); }, from_hex("05 03 00"),
       "STOP_SENDING id=3 code=0", FrameKind::StopSending},
      {"CRYPTO", [](ByteBuffer& b) { return append_crypto_frame(b, 64, kCryptoData); },
       from_hex("06 4040 04 aabbccdd"), "CRYPTO offset=64 data=aabbccdd", FrameKind::Crypto},
      {"empty CRYPTO", [](ByteBuffer& b) { return append_crypto_frame(b, 0, {}); }, from_hex("06 00 00"),
       "CRYPTO offset=0 data=", FrameKind::Crypto},
      {"NEW_TOKEN", [](ByteBuffer& b) { return append_new_token_frame(b, kConnectionId); },
       from_hex("07 03 c0ffee"), "NEW_TOKEN c0ffee", FrameKind::NewToken},
      {"STREAM at offset 0", [](ByteBuffer& b) { return append_stream_frame(b, 0, 0, kCryptoData, false); },
       from_hex("0a 00 04 aabbccdd"), "STREAM id=0 offset=0 data=aabbccdd", FrameKind::Stream},
      {"STREAM with FIN", [](ByteBuffer& b) { return append_stream_frame(b, 2, 0, {}, true); },
       from_hex("0b 02 00"), "STREAM id=2 offset=0 data= fin", FrameKind::Stream},
      {"STREAM at an offset", [](ByteBuffer& b) { return append_stream_frame(b, 7, 300, kCryptoData, false); },
       from_hex("0e 07 412c 04 aabbccdd"), "STREAM id=7 offset=300 data=aabbccdd", FrameKind::Stream},
      {"STREAM at an offset with FIN", [](ByteBuffer& b) { return append_stream_frame(b, 7, 1, kLongData, true); },
       concat({from_hex("0f 07 01 4064"), kLongData}), "STREAM id=7 offset=1 data=" + to_hex(kLongData) + " fin",
       FrameKind::Stream},
      {"MAX_DATA", [](ByteBuffer& b) { return append_max_data_frame(b, 1048576); }, from_hex("10 80100000"),
       "MAX_DATA 1048576", FrameKind::MaxData},
      {"MAX_STREAM_DATA", [](ByteBuffer& b) { return append_max_stream_data_frame(b, 8, 65536); },
       from_hex("11 08 80010000"), "MAX_STREAM_DATA id=8 max=65536", FrameKind::MaxStreamData},
      {"MAX_STREAMS bidi", [](ByteBuffer& b) { return append_max_streams_frame(b, true, 100); },
       from_hex("12 4064"), "MAX_STREAMS bidi 100", FrameKind::MaxStreams},
      {"MAX_STREAMS uni at 2^60",
       [](ByteBuffer& b) { return append_max_streams_frame(b, false, uint64_t{1} << 60); },
       from_hex("13 d000000000000000"), "MAX_STREAMS uni 1152921504606846976", FrameKind::MaxStreams},
      {"DATA_BLOCKED", [](ByteBuffer& b) { return append_data_blocked_frame(b, 63); }, from_hex("14 3f"),
       "DATA_BLOCKED 63", FrameKind::DataBlocked},
      {"STREAM_DATA_BLOCKED", [](ByteBuffer& b) { return append_stream_data_blocked_frame(b, 1, 2); },
       from_hex("15 01 02"), "STREAM_DATA_BLOCKED id=1 max=2", FrameKind::StreamDataBlocked},
      {"STREAMS_BLOCKED bidi", [](ByteBuffer& b) { return append_streams_blocked_frame(b, true, 9); },
       from_hex("16 09"), "STREAMS_BLOCKED bidi 9", FrameKind::StreamsBlocked},
      {"STREAMS_BLOCKED uni", [](ByteBuffer& b) { return append_streams_blocked_frame(b, false, 9); },
       from_hex("17 09"), "STREAMS_BLOCKED uni 9", FrameKind::StreamsBlocked},
      {"NEW_CONNECTION_ID",
       [](ByteBuffer& b) { return append_new_connection_id_frame(b, 2, 1, kConnectionId, token16()); },
       concat({from_hex("18 02 01 03 c0ffee"), kToken16}),
       "NEW_CONNECTION_ID seq=2 retire=1 id=c0ffee token=" + to_hex(kToken16), FrameKind::NewConnectionId},
      {"RETIRE_CONNECTION_ID", [](ByteBuffer& b) { return append_retire_connection_id_frame(b, 16383); },
       from_hex("19 7fff"), "RETIRE_CONNECTION_ID 16383", FrameKind::RetireConnectionId},
      {"PATH_CHALLENGE", [](ByteBuffer& b) { return append_path_challenge_frame(b, path_data()); },
       from_hex("1a 0102030405060708"), "PATH_CHALLENGE 0102030405060708", FrameKind::PathChallenge},
      {"PATH_RESPONSE", [](ByteBuffer& b) { return append_path_response_frame(b, path_data()); },
       from_hex("1b 0102030405060708"), "PATH_RESPONSE 0102030405060708", FrameKind::PathResponse},
      {"transport CONNECTION_CLOSE",
       [](ByteBuffer& b) { return append_connection_close_frame(b, false, 0x0a, kReason); },
       from_hex("1c 0a 00 03 627965"), "CONNECTION_CLOSE transport code=10 frame=0 reason=bye",
       FrameKind::ConnectionClose},
      {"application CONNECTION_CLOSE",
       [](ByteBuffer& b) { return append_connection_close_frame(b, true, 0x100, {}); }, from_hex("1d 4100 00"),
       "CONNECTION_CLOSE app code=256 frame=0 reason=", FrameKind::ConnectionClose},
      {"HANDSHAKE_DONE", [](ByteBuffer& b) { return append_handshake_done_frame(b); }, from_hex("1e"),
       "HANDSHAKE_DONE", FrameKind::HandshakeDone},
  };
  return cases;
}

TEST(FrameCodec, EveryWrittenFrameHasItsWireFormAndDecodesBack) {
  for (const WrittenFrame& c : written_frames()) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    // Fatal on purpose: after a refused write the byte comparison below would only add noise.
    ASSERT_EQ(c.write(out), Error::None);
    EXPECT_EQ(to_hex(out.view()), to_hex(c.wire));

    // Another frame follows, so the decoder must stop exactly at the end.
    Bytes payload = concat({c.wire, from_hex("01")});
    Result<DecodedFrame> decoded = decode_frame(payload);
    ASSERT_TRUE(decoded.ok());
    // Measured against the frame alone, not the payload, which is one PING byte longer. A decoder
    // that ran into the next frame would report a larger length.
    EXPECT_EQ(decoded.value().length, c.wire.size());
    EXPECT_EQ(kind_of(decoded.value().frame), c.kind);
    EXPECT_EQ(describe(decoded.value().frame), c.decoded);
  }
}

// Works because each frame in the table states its own lengths, so no proper prefix is a complete
// frame. PADDING or a STREAM without a length would still decode after some cuts, so such frames
// must not be added to written_frames().
TEST(FrameCodec, EveryCutOfAWrittenFrameIsTruncated) {
  for (const WrittenFrame& c : written_frames()) {
    // Starts at 0, so the empty payload counts as truncated too, and stops before the full size,
    // which would decode.
    for (size_t size = 0; size < c.wire.size(); ++size) {
      // Exactly sized, so that a read past the end trips the sanitizer.
      Bytes prefix(c.wire.begin(), c.wire.begin() + size);
      EXPECT_EQ(decode_frame(prefix).error(), Error::Truncated) << c.name << " cut at " << size;
    }
  }
}

struct DecodeCase {
  const char* name;
  Bytes payload;
  std::string decoded;
  // Bytes the decoder consumed, which can be fewer than the payload holds: 00000001 yields 3 and
  // leaves the PING for the next call.
  size_t length;
};

TEST(FrameDecode, AcceptsFormsTheLibraryNeverWrites) {
  // Types may arrive in longer varints than needed, so 4001 is still a PING. PADDING counts bytes,
  // not frames: 4000 00 is a two-byte type and one more zero, hence 3. The large STREAM offset is
  // 2^62 - 2, and one data byte brings the end to 2^62 - 1, the highest allowed. The last row sits
  // on two limits at once: a 20-byte ID, and a retire value equal to its own sequence number; its
  // length is 4 + 20 + 16 = 40.
  const DecodeCase cases[] = {
      {"PADDING run before a PING", from_hex("00000001"), "PADDING 3", 3},
      {"PADDING to the end", from_hex("000000"), "PADDING 3", 3},
      {"PADDING with a two-byte type", from_hex("4000 00 01"), "PADDING 3", 3},
      {"PING with a two-byte type", from_hex("4001"), "PING", 2},
      {"HANDSHAKE_DONE with an eight-byte type", from_hex("c00000000000001e"), "HANDSHAKE_DONE", 8},
      {"ACK with ECN counts", from_hex("03 08 00 01 01 02 02 05 06 07"),
       "ACK largest=8 delay=0 count=1 first=1 ranges=0202 ecn=5,6,7", 10},
      {"STREAM without OFF or LEN takes the rest", from_hex("08 04 aabbcc"), "STREAM id=4 offset=0 data=aabbcc", 5},
      {"STREAM with OFF but no LEN, FIN", from_hex("0d 04 10 aabb"), "STREAM id=4 offset=16 data=aabb fin", 5},
      {"STREAM ending just below 2^62", from_hex("0c 00 fffffffffffffffe aa"),
       "STREAM id=0 offset=4611686018427387902 data=aa", 11},
      {"CONNECTION_CLOSE naming a frame type", from_hex("1c 07 08 00"),
       "CONNECTION_CLOSE transport code=7 frame=8 reason=", 4},
      {"NEW_CONNECTION_ID of 20 bytes", concat({from_hex("18 05 05 14"), Bytes(20, 0x11), kToken16}),
       "NEW_CONNECTION_ID seq=5 retire=5 id=" + std::string(40, '1') + " token=" + to_hex(kToken16), 40},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied for the same reason as the prefixes in the truncation test: the buffer should end
    // where the payload ends.
    Bytes exact(c.payload);
    Result<DecodedFrame> decoded = decode_frame(exact);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(describe(decoded.value().frame), c.decoded);
    EXPECT_EQ(decoded.value().length, c.length);
  }
}

struct HostileFrame {
  const char* name;
  Bytes payload;
  Error error;
};

// The error tells two failures apart. Truncated means the bytes ran out before the frame was
// complete; FrameEncodingError means the bytes are there but a value breaks a rule. Rows for the
// second kind therefore supply all the data they announce: the connection ID of length 21 really
// has 21 bytes and a token, so only the length limit can refuse it.
TEST(FrameDecode, RefusesHostilePayloads) {
  // Several rows lie one step beyond a value accepted elsewhere in these tests. An offset of 2^62
  // - 1 plus one byte ends at 2^62, where 2^62 - 2 was still accepted; d000000000000001 is 2^60 +
  // 1, where 2^60 was accepted for MAX_STREAMS. The ACK claiming 2^62 - 1 ranges brings bytes for
  // a single pair, so the decoder has to notice the missing bytes whatever the count says.
  const HostileFrame cases[] = {
      {"empty payload", {}, Error::Truncated},
      {"type varint cut", from_hex("40"), Error::Truncated},
      {"type 0x1f", from_hex("1f"), Error::UnknownFrameType},
      {"type 0x1f in two bytes", from_hex("401f"), Error::UnknownFrameType},
      {"a large unknown type", from_hex("bfffffff"), Error::UnknownFrameType},
      {"CRYPTO reaching 2^62", from_hex("06 ffffffffffffffff 01 aa"), Error::FrameEncodingError},
      {"CRYPTO data past the end", from_hex("06 00 05 aabb"), Error::Truncated},
      {"STREAM reaching 2^62", from_hex("0e 00 ffffffffffffffff 01 aa"), Error::FrameEncodingError},
      {"STREAM without LEN reaching 2^62", from_hex("0c 00 ffffffffffffffff aa"), Error::FrameEncodingError},
      {"STREAM data past the end", from_hex("0a 00 03 aa"), Error::Truncated},
      {"empty NEW_TOKEN", from_hex("07 00"), Error::FrameEncodingError},
      {"NEW_TOKEN past the end", from_hex("07 04 aabbcc"), Error::Truncated},
      {"NEW_CONNECTION_ID retiring beyond itself", concat({from_hex("18 01 02 03 c0ffee"), kToken16}),
       Error::FrameEncodingError},
      {"NEW_CONNECTION_ID of length 0", concat({from_hex("18 01 00 00"), kToken16}), Error::FrameEncodingError},
      {"NEW_CONNECTION_ID of length 21", concat({from_hex("18 01 00 15"), Bytes(21, 1), kToken16}),
       Error::FrameEncodingError},
      {"NEW_CONNECTION_ID token cut", from_hex("18 01 00 01 aa 0001020304"), Error::Truncated},
      // RFC 9000 §19.11, §19.14: stream counts above 2^60.
      {"MAX_STREAMS bidi 2^60 + 1", from_hex("12 d000000000000001"), Error::FrameEncodingError},
      {"MAX_STREAMS uni 2^62 - 1", from_hex("13 ffffffffffffffff"), Error::FrameEncodingError},
      {"STREAMS_BLOCKED bidi 2^60 + 1", from_hex("16 d000000000000001"), Error::FrameEncodingError},
      {"STREAMS_BLOCKED uni cut", from_hex("17 40"), Error::Truncated},
      {"ACK missing a range pair", from_hex("02 08 00 02 01 02 02"), Error::Truncated},
      {"ACK missing a range length", from_hex("02 08 00 01 01 02"), Error::Truncated},
      {"ACK claiming 2^62 - 1 ranges", from_hex("02 08 00 ffffffffffffffff 00 0000"), Error::Truncated},
      {"ACK with ECN missing a count", from_hex("03 08 00 00 00 01 02"), Error::Truncated},
      {"PATH_CHALLENGE of 7 bytes", from_hex("1a 01020304050607"), Error::Truncated},
      {"PATH_RESPONSE of 7 bytes", from_hex("1b 01020304050607"), Error::Truncated},
      {"CONNECTION_CLOSE reason past the end", from_hex("1d 00 05 6279"), Error::Truncated},
      {"transport CONNECTION_CLOSE without frame type", from_hex("1c 00"), Error::Truncated},
  };
  for (const HostileFrame& c : cases) {
    Bytes exact(c.payload);
    EXPECT_EQ(decode_frame(exact).error(), c.error) << c.name;
  }
}

// The ranges an ACK frame acknowledges, newest first, or "error".
std::string ack_ranges(const Bytes& payload) {
  Result<DecodedFrame> decoded = decode_frame(payload);
  // A separate word from "error", so a failing case shows whether decode_frame or the range reader
  // refused the payload.
  if (!decoded.ok()) return "undecodable";
  AckRangeReader reader(std::get<AckFrame>(decoded.value().frame));
  std::string out;
  for (;;) {
    // Three outcomes share this result: an error, an empty optional once the ranges are used up,
    // and a range. The error has to be tested first, because value() is meaningful only on
    // success.
    Result<std::optional<AckRange>> range = reader.next();
    // RFC 9000 §19.3.1: a FRAME_ENCODING_ERROR.
    if (!range.ok()) return out + (range.error() == Error::FrameEncodingError ? "error" : "another error");
    if (!range.value()) return out;
    // Each range leaves a trailing space, which the expected strings include. Ranges read before
    // an error stay in the text, as in "5-5 error".
    out += std::to_string(range.value()->smallest) + "-" + std::to_string(range.value()->largest) + " ";
  }
}

// These payloads pass decode_frame even when their ranges run below packet 0; the reader is what
// refuses them, while it walks the pairs. A caller that skips the reader's error would therefore
// miss an invalid ACK.
TEST(AckRangeReader, TurnsGapsIntoAbsoluteRangesAndRefusesNegativeOnes) {
  // The next largest is the previous smallest - gap - 2, and its smallest is that minus the
  // length. After 5-5, gap 0 gives 3, and length 3 reaches exactly 0; length 4 would go below. Gap
  // 3 gives 0, the lowest possible, and gap 4 would give -1. With unsigned numbers such a step
  // would wrap to a huge value unless it is checked before subtracting.
  const std::pair<Bytes, std::string> cases[] = {
      {from_hex("02 08 00 01 01 02 02"), "7-8 1-3 "},
      {from_hex("02 08 00 00 08"), "0-8 "},                // first range down to 0
      {from_hex("02 08 00 00 09"), "error"},               // first range below 0
      {from_hex("02 05 00 01 00 00 03"), "5-5 0-3 "},      // gap 0 leaves packet 4 out
      {from_hex("02 05 00 01 00 03 00"), "5-5 0-0 "},
      {from_hex("02 05 00 01 00 04 00"), "5-5 error"},     // gap reaches below 0
      {from_hex("02 05 00 01 00 00 04"), "5-5 error"},     // range length below 0
      {from_hex("02 0a 00 02 00 00 00 00 00"), "10-10 8-8 6-6 "},
  };
  for (const auto& [payload, expected] : cases) EXPECT_EQ(ack_ranges(payload), expected) << to_hex(payload);
}

TEST(FrameWrite, RefusesWhatTheFrameCannotCarry) {
  // A varint has 62 bits for its value, so 2^62 is the first number it cannot carry.
  const uint64_t too_large = uint64_t{1} << 62;
  const AckRange overlapping[] = {{5, 8}, {3, 5}};
  // The gap would be 5 - 4 - 2 = -1, which has no encoding; these packets have to be given as the
  // single range 2 to 8.
  const AckRange adjacent[] = {{5, 8}, {2, 4}};  // no packet number between them
  const AckRange inverted[] = {{9, 8}};
  const AckRange huge[] = {{0, too_large}};
  // One byte more than the longest connection ID the decoder accepts.
  const Bytes long_id(21, 1);
  // Values too big for their field are expected to give TooLarge; the second table holds those of
  // acceptable size that contradict each other or are empty, and expects EncodingError. The
  // lambdas capture by reference, which is fine because the arrays above live until the test ends.
  const std::pair<const char*, std::function<Error(ByteBuffer&)>> cases[] = {
      {"stream ID 2^62", [&](ByteBuffer& b) { return append_stream_frame(b, too_large, 0, {}, false); }},
      {"offset 2^62", [&](ByteBuffer& b) { return append_crypto_frame(b, too_large, {}); }},
      {"MAX_DATA 2^62", [&](ByteBuffer& b) { return append_max_data_frame(b, too_large); }},
      {"error code 2^62", [&](ByteBuffer& b) { return append_connection_close_frame(b, true, too_large, {}); }},
      {"ACK number 2^62", [&](ByteBuffer& b) { return append_ack_frame(b, huge); }},
      {"21-byte connection ID",
       [&](ByteBuffer& b) { return append_new_connection_id_frame(b, 1, 0, long_id, token16()); }},
  };
  for (const auto& [name, write] : cases) {
    ByteBuffer out;
    EXPECT_EQ(write(out), Error::TooLarge) << name;
    // A refused write must leave the buffer untouched. A type byte left behind by a writer that
    // failed on a later field would corrupt the packet for whatever is appended next.
    EXPECT_TRUE(out.empty()) << name;
  }
  const std::pair<const char*, std::function<Error(ByteBuffer&)>> invalid[] = {
      {"no ACK ranges", [&](ByteBuffer& b) { return append_ack_frame(b, {}); }},
      {"overlapping ACK ranges", [&](ByteBuffer& b) { return append_ack_frame(b, overlapping); }},
      {"adjacent ACK ranges", [&](ByteBuffer& b) { return append_ack_frame(b, adjacent); }},
      {"inverted ACK range", [&](ByteBuffer& b) { return append_ack_frame(b, inverted); }},
      {"empty NEW_TOKEN", [&](ByteBuffer& b) { return append_new_token_frame(b, {}); }},
      {"empty connection ID", [&](ByteBuffer& b) { return append_new_connection_id_frame(b, 1, 0, {}, token16()); }},
      {"retire beyond the sequence",
       [&](ByteBuffer& b) { return append_new_connection_id_frame(b, 1, 2, kConnectionId, token16()); }},
  };
  for (const auto& [name, write] : invalid) {
    ByteBuffer out;
    EXPECT_EQ(write(out), Error::EncodingError) << name;
    EXPECT_TRUE(out.empty()) << name;
  }
}

TEST(FrameCapacity, FillsTheBudgetWithoutOverflowingIt) {
  // Larger than the biggest budget, so room and not data sets the capacity, and there is still a
  // byte to take for the capacity + 1 checks.
  const Bytes data(2000, 0x42);
  // Chosen for the size of the offset field: 1 and 63 take one byte, 64 takes two and 2^40 takes
  // eight. Offset 0 also takes one byte in CRYPTO but is left out of a STREAM frame.
  const uint64_t offsets[] = {0, 1, 63, 64, uint64_t{1} << 40};
  for (uint64_t offset : offsets) {
    // Runs through the sizes where the length field grows. For CRYPTO at offset 0, 63 data bytes
    // make a frame of 66, but 64 need a two-byte length and make 68. At budget 67 the capacity
    // therefore stays 63 and one byte goes unused, which is why the checks below ask for at most
    // the budget and not for equality.
    for (size_t budget = 0; budget <= 1200; ++budget) {
      size_t crypto = crypto_frame_capacity(budget, offset, data.size());
      size_t stream = stream_frame_capacity(budget, 4, offset, data.size());
      ByteBuffer out;
      // A capacity of 0 means that not even one data byte fits. The write is skipped then, since
      // an empty frame still has a header and could itself exceed a small budget.
      if (crypto > 0) {
        ASSERT_EQ(append_crypto_frame(out, offset, std::span(data).first(crypto)), Error::None);
        EXPECT_LE(out.size(), budget);
        // The writers append, so without this the next size check would count the previous frame
        // as well.
        out.clear();
      }
      // The other half of the proof: one byte more must not fit, or the capacity was too low. This
      // also covers capacity 0, where a single byte already has to exceed the budget.
      ASSERT_EQ(append_crypto_frame(out, offset, std::span(data).first(crypto + 1)), Error::None);
      EXPECT_GT(out.size(), budget) << "CRYPTO could carry one more byte at budget " << budget;
      out.clear();
      if (stream > 0) {
        ASSERT_EQ(append_stream_frame(out, 4, offset, std::span(data).first(stream), false), Error::None);
        EXPECT_LE(out.size(), budget);
        out.clear();
      }
      // Uses the same stream ID and offset as the capacity call, because both change the header
      // size and so the answer.
      ASSERT_EQ(append_stream_frame(out, 4, offset, std::span(data).first(stream + 1), false), Error::None);
      EXPECT_GT(out.size(), budget) << "STREAM could carry one more byte at budget " << budget;
    }
  }
  // Less data than room: all of it.
  EXPECT_EQ(stream_frame_capacity(1000, 0, 0, 10), 10u);
  // With nothing to send the capacity is 0 even though there is room, so 0 alone does not tell a
  // caller that the packet is full.
  EXPECT_EQ(crypto_frame_capacity(1000, 0, 0), 0u);
}

}  // namespace
}  // namespace wirl::quic
