// The datagrams a connection has built and the application has not yet
// drained: their bytes back to back in one buffer, and for each its length
// and the key of the address it goes to (none: unknown, as for a client's
// first Initial).
//
// Packets are built straight into the buffer (begin, write, commit), so a
// packet is sealed where it will be read from and never copied again. The
// queue is bounded: a peer that keeps making us answer (acknowledgements,
// PATH_RESPONSEs) while the application does not drain cannot grow it past
// kMaxQueuedDatagrams datagrams or kMaxQueuedBytes bytes; a full queue
// refuses new packets until drained, as the anti-amplification limit does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/pod_array.h"

namespace wirl::quic {

inline constexpr size_t kMaxQueuedDatagrams = 4096;
inline constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

class DatagramQueue {
 public:
  // Whether one more datagram of up to `size` bytes fits.
  bool has_room(size_t size) const {
    return lengths_.size() < kMaxQueuedDatagrams && bytes_.size() + size <= kMaxQueuedBytes;
  }

  // The buffer a new datagram is appended to: its bytes start at
  // pending_start() and end at the buffer's end.
  ByteBuffer& buffer() { return bytes_; }
  size_t pending_start() const { return committed_; }

  // Makes the bytes after pending_start() one queued datagram towards the
  // address with `address_key`. OutOfMemory (the pending bytes are then
  // dropped).
  [[nodiscard]] Error commit(std::optional<uint64_t> address_key);
  // Drops the bytes after pending_start().
  void abandon() { bytes_.truncate(committed_); }

  size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }
  // Datagram `index`: its bytes and its address key. Valid until clear().
  std::span<const uint8_t> datagram(size_t index) const;
  std::optional<uint64_t> address_key(size_t index) const;
  // Whether a queued datagram goes to `address_key`.
  bool goes_to(uint64_t address_key) const;

  void clear();

 private:
  struct Entry {
    size_t offset;
    size_t length;
    uint64_t key;
    bool has_key;
  };

  ByteBuffer bytes_;
  PodArray<Entry> lengths_;
  size_t committed_ = 0;
};

}  // namespace wirl::quic
