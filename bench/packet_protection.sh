#!/usr/bin/env bash
# Measures QUIC packet protection (bench/packet_protection_bench.cc) against
# the raw AES-128-GCM throughput of the same libcrypto at 1,024-byte blocks,
# in one run, and prints the ratio. Goal: at least 0.80 on the send path.
#
# Usage: bench/packet_protection.sh [seconds per measurement, default 3]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${WIRL_BENCH_BUILD_DIR:-$root/build/bench}"
seconds="${1:-3}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWIRL_SUBSYSTEMS="common;tls" -DWIRL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target wirl_core -j1 >/dev/null
"${CXX:-c++}" -std=c++20 -O2 -I"$root/src" "$root/bench/packet_protection_bench.cc" "$build/libwirl_core.a" \
  -lcrypto -o "$build/packet_protection_bench"

echo "== openssl speed -evp aes-128-gcm -bytes 1024 -seconds $seconds"
openssl_line=$(openssl speed -evp aes-128-gcm -bytes 1024 -seconds "$seconds" 2>/dev/null | grep '^AES-128-GCM')
echo "$openssl_line"
# The figure is in thousands of bytes per second, suffixed with "k".
openssl_bytes=$(echo "$openssl_line" | awk '{ sub(/k$/, "", $2); printf "%.0f", $2 * 1000 }')

echo "== packet protection, 1,200-byte 1-RTT packets, ${seconds}s per path"
results=$("$build/packet_protection_bench" "$seconds")
echo "$results"
value() { echo "$results" | awk -F= -v key="$1" '$1 == key { print $2 }'; }

awk -v openssl="$openssl_bytes" -v seal="$(value seal_payload_bytes_per_second)" \
    -v open="$(value open_payload_bytes_per_second)" 'BEGIN {
  printf "openssl aes-128-gcm:        %8.1f MB/s\n", openssl / 1e6
  printf "seal + header protection:   %8.1f MB/s of payload  ratio %.2f\n", seal / 1e6, seal / openssl
  printf "header removal + open:      %8.1f MB/s of payload  ratio %.2f\n", open / 1e6, open / openssl
}'
