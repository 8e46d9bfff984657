// A growable array of trivially copyable records (fields, settings entries)
// whose growth reports allocation failure instead of throwing. Capacity is
// kept across clear(), so an array reused for every frame or event stops
// allocating once it has reached its working size.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace wirl {

template <typename T>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T>, "PodArray holds plain records only");

 public:
  PodArray() = default;
  PodArray(const PodArray&) = delete;
  PodArray& operator=(const PodArray&) = delete;
  PodArray(PodArray&& other) noexcept { swap(other); }
  PodArray& operator=(PodArray&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  ~PodArray() { std::free(items_); }

  const T* data() const { return items_; }
  T* data() { return items_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t index) const { return items_[index]; }
  T& operator[](size_t index) { return items_[index]; }

  void clear() { size_ = 0; }
  // Drops the last records so that `count` remain (count <= size()).
  void truncate(size_t count) { size_ = count; }

  // Makes room for `count` records in total. Returns false on allocation failure.
  [[nodiscard]] bool reserve(size_t count) {
    if (count <= capacity_) return true;
    size_t next = capacity_ < 8 ? 8 : capacity_;
    while (next < count) next *= 2;
    if (next > SIZE_MAX / sizeof(T)) return false;
    auto* grown = static_cast<T*>(std::realloc(items_, next * sizeof(T)));
    if (grown == nullptr) return false;
    items_ = grown;
    capacity_ = next;
    return true;
  }

  // Inserts `item` before position `index` (at most size()). False on
  // allocation failure (the array is then unchanged).
  [[nodiscard]] bool insert(size_t index, const T& item) {
    if (!reserve(size_ + 1)) return false;
    std::memmove(static_cast<void*>(items_ + index + 1), items_ + index, (size_ - index) * sizeof(T));
    std::memcpy(static_cast<void*>(items_ + index), &item, sizeof(T));
    ++size_;
    return true;
  }
  // Removes `count` records starting at `index`.
  void erase(size_t index, size_t count = 1) {
    std::memmove(static_cast<void*>(items_ + index), items_ + index + count, (size_ - index - count) * sizeof(T));
    size_ -= count;
  }
  T& back() { return items_[size_ - 1]; }
  void pop_back() { --size_; }
  // Frees the storage.
  void release() {
    std::free(items_);
    items_ = nullptr;
    size_ = capacity_ = 0;
  }
  [[nodiscard]] bool push_back(const T& item) {
    if (!reserve(size_ + 1)) return false;
    std::memcpy(static_cast<void*>(items_ + size_), &item, sizeof(T));
    ++size_;
    return true;
  }

 private:
  void swap(PodArray& other) noexcept {
    std::swap(items_, other.items_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  T* items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace wirl
