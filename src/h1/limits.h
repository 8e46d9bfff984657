// Fixed limits of the HTTP/1.1 engine. They bound everything a peer can make
// the engine hold; there is no API to change them.
#pragma once

#include <cstddef>

namespace wirl::h1 {

inline constexpr size_t kMaxLineBytes = 16384;       // one line before its LF, CR included
inline constexpr size_t kMaxHeaderLines = 100;       // field lines of one head
inline constexpr size_t kMaxHeadBytes = 65536;       // whole head, through the final LF
inline constexpr size_t kMaxTrailerLines = 100;      // trailer lines of one chunked body
inline constexpr size_t kMaxTrailerBytes = 65536;    // their total bytes
inline constexpr size_t kMaxBufferedBytes = 8388608; // unconsumed input held by the engine
inline constexpr size_t kMaxRequestsInFlight = 32;   // requests awaiting their final responses (pipelining)

// Input handling thresholds of the zero-copy paths.
inline constexpr size_t kHeadSplitThreshold = 1024;  // large first read: copy only the head
inline constexpr size_t kZeroCopyDataThreshold = 512; // whole bytes object becomes Data as is
inline constexpr size_t kCompactThreshold = 65536;   // consumed bytes before the buffer is compacted

}  // namespace wirl::h1
