// Reassembly of an ordered byte stream that arrives in pieces at arbitrary
// offsets: the receive side of a CRYPTO stream (RFC 9000 §19.6) and of a
// STREAM (§2.2).
//
// Data at the read end is appended to one contiguous buffer (the common,
// in-order case: one copy, no bookkeeping). Data beyond it is held as
// out-of-order chunks, sorted by offset and never overlapping one another,
// whose bytes share one arena; when a gap fills, the chunks that became
// contiguous move into the contiguous buffer. Consumed bytes stay at the
// front of the buffer until they are worth moving out, so a consumer that
// reads in small steps does not make every step move the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/pod_array.h"

namespace wirl::quic {

struct ReassemblyLimits {
  // Out-of-order chunks held at once; one more is `limit_error`.
  size_t max_chunks = 0;
  // Out-of-order bytes held at once (0: no limit besides flow control).
  size_t max_chunk_bytes = 0;
  // Whether bytes that repeat data still held must equal it (CRYPTO data,
  // where a change is a protocol violation); otherwise the first copy wins.
  bool compare_overlap = false;
  Error limit_error = Error::ProtocolViolation;
};

class Reassembly {
 public:
  // Takes the bytes [offset, offset + data.size()). Bytes before the
  // contiguous end are dropped (after comparison, when asked and still
  // held). Errors: limits.limit_error when a chunk would exceed the limits;
  // ProtocolViolation for differing repeated bytes; OutOfMemory. On error
  // nothing is stored.
  [[nodiscard]] Error insert(uint64_t offset, std::span<const uint8_t> data, const ReassemblyLimits& limits);

  // The contiguous bytes not yet consumed, starting at read_offset(). Valid
  // until the next insert() or consume().
  std::span<const uint8_t> readable() const { return contiguous_.view().subspan(start_); }
  uint64_t read_offset() const { return base_ + start_; }
  // One past the last contiguous byte received.
  uint64_t contiguous_end() const { return base_ + contiguous_.size(); }
  size_t chunk_count() const { return chunks_.size(); }
  size_t chunk_bytes() const { return chunk_bytes_; }

  // Marks the first `count` readable bytes consumed.
  void consume(size_t count);

  // Frees every buffer (the stream or level is finished).
  void release();

 private:
  struct Chunk {
    uint64_t offset;
    size_t length;
    size_t arena_position;
  };

  // Compares `data` at `offset` with held bytes in [from, to) of the
  // contiguous buffer and of the chunks.
  bool matches_held(uint64_t offset, std::span<const uint8_t> data) const;
  [[nodiscard]] Error store_chunks(uint64_t offset, std::span<const uint8_t> data, const ReassemblyLimits& limits);
  [[nodiscard]] Error absorb_contiguous_chunks();
  void compact_arena();

  ByteBuffer contiguous_;
  size_t start_ = 0;  // consumed bytes at the front of contiguous_
  uint64_t base_ = 0;  // stream offset of contiguous_[0]
  PodArray<Chunk> chunks_;
  ByteBuffer arena_;
  size_t chunk_bytes_ = 0;  // live bytes in the arena
};

}  // namespace wirl::quic
