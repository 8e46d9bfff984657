// The outgoing datagram queue.
#include "quic/datagram_queue.h"

namespace wirl::quic {

Error DatagramQueue::commit(std::span<const uint8_t> address_key) {
  Entry entry{committed_, bytes_.size() - committed_, keys_.size(), address_key.size()};
  if (!keys_.append(address_key) || !lengths_.push_back(entry)) {
    keys_.truncate(entry.key_offset);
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

std::span<const uint8_t> DatagramQueue::address_key(size_t index) const {
  const Entry& entry = lengths_[index];
  return keys_.view().subspan(entry.key_offset, entry.key_length);
}

void DatagramQueue::clear() {
  bytes_.truncate(0);
  keys_.clear();
  lengths_.clear();
  committed_ = 0;
}

}  // namespace wirl::quic
