// Tests of QUIC packet protection: the protected client and server Initial
// packets and the Retry of RFC 9001 Appendix A.2-A.4 built and taken apart
// byte for byte, and the rules around them (sample position and minimum
// size, which first-byte bits are masked, quiet drops, the nonce).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/packet_protection.h"
#include "tls/retry_integrity.h"
#include "tls_test_support.h"

namespace wirl::tls {
namespace {

using testing::array_from_hex;
using testing::find_case;
using testing::from_hex;
using testing::load_vectors;
using testing::to_hex;
using testing::VectorCase;

const std::vector<VectorCase>& rfc9001() {
  static const std::vector<VectorCase> cases = load_vectors("rfc9001_packet_protection.txt");
  return cases;
}

// Where the Packet Number field of a long-header Initial packet starts:
// first byte, version, DCID and SCID with their length bytes, the token with
// its variable-length length, then the variable-length Length (RFC 9000 §17.2.2).
size_t initial_packet_number_offset(std::span<const uint8_t> packet) {
  auto varint_size = [](uint8_t first) { return size_t{1} << (first >> 6); };
  auto varint_value = [&](size_t at) {
    uint64_t value = packet[at] & 0x3f;
    for (size_t i = 1; i < varint_size(packet[at]); ++i) value = value << 8 | packet[at + i];
    return value;
  };
  size_t at = 1 + 4;
  at += 1 + packet[at];  // DCID
  at += 1 + packet[at];  // SCID
  at += varint_size(packet[at]) + varint_value(at);  // token
  return at + varint_size(packet[at]);               // Length
}

struct InitialSample {
  const char* name;
  const char* keys;  // "client" or "server": whose Initial keys protect it
};

class RfcInitialPacket : public ::testing::TestWithParam<InitialSample> {
 protected:
  void SetUp() override {
    const VectorCase& keys = find_case(rfc9001(), "keys");
    Result<InitialKeys> initial = derive_initial_keys(keys["destination_connection_id"]);
    ASSERT_TRUE(initial.ok());
    ASSERT_EQ(protection_.install(std::string(GetParam().keys) == "client" ? initial.value().client
                                                                          : initial.value().server),
              Error::None);
    sample_ = find_case(rfc9001(), GetParam().name);
    header_ = sample_["header"];
    packet_number_offset_ = initial_packet_number_offset(header_);
    packet_number_ = sample_["packet_number"].back();
  }

  PacketProtection protection_;
  VectorCase sample_;
  std::vector<uint8_t> header_;
  size_t packet_number_offset_ = 0;
  uint64_t packet_number_ = 0;
};

TEST_P(RfcInitialPacket, SealingAndHeaderProtectionGiveThePublishedPacket) {
  std::vector<uint8_t> packet = header_;
  const std::vector<uint8_t>& payload = sample_["payload"];
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.resize(packet.size() + kGcmTagSize);

  ASSERT_EQ(protection_.seal(packet_number_, packet, header_.size()), Error::None);
  std::span<const uint8_t, 16> sample(packet.data() + packet_number_offset_ + 4, 16);
  EXPECT_EQ(to_hex(sample), to_hex(sample_["sample"]));
  Aes128Block block;
  std::array<uint8_t, 16> mask{};
  ASSERT_EQ(block.set_key(protection_.keys().header_protection_key), Error::None);
  ASSERT_EQ(block.encrypt(sample, mask), Error::None);
  EXPECT_EQ(to_hex(std::span(mask).first(5)), to_hex(sample_["mask"]));
  ASSERT_EQ(protection_.protect_header(packet, packet_number_offset_), Error::None);
  EXPECT_EQ(to_hex(std::span(packet).first(header_.size())), to_hex(sample_["protected_header"]));
  EXPECT_EQ(to_hex(packet), to_hex(sample_["protected_packet"]));
}

TEST_P(RfcInitialPacket, RemovingProtectionRecoversHeaderAndPayload) {
  std::vector<uint8_t> packet = sample_["protected_packet"];
  Result<UnprotectedHeader> header = protection_.unprotect_header(packet, packet_number_offset_);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.value().first_byte, header_[0]);
  EXPECT_EQ(packet_number_offset_ + header.value().packet_number_length, header_.size());
  EXPECT_EQ(header.value().truncated_packet_number, packet_number_);
  EXPECT_EQ(to_hex(std::span(packet).first(header_.size())), to_hex(header_));

