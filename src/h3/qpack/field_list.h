// The output of QPACK field-section decoding: an ordered list of (name,
// value) slices. The slices are views, not copies: a raw string literal is a
// view into the section's own bytes, a table reference a view into the
// static table or the decoder's dynamic table, and only Huffman-coded strings
// are decoded into storage the list owns. QpackDecoder states how long each
// kind of view lives; the list itself keeps its storage across sections, so
// steady-state decoding does not allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/pod_array.h"
#include "common/slice.h"

namespace wirl::h3 {

class QpackDecoder;

class QpackFieldList {
 public:
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const Field& operator[](size_t index) const { return fields_[index]; }
  std::span<const Field> fields() const { return {fields_.data(), fields_.size()}; }
  // Sum over the fields of name length + value length + 32.
  uint64_t section_size() const { return section_size_; }

  // Empties the list, keeping its storage.
  void clear() {
    fields_.clear();
    huffman_strings_.clear();
    section_size_ = 0;
  }

 private:
  friend class QpackDecoder;

  PodArray<Field> fields_;
  // Decoded Huffman strings. Reserved once per section for the most the
  // section can need, so it never moves while views into it are handed out.
  ByteBuffer huffman_strings_;
  uint64_t section_size_ = 0;
};

}  // namespace wirl::h3
