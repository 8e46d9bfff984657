// Which frames each packet type admits and which make a packet ack-eliciting.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "quic/frame_admission.h"
#include "quic/frame_decoder.h"
#include "test_bytes.h"

namespace wirl::quic {
namespace {

// Every frame kind, with the application CONNECTION_CLOSE as its own entry.
struct Candidate {
  // Doubles as the lookup key into PacketType::admitted, so it must be unique here and spelled the
  // same in those sets; a mismatch would make the test expect a refusal.
  const char* name;
  FrameKind kind;
  // Separates the two entries that share FrameKind::ConnectionClose, since the kind alone does not
  // tell them apart.
  bool application_close;
  bool ack_eliciting;
};

const Candidate kCandidates[] = {
    {"PADDING", FrameKind::Padding, false, false},
    {"PING", FrameKind::Ping, false, true},
    {"ACK", FrameKind::Ack, false, false},
    {"RESET_STREAM", FrameKind::ResetStream, false, true},
    {"STOP_SENDING", FrameKind::StopSending, false, true},
    {"CRYPTO", FrameKind::Crypto, false, true},
    {"NEW_TOKEN", FrameKind::NewToken, false, true},
    {"STREAM", FrameKind::Stream, false, true},
    {"MAX_DATA", FrameKind::MaxData, false, true},
    {"MAX_STREAM_DATA", FrameKind::MaxStreamData, false, true},
    {"MAX_STREAMS", FrameKind::MaxStreams, false, true},
    {"DATA_BLOCKED", FrameKind::DataBlocked, false, true},
    {"STREAM_DATA_BLOCKED", FrameKind::StreamDataBlocked, false, true},
    {"STREAMS_BLOCKED", FrameKind::StreamsBlocked, false, true},
    {"NEW_CONNECTION_ID", FrameKind::NewConnectionId, false, true},
    {"RETIRE_CONNECTION_ID", FrameKind::RetireConnectionId, false, true},
    {"PATH_CHALLENGE", FrameKind::PathChallenge, false, true},
    {"PATH_RESPONSE", FrameKind::PathResponse, false, true},
    {"CONNECTION_CLOSE", FrameKind::ConnectionClose, false, false},
    {"APPLICATION_CLOSE", FrameKind::ConnectionClose, true, false},
    {"HANDSHAKE_DONE", FrameKind::HandshakeDone, false, true},
};

struct PacketType {
  const char* name;
  PacketNumberSpace space;
  // 0-RTT and 1-RTT share the Application number space, so the header form is what tells
  // admit_frame which of the two it is judging.
  bool long_header;
  std::set<std::string> admitted;
};

TEST(FrameAdmission, FollowsThePerPacketTypeTable) {
  const std::set<std::string> handshake_frames = {"PADDING", "PING", "ACK", "CRYPTO", "CONNECTION_CLOSE"};
  std::set<std::string> every_frame;
  // Derived from the table, so a candidate added there is expected in 1-RTT without further edits,
  // while the other packet types expect a refusal until their sets name it.
  for (const Candidate& c : kCandidates) every_frame.insert(c.name);
  const PacketType packet_types[] = {
      {"Initial", PacketNumberSpace::Initial, true, handshake_frames},
      {"Handshake", PacketNumberSpace::Handshake, true, handshake_frames},
      {"0-RTT", PacketNumberSpace::Application, true,
       {"PADDING", "PING", "RESET_STREAM", "STOP_SENDING", "STREAM", "MAX_DATA", "MAX_STREAM_DATA", "MAX_STREAMS",
        "DATA_BLOCKED", "STREAM_DATA_BLOCKED", "STREAMS_BLOCKED", "NEW_CONNECTION_ID", "RETIRE_CONNECTION_ID",
        "PATH_CHALLENGE", "CONNECTION_CLOSE"}},
      {"1-RTT", PacketNumberSpace::Application, false, every_frame},
  };
  for (const PacketType& packet : packet_types) {
    for (const Candidate& c : kCandidates) {
      SCOPED_TRACE(std::string(c.name) + " in " + packet.name);
      Result<bool> admitted = admit_frame(c.kind, c.application_close, packet.space, packet.long_header);
      // A refusal is an error, not a false value: false means admitted but not ack-eliciting, as
      // for PADDING. The continue keeps value() from being read on a refused frame.
      if (packet.admitted.count(c.name) == 0) {
        EXPECT_EQ(admitted.error(), Error::ProtocolViolation);
        continue;
      }
      ASSERT_TRUE(admitted.ok());
      EXPECT_EQ(admitted.value(), c.ack_eliciting);
    }
  }
}

TEST(FrameAdmission, ReadsTheApplicationFlagFromADecodedClose) {
  // Type 1d, error code 0, empty reason. The transport form below is one byte longer because it
  // also carries a frame type.
  const test::Bytes application_close = test::from_hex("1d 00 00");
  const test::Bytes transport_close = test::from_hex("1c 00 00 00");
  Result<DecodedFrame> application = decode_frame(application_close);
  Result<DecodedFrame> transport = decode_frame(transport_close);
  ASSERT_TRUE(application.ok() && transport.ok());
  // This overload takes the decoded frame and has to find the application flag in it; without the
  // flag both closes would look alike, and Initial admits the transport one.
  EXPECT_EQ(admit_frame(application.value().frame, PacketNumberSpace::Initial, true).error(),
            Error::ProtocolViolation);
  EXPECT_TRUE(admit_frame(transport.value().frame, PacketNumberSpace::Initial, true).ok());
  Result<bool> in_one_rtt = admit_frame(application.value().frame, PacketNumberSpace::Application, false);
  ASSERT_TRUE(in_one_rtt.ok());
  EXPECT_FALSE(in_one_rtt.value());
}

TEST(FrameAdmission, APaddedPingElicitsAnAcknowledgement) {
  // 00 00 00 01: one PADDING frame of three bytes, then a PING.
  const test::Bytes payload = test::from_hex("00000001");
  bool ack_eliciting = false;
  size_t frames = 0;
  // Each pass decodes one frame from the remaining bytes, so offset goes 0, 3, 4. A failed
  // assertion leaves the test, so the loop never repeats on an offset that was not advanced.
  for (size_t offset = 0; offset < payload.size(); ++frames) {
    Result<DecodedFrame> decoded = decode_frame(std::span(payload).subspan(offset));
    ASSERT_TRUE(decoded.ok());
    Result<bool> admitted = admit_frame(decoded.value().frame, PacketNumberSpace::Initial, true);
    ASSERT_TRUE(admitted.ok());
    // One eliciting frame is enough for the whole packet, so the answer accumulates: false after
    // the PADDING, true after the PING.
    ack_eliciting = ack_eliciting || admitted.value();
    offset += decoded.value().length;
  }
  EXPECT_EQ(frames, 2u);
  EXPECT_TRUE(ack_eliciting);
}

}  // namespace
}  // namespace wirl::quic
