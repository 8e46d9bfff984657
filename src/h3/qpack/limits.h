// The QPACK settings this endpoint advertises and the bounds derived from
// them. Every quantity a peer can grow inside the QPACK engine is capped by
// one of these constants; the HTTP/3 layer sends the first three in its
// SETTINGS frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/prefixed_int.h"

namespace wirl::h3 {

// SETTINGS_QPACK_MAX_TABLE_CAPACITY: the largest dynamic table the peer's
// encoder may set up in our decoder, and the largest we use in the peer's.
inline constexpr size_t kQpackMaxTableCapacity = 4096;
// SETTINGS_QPACK_BLOCKED_STREAMS: request streams whose field section may wait
// for encoder-stream inserts at once, and the most we risk at the peer.
inline constexpr size_t kQpackMaxBlockedStreams = 16;
// SETTINGS_MAX_FIELD_SECTION_SIZE: the bound on one decoded field section,
// counted as name length + value length + 32 per field (RFC 9114 §4.2.2).
inline constexpr uint64_t kMaxFieldSectionSize = 65536;

// Per-entry (and per-field) overhead of RFC 9204 §3.2.1.
inline constexpr size_t kQpackEntryOverhead = 32;

// The longest encoded field section that can decode within
// kMaxFieldSectionSize. A field line of s bytes of size (name + value + 32)
// encodes in at most 4 * s bytes: each of its at most three prefixed integers
// takes at most kMaxPrefixedIntBytes, and a Huffman string of L bytes decodes
// to at least (8L - 7) / 30 bytes (codes are at most 30 bits long, padding at
// most 7). Add the two integers of the section prefix. A longer section would
// fail anyway, so it is refused before being copied or scanned.
inline constexpr size_t kQpackMaxEncodedSectionBytes =
    4 * static_cast<size_t>(kMaxFieldSectionSize) + 2 * kMaxPrefixedIntBytes;

// The longest encoder-stream instruction that can be valid: an insert whose
// entry fits kQpackMaxTableCapacity, with Huffman strings at their longest
// (3.75 bytes per decoded byte) and integers at their longest. A partial
// instruction waiting for more bytes never grows past it.
inline constexpr size_t kQpackMaxEncoderInstructionBytes = 4 * kQpackMaxTableCapacity;

}  // namespace wirl::h3
