// Tests of the 1-RTT key phases and key update between two endpoints in
// memory: locally requested and peer-initiated updates, delayed packets from
// the previous generation, forged packets in the other phase, and the state
// left behind by each.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tls/key_update.h"
#include "tls_test_support.h"

namespace wirl::tls {
namespace {

using testing::array_from_hex;

constexpr uint8_t kKeyPhaseBit = 0x04;
constexpr size_t kPacketNumberOffset = 1 + 8;  // first byte, 8-byte DCID
constexpr size_t kHeaderLength = kPacketNumberOffset + 4;

// What a test can observe of one endpoint's key state.
struct KeySnapshot {
  bool send_phase;
  bool receive_phase;
  bool has_previous;
  Secret send_secret;
  Secret receive_secret;
  bool operator==(const KeySnapshot&) const = default;
};

KeySnapshot snapshot(const OneRttKeys& keys) {
  return {keys.send_key_phase(), keys.receive_key_phase(), keys.has_previous_receive_keys(), keys.send_secret(),
          keys.receive_secret()};
}

Secret next(const Secret& secret) { return next_application_secret(secret).value(); }

class KeyUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client_.install(client_secret_, server_secret_), Error::None);
    ASSERT_EQ(server_.install(server_secret_, client_secret_), Error::None);
  }

  // A protected 1-RTT packet from `sender` with its current send keys and,
  // unless `claimed_phase` says otherwise, its current send phase.
  std::vector<uint8_t> send(OneRttKeys& sender, uint64_t packet_number, std::optional<bool> claimed_phase = {}) {
    std::vector<uint8_t> packet(kHeaderLength + 30 + kGcmTagSize, 0);
    bool phase = claimed_phase.value_or(sender.send_key_phase());
    packet[0] = static_cast<uint8_t>(0x43 | (phase ? kKeyPhaseBit : 0));
    for (size_t i = 1; i < kPacketNumberOffset; ++i) packet[i] = static_cast<uint8_t>(0xc0 + i);
    for (size_t i = 0; i < 4; ++i) {
      packet[kPacketNumberOffset + i] = static_cast<uint8_t>(packet_number >> (24 - 8 * i));
    }
    for (size_t i = kHeaderLength; i < packet.size() - kGcmTagSize; ++i) packet[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(sender.send().seal(packet_number, packet, kHeaderLength), Error::None);
    EXPECT_EQ(sender.send().protect_header(packet, kPacketNumberOffset), Error::None);
    return packet;
  }

  // Removes header protection and opens the packet as the receive pipeline would.
  static Error receive(OneRttKeys& receiver, std::vector<uint8_t> packet) {
    Result<UnprotectedHeader> header = receiver.unprotect_header(packet, kPacketNumberOffset);
    if (!header.ok()) return header.error();
    bool key_phase = (header.value().first_byte & kKeyPhaseBit) != 0;
    Result<size_t> opened = receiver.open(key_phase, header.value().truncated_packet_number, packet, kHeaderLength);
    if (opened.ok()) {
      EXPECT_EQ(opened.value(), 30u);
    }
    return opened.error();
  }

  const Secret client_secret_ = array_from_hex<32>("1111111111111111111111111111111111111111111111111111111111111111");
  const Secret server_secret_ = array_from_hex<32>("2222222222222222222222222222222222222222222222222222222222222222");
  OneRttKeys client_;
  OneRttKeys server_;
};

TEST_F(KeyUpdate, BothSidesStartInPhaseZeroAndExchangePackets) {
  EXPECT_EQ(snapshot(client_), (KeySnapshot{false, false, false, client_secret_, server_secret_}));
  EXPECT_EQ(receive(server_, send(client_, 0)), Error::None);
  EXPECT_EQ(receive(client_, send(server_, 0)), Error::None);
  EXPECT_EQ(snapshot(server_), (KeySnapshot{false, false, false, server_secret_, client_secret_}));
}

// RFC 9001 §6.2: the peer's first packet in the new phase makes this side
// update both directions, and its next packet carries the new phase.
TEST_F(KeyUpdate, PeerInitiatedUpdateIsFollowedOnBothDirections) {
  const PacketKeys first_server_keys = server_.send().keys();
  ASSERT_EQ(client_.update_send_keys(), Error::None);
  EXPECT_EQ(snapshot(client_), (KeySnapshot{true, false, false, next(client_secret_), server_secret_}));

  EXPECT_EQ(receive(server_, send(client_, 1)), Error::None);
  EXPECT_EQ(snapshot(server_), (KeySnapshot{true, true, true, next(server_secret_), next(client_secret_)}));
  // The reply is sealed with the next generation's key and IV; header
  // protection keeps its first key.
  const PacketKeys expected =
      derive_updated_packet_keys(next(server_secret_), first_server_keys.header_protection_key).value();
  EXPECT_EQ(server_.send().keys().key, expected.key);
  EXPECT_EQ(server_.send().keys().iv, expected.iv);
  EXPECT_NE(server_.send().keys().key, first_server_keys.key);
  EXPECT_EQ(server_.send().keys().header_protection_key, first_server_keys.header_protection_key);

  // The answer in the new phase completes the update the client started
  // without advancing the client's send side again.
  EXPECT_EQ(receive(client_, send(server_, 1)), Error::None);
  EXPECT_EQ(snapshot(client_), (KeySnapshot{true, true, true, next(client_secret_), next(server_secret_)}));
  EXPECT_EQ(receive(server_, send(client_, 2)), Error::None);
  EXPECT_EQ(snapshot(server_), (KeySnapshot{true, true, true, next(server_secret_), next(client_secret_)}));
}

