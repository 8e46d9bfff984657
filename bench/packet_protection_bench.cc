// Throughput of QUIC packet protection on 1,200-byte 1-RTT packets: sealing
// plus header protection (the send path) and header-protection removal plus
// opening (the receive path). Prints one "name=value" line per result, read
// by bench/packet_protection.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tls/key_schedule.h"
#include "tls/packet_protection.h"

namespace {

using Clock = std::chrono::steady_clock;
using wirl::Error;
using wirl::tls::PacketProtection;

constexpr size_t kPacketSize = 1200;
constexpr size_t kPacketNumberOffset = 1 + 8;  // short header: first byte, 8-byte DCID
constexpr size_t kHeaderSize = kPacketNumberOffset + 4;
constexpr size_t kPayloadSize = kPacketSize - kHeaderSize - wirl::tls::kGcmTagSize;

void fail(const char* what) {
  std::fprintf(stderr, "packet_protection_bench: %s failed\n", what);
  std::exit(1);
}

void write_header(std::vector<uint8_t>& packet, uint64_t packet_number) {
  packet[0] = 0x43;  // short header, 4-byte packet number
  for (size_t i = 1; i < kPacketNumberOffset; ++i) packet[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 4; ++i) packet[kPacketNumberOffset + i] = static_cast<uint8_t>(packet_number >> (24 - 8 * i));
}

void seal_packet(PacketProtection& keys, std::vector<uint8_t>& packet, uint64_t packet_number) {
  write_header(packet, packet_number);
  if (keys.seal(packet_number, packet, kHeaderSize) != Error::None) fail("seal");
  if (keys.protect_header(packet, kPacketNumberOffset) != Error::None) fail("protect_header");
}

void open_packet(PacketProtection& keys, std::vector<uint8_t>& packet, uint64_t packet_number) {
  wirl::Result<wirl::tls::UnprotectedHeader> header = keys.unprotect_header(packet, kPacketNumberOffset);
  if (!header.ok() || header.value().truncated_packet_number != (packet_number & 0xffffffff)) fail("unprotect_header");
  if (!keys.open(packet_number, packet, kHeaderSize).ok()) fail("open");
}

// Runs `step` for about `seconds` and returns packets per second.
template <typename Step>
double packets_per_second(double seconds, Step step) {
  uint64_t count = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now = start;
  while (now < stop) {
    for (int i = 0; i < 256; ++i) step(count++);
    now = Clock::now();
  }
  return static_cast<double>(count) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  wirl::tls::Secret secret{};
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xa0 + i);
  wirl::Result<wirl::tls::PacketKeys> keys = wirl::tls::derive_packet_keys(secret);
  PacketProtection sender;
  PacketProtection receiver;
  if (!keys.ok() || sender.install(keys.value()) != Error::None || receiver.install(keys.value()) != Error::None) {
    fail("key installation");
  }

  std::vector<uint8_t> packet(kPacketSize, 0x5a);
  const double seal_rate = packets_per_second(seconds, [&](uint64_t n) { seal_packet(sender, packet, n); });

  // Opening consumes the packet, so each round opens a fresh copy of one
  // sealed packet; the 1,200-byte copy is included in the time.
  constexpr uint64_t kPacketNumber = 0x1234567;
  std::vector<uint8_t> sealed(kPacketSize, 0x5a);
  seal_packet(sender, sealed, kPacketNumber);
  const double open_rate = packets_per_second(seconds, [&](uint64_t) {
    std::memcpy(packet.data(), sealed.data(), kPacketSize);
    open_packet(receiver, packet, kPacketNumber);
  });

  std::printf("packet_size=%zu\npayload_size=%zu\n", kPacketSize, kPayloadSize);
  std::printf("seal_packets_per_second=%.0f\nseal_payload_bytes_per_second=%.0f\n", seal_rate,
              seal_rate * kPayloadSize);
  std::printf("open_packets_per_second=%.0f\nopen_payload_bytes_per_second=%.0f\n", open_rate,
              open_rate * kPayloadSize);
  return 0;
}
