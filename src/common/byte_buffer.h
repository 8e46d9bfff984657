// A growable byte array with an explicit allocation-failure path: growth
// returns false instead of throwing, so engines can turn it into OutOfMemory.
// Capacity is kept when the buffer is cleared, so steady-state use does not
// allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace wirl {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  ~ByteBuffer() { std::free(data_); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> view() const { return {data_, size_}; }

  void clear() { size_ = 0; }
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  // Makes room for at least `extra` more bytes. Returns false on allocation failure.
  [[nodiscard]] bool reserve_more(size_t extra) {
    if (capacity_ - size_ >= extra) return true;
    return grow(extra);
  }

  [[nodiscard]] bool append(const void* bytes, size_t length) {
    if (length == 0) return true;
    if (!reserve_more(length)) return false;
    std::memcpy(data_ + size_, bytes, length);
    size_ += length;
    return true;
  }
  [[nodiscard]] bool append(std::span<const uint8_t> bytes) { return append(bytes.data(), bytes.size()); }
  [[nodiscard]] bool append_byte(uint8_t byte) {
    if (!reserve_more(1)) return false;
    data_[size_++] = byte;
    return true;
  }

  // Appends `length` uninitialised bytes and returns where they start, or
  // nullptr on allocation failure.
  uint8_t* extend(size_t length) {
    if (!reserve_more(length)) return nullptr;
    uint8_t* start = data_ + size_;
    size_ += length;
    return start;
  }

  // Drops bytes from the end (size must not exceed the current size).
  void truncate(size_t new_size) { size_ = new_size; }

  // Removes the first `count` bytes, moving the rest to the front.
  void erase_front(size_t count) {
    if (count >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(data_, data_ + count, size_ - count);
    size_ -= count;
  }

 private:
  bool grow(size_t extra) {
    size_t needed = size_ + extra;
    if (needed < size_) return false;  // overflow
    size_t next = capacity_ < 256 ? 256 : capacity_;
    while (next < needed) {
      if (next > SIZE_MAX / 2) {
        next = needed;
        break;
      }
      next *= 2;
    }
    auto* grown = static_cast<uint8_t*>(std::realloc(data_, next));
    if (grown == nullptr) return false;
    data_ = grown;
    capacity_ = next;
    return true;
  }
  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace wirl
