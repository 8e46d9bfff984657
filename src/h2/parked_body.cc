// Parked body segments. Used-up segments are skipped by an index and the
// storage starts over whenever the body drains, which is the common case (a
// body handed over at once drains window by window to empty); a body that
// never drains while copies keep arriving is compacted once the used part is
// large and at least half of the storage, so each byte moves a bounded
// number of times.
#include "h2/parked_body.h"

#include <cstring>

namespace wirl::h2 {

namespace {
constexpr size_t kCompactThreshold = 65536;
}  // namespace

void ParkedBody::reset_storage() {
  segments_.clear();
  first_ = 0;
  owned_.clear();
}

bool ParkedBody::append_copy(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (empty()) reset_storage();
  const size_t offset = owned_.size();
  // A copy that follows a copy extends it: small sends stay one segment.
  if (segments_.size() > first_) {
    Segment& last = segments_[segments_.size() - 1];
    if (last.data == nullptr && last.offset + last.size == offset) {
      if (!owned_.append(bytes)) return false;
      last.size += bytes.size();
      size_ += bytes.size();
      return true;
    }
  }
  if (!segments_.reserve(segments_.size() + 1) || !owned_.append(bytes)) return false;
  (void)segments_.push_back(Segment{nullptr, offset, bytes.size(), 0});
  size_ += bytes.size();
  return true;
}

bool ParkedBody::append_reference(std::span<const uint8_t> bytes, BodyOwner owner) {
  if (empty()) reset_storage();
  if (!segments_.push_back(Segment{bytes.data(), 0, bytes.size(), owner})) return false;
  size_ += bytes.size();
  ++owner_count_;
  return true;
}

ParkedBody::Run ParkedBody::front() const {
  for (size_t i = first_; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    if (segment.size == 0) continue;
    if (segment.data != nullptr) return Run{segment.data, segment.size, true};
    return Run{owned_.data() + segment.offset, segment.size, false};
  }
  return Run{};
}

void ParkedBody::consume_front(size_t count, PodArray<BodyOwner>& retired) {
  size_ -= count;
  while (first_ < segments_.size()) {
    Segment& segment = segments_[first_];
    if (count < segment.size) {
      segment.size -= count;
      if (segment.data != nullptr) segment.data += count;
      else segment.offset += count;
      break;
    }
    count -= segment.size;
    segment.size = 0;
    if (segment.owner != 0) {
      (void)retired.push_back(segment.owner);  // sized by the caller
      segment.owner = 0;
      --owner_count_;
    }
    ++first_;
  }
  if (empty()) {
    reset_storage();
    return;
  }
  // Copies keep arriving while the body never drains: drop the sent prefix
  // of the copied bytes once it is large and at least half the storage.
  const Segment& head = segments_[first_];
  const size_t used = head.data == nullptr ? head.offset : 0;
  if (used >= kCompactThreshold && used * 2 >= owned_.size()) {
    owned_.erase_front(used);
    for (size_t i = first_; i < segments_.size(); ++i)
      if (segments_[i].data == nullptr) segments_[i].offset -= used;
  }
}

void ParkedBody::drop(PodArray<BodyOwner>& retired) {
  for (size_t i = first_; i < segments_.size(); ++i)
    if (segments_[i].owner != 0) (void)retired.push_back(segments_[i].owner);  // sized by the caller
  owner_count_ = 0;
  size_ = 0;
  reset_storage();
}

}  // namespace wirl::h2
