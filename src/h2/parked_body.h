// Body bytes a caller handed to one HTTP/2 stream that flow control has not
// let out yet. Small pieces are copied; large ones are kept by reference to
// the caller's own immutable object, which the binding keeps alive and
// identifies by an opaque owner token. A token leaves this record exactly
// once: through `retired`, when its bytes have all been framed or the body is
// dropped. Frames already queued may still point into it, so the connection
// releases retired owners only after the next drain of its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "h2/pod_array.h"

namespace wirl::h2 {

// An owner token: the binding's handle on the object holding referenced
// bytes. 0 means "no owner": the bytes are copied.
using BodyOwner = uintptr_t;

class ParkedBody {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Owner tokens held here (at most one per referenced segment).
  size_t owner_count() const { return owner_count_; }

  // Appends a copy of `bytes`. False on allocation failure (nothing appended).
  [[nodiscard]] bool append_copy(std::span<const uint8_t> bytes);
  // Appends `bytes` by reference; `owner` is held until the bytes are used
  // up. False on allocation failure (nothing appended, owner not held).
  [[nodiscard]] bool append_reference(std::span<const uint8_t> bytes, BodyOwner owner);

  // The first contiguous run of pending bytes; `referenced` tells whether
  // it lives in a caller's object (and may be framed by reference).
  struct Run {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool referenced = false;
  };
  Run front() const;

  // Drops `count` bytes from the front run (count <= front().size). An owner
  // whose bytes are used up is appended to `retired`, which the caller has
  // sized to take it.
  void consume_front(size_t count, PodArray<BodyOwner>& retired);
  // Drops every pending byte; every owner held goes to `retired`.
  void drop(PodArray<BodyOwner>& retired);

 private:
  struct Segment {
    const uint8_t* data;  // referenced bytes, or nullptr for a copied segment
    size_t offset;        // copied segment: where its bytes start in owned_
    size_t size;          // bytes still pending
    BodyOwner owner;
  };

  void reset_storage();

  PodArray<Segment> segments_;
  size_t first_ = 0;  // segments before it are used up
  ByteBuffer owned_;  // the copied segments' bytes
  size_t size_ = 0;
  size_t owner_count_ = 0;
};

}  // namespace wirl::h2