  Result<size_t> opened = protection_.open(packet_number_, packet, header_.size());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(to_hex(std::span(packet).subspan(header_.size(), opened.value())), to_hex(sample_["payload"]));
}

// Any change to any byte of the protected packet makes it fail, quietly.
TEST_P(RfcInitialPacket, EveryAlteredByteIsDropped) {
  const std::vector<uint8_t>& protected_packet = sample_["protected_packet"];
  // Every header byte, and a stride through the payload and tag.
  for (size_t i = 0; i < protected_packet.size(); i += i < header_.size() ? 1 : 7) {
    std::vector<uint8_t> packet = protected_packet;
    packet[i] ^= 0x01;
    Result<UnprotectedHeader> header = protection_.unprotect_header(packet, packet_number_offset_);
    ASSERT_TRUE(header.ok()) << "byte " << i;
    Result<size_t> opened = protection_.open(header.value().truncated_packet_number, packet,
                                             packet_number_offset_ + header.value().packet_number_length);
    EXPECT_EQ(opened.error(), Error::Dropped) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc9001, RfcInitialPacket,
                         ::testing::Values(InitialSample{"client initial", "client"},
                                           InitialSample{"server initial", "server"}),
                         [](const ::testing::TestParamInfo<InitialSample>& info) {
                           return std::string(info.param.keys) + "_initial";
                         });

class ShortHeaderPacket : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_.key = array_from_hex<16>("00112233445566778899aabbccddeeff");
    keys_.iv = array_from_hex<12>("0f0e0d0c0b0a090807060504");
    keys_.header_protection_key = array_from_hex<16>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    ASSERT_EQ(protection_.install(keys_), Error::None);
  }

  // A short header packet: first byte, 4-byte DCID, packet number of
  // `packet_number_length` bytes, then `rest` bytes of payload and tag.
  static std::vector<uint8_t> packet(uint8_t first_byte, size_t rest) {
    std::vector<uint8_t> bytes = {first_byte, 0xd1, 0xd2, 0xd3, 0xd4};
    size_t packet_number_length = (first_byte & 3) + 1;
    for (size_t i = 0; i < packet_number_length; ++i) bytes.push_back(static_cast<uint8_t>(0x10 + i));
    for (size_t i = 0; i < rest; ++i) bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
  }
  static constexpr size_t kPacketNumberOffset = 5;

  PacketKeys keys_;
  PacketProtection protection_;
};

// The sample sits 4 bytes past the start of the packet number whatever its
// real length, so 20 bytes from there are needed even for a 1-byte number.
TEST_F(ShortHeaderPacket, HeaderProtectionNeedsTwentyBytesFromThePacketNumber) {
  struct Case {
    uint8_t first_byte;
    size_t size_from_packet_number;
    bool long_enough;
  };
  const Case cases[] = {{0x40, 19, false}, {0x40, 20, true}, {0x43, 19, false}, {0x43, 20, true}, {0x40, 0, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << "first byte " << int(test.first_byte) << ", "
                                      << test.size_from_packet_number << " bytes");
    std::vector<uint8_t> bytes = packet(test.first_byte, 0);
    bytes.resize(kPacketNumberOffset + test.size_from_packet_number);
    const std::vector<uint8_t> before = bytes;
    Error protected_result = protection_.protect_header(bytes, kPacketNumberOffset);
    EXPECT_EQ(protected_result, test.long_enough ? Error::None : Error::Truncated);
    if (!test.long_enough) {
      EXPECT_EQ(bytes, before) << "a refused packet is left alone";
    }
    Result<UnprotectedHeader> unprotected = protection_.unprotect_header(bytes, kPacketNumberOffset);
    EXPECT_EQ(unprotected.error(), test.long_enough ? Error::None : Error::Dropped);
    EXPECT_EQ(bytes, before) << "protecting then unprotecting restores the bytes";
  }
  // A Packet Number offset past the end is refused, not read.
  std::vector<uint8_t> bytes = packet(0x40, 30);
  EXPECT_EQ(protection_.protect_header(bytes, bytes.size() + 1), Error::Truncated);
  EXPECT_EQ(protection_.unprotect_header(bytes, bytes.size() + 1).error(), Error::Dropped);
}

// RFC 9001 §5.4.1: long headers mask 4 low bits of the first byte, short
// headers 5 (including the key phase); only the packet-number bytes that the
// first byte announces are masked.
TEST_F(ShortHeaderPacket, MasksTheFirstByteBitsOfEachFormAndOnlyThePacketNumber) {
  struct Case {
    const char* name;
    uint8_t first_byte;
    uint8_t masked_bits;
  };
  const Case cases[] = {
      {"short, 1-byte number", 0x40, 0x1f},
      {"short, key phase 1, 4-byte number", 0x47, 0x1f},
      {"long, 2-byte number", 0xc1, 0x0f},
      {"long, 4-byte number", 0xc3, 0x0f},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<uint8_t> bytes = packet(test.first_byte, 24);
    const std::vector<uint8_t> original = bytes;
    Aes128Block block;
    ASSERT_EQ(block.set_key(keys_.header_protection_key), Error::None);
    std::array<uint8_t, 16> mask{};
    ASSERT_EQ(block.encrypt(std::span<const uint8_t, 16>(bytes.data() + kPacketNumberOffset + 4, 16), mask),
              Error::None);

    ASSERT_EQ(protection_.protect_header(bytes, kPacketNumberOffset), Error::None);
    EXPECT_EQ(bytes[0] ^ original[0], mask[0] & test.masked_bits);
    size_t packet_number_length = (test.first_byte & 3) + 1;
    for (size_t i = 1; i < bytes.size(); ++i) {
      size_t in_number = i - kPacketNumberOffset;
      bool masked = i >= kPacketNumberOffset && in_number < packet_number_length;
      EXPECT_EQ(bytes[i] ^ original[i], masked ? mask[1 + in_number] : 0) << "byte " << i;
    }
    Result<UnprotectedHeader> header = protection_.unprotect_header(bytes, kPacketNumberOffset);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header.value().first_byte, test.first_byte);
    EXPECT_EQ(header.value().packet_number_length, packet_number_length);
    EXPECT_EQ(bytes, original);
  }
}

