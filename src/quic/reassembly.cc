// Byte-stream reassembly for CRYPTO and STREAM data.
#include "quic/reassembly.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace wirl::quic {

namespace {
// Consumed bytes are moved out of the contiguous buffer once there are at
// least this many and they make up at least half of it.
constexpr size_t kCompactThreshold = 4096;
}  // namespace

bool Reassembly::matches_held(uint64_t offset, std::span<const uint8_t> data) const {
  uint64_t end = offset + data.size();
  // Against the contiguous buffer, consumed bytes included while still held.
  uint64_t held_end = contiguous_end();
  if (offset < held_end && end > base_) {
    uint64_t from = std::max(offset, base_);
    uint64_t to = std::min(end, held_end);
    if (std::memcmp(contiguous_.data() + (from - base_), data.data() + (from - offset), to - from) != 0) return false;
  }
  for (size_t i = 0; i < chunks_.size(); ++i) {
    const Chunk& chunk = chunks_[i];
    if (chunk.offset >= end) break;
    uint64_t chunk_end = chunk.offset + chunk.length;
    if (chunk_end <= offset) continue;
    uint64_t from = std::max(offset, chunk.offset);
    uint64_t to = std::min(end, chunk_end);
    if (std::memcmp(arena_.data() + chunk.arena_position + (from - chunk.offset), data.data() + (from - offset),
                    to - from) != 0)
      return false;
  }
  return true;
}

Error Reassembly::insert(uint64_t offset, std::span<const uint8_t> data, const ReassemblyLimits& limits) {
  if (data.empty()) return Error::None;
  if (limits.compare_overlap && !matches_held(offset, data)) return Error::ProtocolViolation;
  uint64_t end = offset + data.size();
  uint64_t read_end = contiguous_end();
  if (end <= read_end) return Error::None;  // nothing new
  if (offset < read_end) {
    data = data.subspan(read_end - offset);
    offset = read_end;
  }
  if (offset == read_end) {
    // In order: straight into the contiguous buffer, then whatever chunks
    // it reaches. Chunks it overlaps lose their covered prefix there.
    if (!contiguous_.append(data)) return Error::OutOfMemory;
    return absorb_contiguous_chunks();
  }
  return store_chunks(offset, data, limits);
}

Error Reassembly::store_chunks(uint64_t offset, std::span<const uint8_t> data, const ReassemblyLimits& limits) {
  // Split the new range into the gaps between held chunks; only the gaps
  // are stored, so chunks never overlap. Count first, then store, so a
  // refusal leaves everything unchanged.
  uint64_t end = offset + data.size();
  size_t new_chunks = 0;
  size_t new_bytes = 0;
  size_t first = 0;
  while (first < chunks_.size() && chunks_[first].offset + chunks_[first].length <= offset) ++first;
  // Data that continues the chunk stored last extends it rather than adding
  // one: after a loss, everything the peer sends in order until the gap is
  // filled is one chunk, so the chunk limit counts gaps, not packets, and
  // a window of thousands of packets survives a loss at its start.
  const bool extends = first > 0 && chunks_[first - 1].offset + chunks_[first - 1].length == offset &&
                       chunks_[first - 1].arena_position + chunks_[first - 1].length == arena_.size() &&
                       (first == chunks_.size() || chunks_[first].offset > offset);
  {
    uint64_t cursor = offset;
    for (size_t i = first; i < chunks_.size() && cursor < end; ++i) {
      const Chunk& chunk = chunks_[i];
      if (chunk.offset > cursor) {
        ++new_chunks;
        new_bytes += std::min(chunk.offset, end) - cursor;
      }
      cursor = std::max(cursor, chunk.offset + chunk.length);
    }
    if (cursor < end) {
      ++new_chunks;
      new_bytes += end - cursor;
    }
  }
  if (new_chunks == 0) return Error::None;
  if (chunks_.size() + new_chunks - (extends ? 1 : 0) > limits.max_chunks) return limits.limit_error;
  if (limits.max_chunk_bytes != 0 && chunk_bytes_ + new_bytes > limits.max_chunk_bytes) return limits.limit_error;
  if (!chunks_.reserve(chunks_.size() + new_chunks) || !arena_.reserve_more(new_bytes)) return Error::OutOfMemory;

  uint64_t cursor = offset;
  size_t i = first;
  while (cursor < end) {
    uint64_t gap_end = end;
    if (i < chunks_.size() && chunks_[i].offset <= cursor) {
      cursor = std::max(cursor, chunks_[i].offset + chunks_[i].length);
      ++i;
      continue;
    }
    if (i < chunks_.size()) gap_end = std::min(end, chunks_[i].offset);
    size_t length = static_cast<size_t>(gap_end - cursor);
    (void)arena_.append(data.subspan(cursor - offset, length));  // room reserved above
    chunk_bytes_ += length;
    if (extends && cursor == offset) {
      chunks_[i - 1].length += length;
    } else {
      (void)chunks_.insert(i, Chunk{cursor, length, arena_.size() - length});
      ++i;
    }
    cursor = gap_end;
  }
  return Error::None;
}

Error Reassembly::absorb_contiguous_chunks() {
  size_t absorbed = 0;
  while (absorbed < chunks_.size()) {
    const Chunk& chunk = chunks_[absorbed];
    uint64_t read_end = contiguous_end();
    if (chunk.offset > read_end) break;
    uint64_t chunk_end = chunk.offset + chunk.length;
    if (chunk_end > read_end) {
      size_t skip = static_cast<size_t>(read_end - chunk.offset);
      if (!contiguous_.append(arena_.data() + chunk.arena_position + skip, chunk.length - skip)) {
        chunks_.erase(0, absorbed);
        return Error::OutOfMemory;
      }
    }
    chunk_bytes_ -= chunk.length;
    ++absorbed;
  }
  if (absorbed > 0) {
    chunks_.erase(0, absorbed);
    compact_arena();
  }
  return Error::None;
}

void Reassembly::compact_arena() {
  if (chunks_.empty()) {
    arena_.clear();
    return;
  }
  if (chunk_bytes_ * 2 >= arena_.size()) return;
  // Copy the live chunk bytes into a fresh arena (chunks are stored in
  // arrival order, not offset order, so moving them in place could overwrite
  // one with another). Without memory for it, the old arena simply stays.
  ByteBuffer compacted;
  if (!compacted.reserve_more(chunk_bytes_)) return;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    Chunk& chunk = chunks_[i];
    size_t position = compacted.size();
    (void)compacted.append(arena_.data() + chunk.arena_position, chunk.length);
    chunk.arena_position = position;
  }
  arena_ = std::move(compacted);
}

void Reassembly::consume(size_t count) {
  start_ += count;
  if (start_ >= kCompactThreshold && start_ * 2 >= contiguous_.size()) {
    contiguous_.erase_front(start_);
    base_ += start_;
    start_ = 0;
  }
}

void Reassembly::release() {
  base_ += contiguous_.size();
  contiguous_.release();
  start_ = 0;
  chunks_.release();
  arena_.release();
  chunk_bytes_ = 0;
}

}  // namespace wirl::quic
