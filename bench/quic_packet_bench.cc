// QUIC packet work on 1,200-byte 1-RTT packets, beside the raw primitives
// underneath it:
//   - packet_build_seal: short header (8-byte connection ID, 4-byte packet
//     number), one STREAM frame filling the packet, AEAD seal and header
//     protection, into a reused buffer, as the connection builds a packet;
//   - packet_open_parse: header-protection removal, AEAD open, and every
//     frame of the payload decoded, on a fresh copy of one sealed packet (the
//     1,200-byte copy is part of the figure, as a receiver must own a mutable
//     copy of the datagram);
//   - aead_seal_floor / aead_open_floor: libcrypto's AES-128-GCM called
//     directly on the same sizes (the associated data is the header), with
//     the one AES block of the header-protection mask: what any QUIC stack on
//     this library must spend per packet, the floor the two above stand on;
//   - ack_32_ranges: an ACK frame acknowledging every other one of 64
//     in-flight packets (32 ranges) decoded, its ranges walked and the sent
//     packet records they cover removed, with the 64 records added back each
//     time (a connection adds them as it sends).
// Benchmark names are "<what>:<input>"; bench/wirl_bench/cxx_micro.py pairs a
// figure with its floor by input.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byte_buffer.h"
#include "quic/frame.h"
#include "quic/frame_decoder.h"
#include "quic/frame_writer.h"
#include "quic/packet_header.h"
#include "quic/sent_packets.h"
#include "tls/key_schedule.h"
#include "tls/packet_protection.h"

namespace {

using wirl::ByteBuffer;
using wirl::Error;
namespace quic = wirl::quic;
namespace tls = wirl::tls;

constexpr size_t kPacketSize = 1200;
constexpr size_t kConnectionIdLength = 8;
constexpr size_t kPacketNumberLength = 4;
constexpr size_t kHeaderLength = 1 + kConnectionIdLength + kPacketNumberLength;
constexpr size_t kPayloadLength = kPacketSize - kHeaderLength - tls::kGcmTagSize;
constexpr uint64_t kStreamId = 0;
constexpr size_t kAckedPackets = 64;

void fail(const char* what) {
  std::fprintf(stderr, "quic_packet_bench: %s failed\n", what);
  std::exit(1);
}

tls::PacketKeys fixed_keys() {
  tls::Secret secret{};
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xa0 + i);
  wirl::Result<tls::PacketKeys> keys = tls::derive_packet_keys(secret);
  if (!keys.ok()) fail("key derivation");
  return keys.value();
}

const std::array<uint8_t, kConnectionIdLength> kConnectionId = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds and seals one packet carrying `body`'s bytes from `offset` into `out`.
void build_and_seal(tls::PacketProtection& keys, ByteBuffer& out, uint64_t packet_number,
                    const std::vector<uint8_t>& body, uint64_t offset) {
  out.clear();
  quic::ShortHeaderFields fields;
  fields.destination_connection_id = kConnectionId;
  fields.packet_number = packet_number;
  fields.packet_number_length = kPacketNumberLength;
  wirl::Result<size_t> header = quic::append_short_header(out, fields);
  if (!header.ok()) fail("short header");
  const size_t header_length = out.size();
  const size_t budget = kPacketSize - header_length - tls::kGcmTagSize;
  const size_t length = quic::stream_frame_capacity(budget, kStreamId, offset, body.size());
  if (quic::append_stream_frame(out, kStreamId, offset, {body.data(), length}, false) != Error::None) fail("frame");
  if (out.extend(tls::kGcmTagSize) == nullptr) fail("tag room");
  std::span<uint8_t> packet(out.data(), out.size());
  if (keys.seal(packet_number, packet, header_length) != Error::None) fail("seal");
  if (keys.protect_header(packet, header_length - kPacketNumberLength) != Error::None) fail("header protection");
}

