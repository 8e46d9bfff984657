// The bytes an HTTP/2 connection has written and the caller has not drained
// yet. Frame headers, control frames and small payloads are copied into one
// owned buffer; large DATA payloads are recorded as references to the body
// bytes the caller handed over (parked by reference, see parked_body.h), so
// a body byte is copied once, when the caller drains the output, instead of
// once into the frame and again into the drained object.
//
// A referenced range must stay valid until the next drain or clear; the
// connection guarantees this by releasing a parked body's owner only after
// the drain that follows its last use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_buffer.h"
#include "h2/pod_array.h"

namespace wirl::h2 {

class OutputQueue {
 public:
  // The owned part, for the frame writers: whatever they append goes after
  // every byte and reference queued so far.
  ByteBuffer& owned() { return owned_; }

  // Queues `size` bytes at `data` by reference, after everything queued so
  // far. False on allocation failure (nothing queued then).
  [[nodiscard]] bool append_reference(const uint8_t* data, size_t size) {
    if (size == 0) return true;
    if (!references_.push_back(Reference{owned_.size(), data, size})) return false;
    referenced_bytes_ += size;
    return true;
  }

  size_t size() const { return owned_.size() + referenced_bytes_; }
  bool empty() const { return size() == 0; }

  // Copies every queued byte, in order, to `dest` (size() bytes) and empties
  // the queue.
  void gather(uint8_t* dest) {
    size_t owned_at = 0;
    for (size_t i = 0; i < references_.size(); ++i) {
      const Reference& reference = references_[i];
      const size_t owned_run = reference.owned_offset - owned_at;
      if (owned_run > 0) std::memcpy(dest, owned_.data() + owned_at, owned_run);
      dest += owned_run;
      owned_at = reference.owned_offset;
      std::memcpy(dest, reference.data, reference.size);
      dest += reference.size;
    }
    if (owned_.size() > owned_at) std::memcpy(dest, owned_.data() + owned_at, owned_.size() - owned_at);
    clear();
  }

  void clear() {
    owned_.clear();
    references_.clear();
    referenced_bytes_ = 0;
  }

 private:
  struct Reference {
    size_t owned_offset;  // the reference goes after this many owned bytes
    const uint8_t* data;
    size_t size;
  };

  ByteBuffer owned_;
  PodArray<Reference> references_;
  size_t referenced_bytes_ = 0;
};

}  // namespace wirl::h2