TEST_F(ShortHeaderPacket, WithoutKeysNothingIsSealedOrOpened) {
  PacketProtection empty;
  std::vector<uint8_t> bytes = packet(0x40, 40);
  EXPECT_EQ(empty.seal(1, bytes, 6), Error::ProtocolViolation);
  EXPECT_EQ(empty.protect_header(bytes, kPacketNumberOffset), Error::ProtocolViolation);
  EXPECT_EQ(empty.open(1, bytes, 6).error(), Error::Dropped);
  EXPECT_EQ(empty.unprotect_header(bytes, kPacketNumberOffset).error(), Error::Dropped);

  ASSERT_EQ(protection_.seal(1, bytes, 6), Error::None);
  protection_.clear();
  EXPECT_FALSE(protection_.installed());
  EXPECT_EQ(protection_.keys().key, (std::array<uint8_t, 16>{})) << "keys are wiped";
  EXPECT_EQ(protection_.open(1, bytes, 6).error(), Error::Dropped);
}

TEST_F(ShortHeaderPacket, PayloadRulesForSealAndOpen) {
  // Room for the tag is required to seal; a tag's worth of bytes to open.
  std::vector<uint8_t> tag_only = packet(0x40, 16);
  EXPECT_EQ(protection_.seal(1, std::span(tag_only).first(21), 6), Error::Truncated);
  EXPECT_EQ(protection_.open(1, std::span(tag_only).first(21), 6).error(), Error::Dropped);
  EXPECT_EQ(protection_.seal(1, tag_only, tag_only.size() + 1), Error::Truncated);

  // An empty payload seals to a bare tag and opens to zero bytes.
  ASSERT_EQ(protection_.seal(7, tag_only, 6), Error::None);
  Result<size_t> opened = protection_.open(7, tag_only, 6);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), 0u);

  // The packet number is part of the nonce, and a failed open leaves the bytes as they were.
  std::vector<uint8_t> bytes = packet(0x40, 40);
  ASSERT_EQ(protection_.seal(1000, bytes, 6), Error::None);
  const std::vector<uint8_t> sealed = bytes;
  EXPECT_EQ(protection_.open(1001, bytes, 6).error(), Error::Dropped);
  EXPECT_EQ(bytes, sealed);
  EXPECT_EQ(protection_.open(1000, bytes, 6).value(), 24u);
}

TEST(PacketNonce, XorsThePacketNumberIntoTheLastEightBytes) {
  const auto iv = array_from_hex<12>("000102030405060708090a0b");
  struct Case {
    uint64_t packet_number;
    const char* nonce;
  };
  const Case cases[] = {
      {0, "000102030405060708090a0b"},
      {0x0102, "000102030405060708090b09"},
      {0x3fffffffffffffff, "000102033bfaf9f8f7f6f5f4"},
  };
  for (const Case& test : cases) EXPECT_EQ(to_hex(packet_nonce(iv, test.packet_number)), test.nonce);
}

class RetryIntegrity : public ::testing::Test {
 protected:
  const VectorCase& retry_ = find_case(rfc9001(), "retry");
  const std::vector<uint8_t> original_id_ = retry_["original_destination_connection_id"];
  const std::vector<uint8_t> packet_ = retry_["retry_packet"];
};

TEST_F(RetryIntegrity, TagOfTheRfc9001RetryMatches) {
  Result<RetryIntegrityTag> tag = retry_integrity_tag(original_id_, std::span(packet_).first(packet_.size() - 16));
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(to_hex(tag.value()), to_hex(std::span(packet_).last(16)));
  EXPECT_EQ(verify_retry_integrity(original_id_, packet_), Error::None);
}

TEST_F(RetryIntegrity, AnyAlterationOrOtherConnectionIdIsDropped) {
  for (size_t i = 0; i < packet_.size(); ++i) {
    std::vector<uint8_t> altered = packet_;
    altered[i] ^= 0x01;
    EXPECT_EQ(verify_retry_integrity(original_id_, altered), Error::Dropped) << "byte " << i;
  }
  std::vector<uint8_t> other_id = original_id_;
  other_id.back() ^= 0x01;
  EXPECT_EQ(verify_retry_integrity(other_id, packet_), Error::Dropped);
  EXPECT_EQ(verify_retry_integrity(std::span(original_id_).first(7), packet_), Error::Dropped);
  EXPECT_EQ(verify_retry_integrity(original_id_, std::span(packet_).first(15)), Error::Dropped);
  EXPECT_EQ(retry_integrity_tag(std::vector<uint8_t>(256), packet_).error(), Error::TooLarge);
}

}  // namespace
}  // namespace wirl::tls