TEST_F(KeyUpdate, DelayedPacketFromBeforeTheUpdateOpensWithThePreviousKeys) {
  std::vector<uint8_t> delayed = send(client_, 5);
  ASSERT_EQ(client_.update_send_keys(), Error::None);
  ASSERT_EQ(receive(server_, send(client_, 6)), Error::None);
  const KeySnapshot after_update = snapshot(server_);

  EXPECT_EQ(receive(server_, delayed), Error::None);
  EXPECT_EQ(snapshot(server_), after_update) << "an old-phase packet changes nothing";
}

TEST_F(KeyUpdate, SuccessiveUpdatesKeepOnlyOnePreviousGeneration) {
  std::vector<uint8_t> generation_0 = send(client_, 1);
  ASSERT_EQ(client_.update_send_keys(), Error::None);
  std::vector<uint8_t> generation_1 = send(client_, 2);
  ASSERT_EQ(receive(server_, generation_1), Error::None);
  ASSERT_EQ(receive(client_, send(server_, 1)), Error::None);

  ASSERT_EQ(client_.update_send_keys(), Error::None);
  ASSERT_EQ(receive(server_, send(client_, 3)), Error::None);
  EXPECT_EQ(snapshot(server_),
            (KeySnapshot{false, false, true, next(next(server_secret_)), next(next(client_secret_))}));
  EXPECT_EQ(receive(server_, generation_1), Error::None) << "generation 1 is the previous one now";
  EXPECT_EQ(receive(server_, generation_0), Error::Dropped) << "generation 0 is gone";
}

// A packet in the other phase that neither the next nor the previous keys
// open is tried with both, then dropped, and the phase stays where it was.
TEST_F(KeyUpdate, OtherPhasePacketThatNoGenerationOpensIsDroppedWithoutChangingState) {
  ASSERT_EQ(client_.update_send_keys(), Error::None);
  ASSERT_EQ(receive(server_, send(client_, 1)), Error::None);
  ASSERT_TRUE(server_.has_previous_receive_keys());
  const KeySnapshot before = snapshot(server_);

  // Sealed with the current generation but claiming the old phase.
  EXPECT_EQ(receive(server_, send(client_, 2, false)), Error::Dropped);
  EXPECT_EQ(snapshot(server_), before);

  // A corrupted packet in the current phase is dropped too.
  std::vector<uint8_t> corrupted = send(client_, 3);
  corrupted[kHeaderLength + 2] ^= 0x20;
  EXPECT_EQ(receive(server_, corrupted), Error::Dropped);
  EXPECT_EQ(snapshot(server_), before);
  EXPECT_EQ(receive(server_, send(client_, 4)), Error::None) << "the real sender is unaffected";
}

TEST_F(KeyUpdate, OtherPhaseWithoutPreviousKeysIsDroppedWithoutChangingState) {
  const KeySnapshot before = snapshot(server_);
  // Generation 0 keys claiming phase 1: the next generation cannot open it.
  EXPECT_EQ(receive(server_, send(client_, 1, true)), Error::Dropped);
  EXPECT_EQ(snapshot(server_), before);
  EXPECT_EQ(receive(server_, send(client_, 2)), Error::None);
}

TEST_F(KeyUpdate, EachRequestedUpdateAdvancesOneGeneration) {
  ASSERT_EQ(client_.update_send_keys(), Error::None);
  ASSERT_EQ(client_.update_send_keys(), Error::None);
  EXPECT_EQ(client_.send_secret(), next(next(client_secret_)));
  EXPECT_FALSE(client_.send_key_phase()) << "two flips return to phase 0";
  // The peer sees phase 0 and cannot open it with its current keys, nor the
  // next generation's (phase mismatch), so the packet is dropped.
  EXPECT_EQ(receive(server_, send(client_, 1)), Error::Dropped);
}

TEST_F(KeyUpdate, NothingWorksBeforeInstallOrAfterClear) {
  OneRttKeys empty;
  EXPECT_EQ(empty.update_send_keys(), Error::LocalProtocol);
  std::vector<uint8_t> packet = send(client_, 1);
  EXPECT_EQ(receive(empty, packet), Error::Dropped);

  server_.clear();
  EXPECT_FALSE(server_.installed());
  EXPECT_EQ(server_.update_send_keys(), Error::LocalProtocol);
  EXPECT_EQ(receive(server_, packet), Error::Dropped);
  EXPECT_EQ(server_.send_secret(), Secret{}) << "secrets are wiped";
}

}  // namespace
}  // namespace wirl::tls
