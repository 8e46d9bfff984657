// The outgoing datagram queue.
#include "quic/datagram_queue.h"

namespace wirl::quic {

Error DatagramQueue::commit(std::optional<uint64_t> address_key) {
  // With 1200 bytes committed and 1500 in the buffer, this records offset 1200, length 300.
  Entry entry{committed_, bytes_.size() - committed_, address_key.value_or(0), address_key.has_value()};
  if (!lengths_.push_back(entry)) {
    // committed_ has not moved yet, so this cuts only the new bytes.
    abandon();
    return Error::OutOfMemory;
  }
  committed_ = bytes_.size();
  return Error::None;
}

std::span<const uint8_t> DatagramQueue::datagram(size_t index) const {
  const Entry& entry = lengths_[index];
  return bytes_.view().subspan(entry.offset, entry.length);
}

std::optional<uint64_t> DatagramQueue::address_key(size_t index) const {
  const Entry& entry = lengths_[index];
  if (!entry.has_key) return std::nullopt;
  return entry.key;
}

bool DatagramQueue::goes_to(uint64_t address_key) const {
  // A keyless entry stores key 0, so has_key keeps it from matching a real key 0.
  for (size_t i = 0; i < lengths_.size(); ++i)
    if (lengths_[i].has_key && lengths_[i].key == address_key) return true;
  return false;
}

void DatagramQueue::clear() {
  bytes_.truncate(0);
  lengths_.clear();
  // Left stale, this would make the next commit's length subtraction wrap.
  committed_ = 0;
}

}  // namespace wirl::quic