void packet_build_seal(benchmark::State& state) {
  tls::PacketProtection keys;
  if (keys.install(fixed_keys()) != Error::None) fail("keys");
  std::vector<uint8_t> body(kPayloadLength, 0x5a);
  ByteBuffer out;
  uint64_t packet_number = 0;
  for (auto _ : state) {
    build_and_seal(keys, out, packet_number, body, packet_number * kPayloadLength);
    benchmark::DoNotOptimize(out.data());
    ++packet_number;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void packet_open_parse(benchmark::State& state) {
  tls::PacketProtection sender, receiver;
  if (sender.install(fixed_keys()) != Error::None || receiver.install(fixed_keys()) != Error::None) fail("keys");
  std::vector<uint8_t> body(kPayloadLength, 0x5a);
  constexpr uint64_t kPacketNumber = 0x1234567;
  ByteBuffer sealed;
  build_and_seal(sender, sealed, kPacketNumber, body, 0);
  if (sealed.size() != kPacketSize) fail("packet size");
  std::vector<uint8_t> packet(kPacketSize);
  size_t stream_bytes = 0;
  for (auto _ : state) {
    std::memcpy(packet.data(), sealed.data(), kPacketSize);
    wirl::Result<tls::UnprotectedHeader> header = receiver.unprotect_header(packet, 1 + kConnectionIdLength);
    if (!header.ok() || header.value().truncated_packet_number != (kPacketNumber & 0xffffffff)) fail("unprotect");
    wirl::Result<size_t> opened = receiver.open(kPacketNumber, packet, kHeaderLength);
    if (!opened.ok()) fail("open");
    std::span<const uint8_t> payload(packet.data() + kHeaderLength, opened.value());
    while (!payload.empty()) {
      wirl::Result<quic::DecodedFrame> frame = quic::decode_frame(payload);
      if (!frame.ok()) fail("decode");
      if (const auto* stream = std::get_if<quic::StreamFrame>(&frame.value().frame)) stream_bytes += stream->data.size();
      payload = payload.subspan(frame.value().length);
    }
  }
  benchmark::DoNotOptimize(stream_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The raw AEAD and header-protection block on a packet of the same shape.
struct RawCipher {
  RawCipher() {
    const tls::PacketKeys keys = fixed_keys();
    EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    aead = EVP_CIPHER_CTX_new();
    block = EVP_CIPHER_CTX_new();
    if (gcm == nullptr || ecb == nullptr || aead == nullptr || block == nullptr ||
        EVP_EncryptInit_ex(aead, gcm, nullptr, keys.key.data(), nullptr) != 1 ||
        EVP_EncryptInit_ex(block, ecb, nullptr, keys.header_protection_key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(block, 0) != 1)
      fail("raw cipher");
    EVP_CIPHER_free(gcm);
    EVP_CIPHER_free(ecb);
    std::memcpy(nonce, keys.iv.data(), sizeof nonce);
  }
  ~RawCipher() {
    EVP_CIPHER_CTX_free(aead);
    EVP_CIPHER_CTX_free(block);
  }
  void mask(const uint8_t* sample) {
    uint8_t out[16];
    int length = 0;
    if (EVP_EncryptUpdate(block, out, &length, sample, 16) != 1) fail("mask");
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX* aead;
  EVP_CIPHER_CTX* block;
  uint8_t nonce[12];
};

void aead_seal_floor(benchmark::State& state) {
  RawCipher raw;
  std::vector<uint8_t> packet(kPacketSize, 0x5a);
  int length = 0;
  for (auto _ : state) {
    ++raw.nonce[11];
    uint8_t* body = packet.data() + kHeaderLength;
    if (EVP_EncryptInit_ex(raw.aead, nullptr, nullptr, nullptr, raw.nonce) != 1 ||
        EVP_EncryptUpdate(raw.aead, nullptr, &length, packet.data(), kHeaderLength) != 1 ||
        EVP_EncryptUpdate(raw.aead, body, &length, body, kPayloadLength) != 1 ||
        EVP_EncryptFinal_ex(raw.aead, body + kPayloadLength, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(raw.aead, EVP_CTRL_GCM_GET_TAG, 16, body + kPayloadLength) != 1)
      fail("seal");
    raw.mask(packet.data() + kHeaderLength);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void aead_open_floor(benchmark::State& state) {
  RawCipher raw;
  std::vector<uint8_t> sealed(kPacketSize, 0x5a), packet(kPacketSize);
  int length = 0;
  uint8_t* body = sealed.data() + kHeaderLength;
  if (EVP_EncryptInit_ex(raw.aead, nullptr, nullptr, nullptr, raw.nonce) != 1 ||
      EVP_EncryptUpdate(raw.aead, nullptr, &length, sealed.data(), kHeaderLength) != 1 ||
      EVP_EncryptUpdate(raw.aead, body, &length, body, kPayloadLength) != 1 ||
      EVP_EncryptFinal_ex(raw.aead, body + kPayloadLength, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(raw.aead, EVP_CTRL_GCM_GET_TAG, 16, body + kPayloadLength) != 1)
    fail("seal");
  for (auto _ : state) {
    std::memcpy(packet.data(), sealed.data(), kPacketSize);
    raw.mask(packet.data() + kHeaderLength);
    uint8_t* data = packet.data() + kHeaderLength;
    if (EVP_DecryptInit_ex(raw.aead, nullptr, nullptr, nullptr, raw.nonce) != 1 ||
        EVP_DecryptUpdate(raw.aead, nullptr, &length, packet.data(), kHeaderLength) != 1 ||
        EVP_DecryptUpdate(raw.aead, data, &length, data, kPayloadLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(raw.aead, EVP_CTRL_GCM_SET_TAG, 16, data + kPayloadLength) != 1 ||
        EVP_DecryptFinal_ex(raw.aead, data + kPayloadLength, &length) != 1)
      fail("open");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void ack_32_ranges(benchmark::State& state) {
  // The ACK acknowledges packets 127, 125, ..., 65: 32 ranges of one packet
  // each, newest first, over 64 packets in flight.
  std::array<quic::AckRange, 32> ranges{};
  for (size_t i = 0; i < ranges.size(); ++i) ranges[i] = {127 - 2 * i, 127 - 2 * i};
  ByteBuffer encoded;
  if (quic::append_ack_frame(encoded, ranges) != Error::None) fail("ack frame");
  quic::SentPackets sent;
  uint64_t next = 0;
  size_t acknowledged = 0;
  for (auto _ : state) {
    // The in-flight packets an ACK of this shape covers, sent again under
    // new numbers (as a connection keeps sending); the ACK shifts with them.
    const uint64_t base = next;
    for (size_t i = 0; i < kAckedPackets; ++i) {
      quic::SentPacket packet;
      packet.packet_number = next++;
      packet.size = kPacketSize;
      packet.ack_eliciting = packet.in_flight = true;
      packet.frame = quic::SentFrame::stream(kStreamId, packet.packet_number * kPayloadLength, kPayloadLength, false);
      if (sent.add(packet) != Error::None) fail("add");
    }
    wirl::Result<quic::DecodedFrame> frame = quic::decode_frame(encoded.view());
    if (!frame.ok()) fail("decode ack");
    quic::AckRangeReader reader(std::get<quic::AckFrame>(frame.value().frame));
    for (;;) {
      wirl::Result<std::optional<quic::AckRange>> range = reader.next();
      if (!range.ok()) fail("ack range");
      if (!range.value()) break;
      // Ranges are relative to the first 128 numbers; this round's packets
      // are the upper half of those, moved to `base`.
      const uint64_t smallest = base + range.value()->smallest - kAckedPackets;
      const uint64_t largest = base + range.value()->largest - kAckedPackets;
      sent.remove_range(smallest, largest, [&](const quic::SentPacket&) { ++acknowledged; });
    }
    // The unacknowledged half leaves too (declared lost), so the ring stays small.
    sent.remove_range(base, next - 1, [](const quic::SentPacket&) {});
  }
  if (acknowledged != 32 * static_cast<size_t>(state.iterations())) fail("acknowledged count");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(packet_build_seal)->Name("packet_build_seal:1200");
BENCHMARK(aead_seal_floor)->Name("aead_seal_floor:1200");
BENCHMARK(packet_open_parse)->Name("packet_open_parse:1200");
BENCHMARK(aead_open_floor)->Name("aead_open_floor:1200");
BENCHMARK(ack_32_ranges)->Name("ack_processing:32_ranges");

BENCHMARK_MAIN();
