// The fixed ring of pending HTTP/2 events. Frames are parsed only while the
// ring is empty and one frame yields at most two events, so four slots are
// never exceeded; a push into a full ring reports failure instead of growing.
#pragma once

#include <cstddef>

#include "h2/connection.h"

namespace wirl::h2 {

class EventQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  [[nodiscard]] bool push(const H2Event& event) {
    if (count_ == H2Limits::kEventQueueCapacity) return false;
    slots_[(head_ + count_) % H2Limits::kEventQueueCapacity] = event;
    ++count_;
    return true;
  }

  // Removes the oldest event into `event`; false when empty.
  bool pop(H2Event& event) {
    if (count_ == 0) return false;
    event = slots_[head_];
    head_ = (head_ + 1) % H2Limits::kEventQueueCapacity;
    --count_;
    return true;
  }

 private:
  H2Event slots_[H2Limits::kEventQueueCapacity];
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace wirl::h2
