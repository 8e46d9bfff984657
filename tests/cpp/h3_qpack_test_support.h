// Helpers shared by the QPACK tests: field lists as comparable values, a
// Huffman encoder for building inputs (the library only decodes Huffman),
// and the instruction-stream feeding protocol of the decoder and encoder
// (keep what was not consumed, offer it again in front of the next bytes).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/huffman.h"
#include "common/slice.h"
#include "h3/qpack/decoder.h"
#include "h3/qpack/encoder.h"
#include "h3/qpack/field_list.h"
#include "test_bytes.h"

namespace wirl::h3::test_support {

using test::Bytes;
using Fields = std::vector<std::pair<std::string, std::string>>;

inline Fields fields_of(const QpackFieldList& list) {
  Fields out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i].name.view(), list[i].value.view());
  return out;
}

// Slices over the strings of `fields`, which must outlive the result.
inline std::vector<Field> slices_of(const Fields& fields) {
  std::vector<Field> out;
  for (const auto& [name, value] : fields) {
    out.push_back(Field{{reinterpret_cast<const uint8_t*>(name.data()), name.size()},
                        {reinterpret_cast<const uint8_t*>(value.data()), value.size()}});
  }
  return out;
}

// The Huffman coding of `text` (RFC 7541 Appendix B), padded with ones.
inline Bytes huffman_encode(std::string_view text) {
  Bytes out;
  uint64_t bits = 0;
  unsigned count = 0;
  for (unsigned char c : text) {
    const HuffmanCode code = huffman_code(c);
    bits = bits << code.length | code.bits;
    count += code.length;
    while (count >= 8) {
      out.push_back(static_cast<uint8_t>(bits >> (count - 8)));
      count -= 8;
    }
  }
  if (count > 0) out.push_back(static_cast<uint8_t>(bits << (8 - count) | (0xFF >> count)));
  return out;
}

// The text as a string literal with H set and a 7-bit length prefix (the
// value form of every representation and instruction).
inline Bytes huffman_literal(std::string_view text) {
  Bytes encoded = huffman_encode(text);
  Bytes out;
  if (encoded.size() < 127) {
    out.push_back(static_cast<uint8_t>(0x80 | encoded.size()));
  } else {
    out.push_back(0xFF);
    size_t rest = encoded.size() - 127;
    while (rest >= 0x80) {
      out.push_back(static_cast<uint8_t>(0x80 | (rest & 0x7F)));
      rest >>= 7;
    }
    out.push_back(static_cast<uint8_t>(rest));
  }
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

// Feeds a byte stream that arrives in `pieces` the way the HTTP/3 layer does:
// the unconsumed tail is kept and offered again with the next piece. Returns
// the first error, or the bytes still unconsumed at the end.
template <typename Process>
Result<size_t> feed_in_pieces(const std::vector<Bytes>& pieces, Process process) {
  Bytes pending;
  for (const Bytes& piece : pieces) {
    pending.insert(pending.end(), piece.begin(), piece.end());
    const Result<size_t> consumed = process(std::span<const uint8_t>(pending));
    if (!consumed.ok()) return consumed.error();
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed.value()));
  }
  return pending.size();
}

inline Result<size_t> feed_encoder_stream(QpackDecoder& decoder, const std::vector<Bytes>& pieces) {
  return feed_in_pieces(pieces, [&](std::span<const uint8_t> bytes) { return decoder.process_encoder_stream(bytes); });
}

inline Result<size_t> feed_decoder_stream(QpackEncoder& encoder, const std::vector<Bytes>& pieces) {
  return feed_in_pieces(pieces, [&](std::span<const uint8_t> bytes) { return encoder.process_decoder_stream(bytes); });
}

// The decoder-stream bytes the decoder produced since the last call, as hex.
inline std::string take_decoder_stream(QpackDecoder& decoder) {
  std::string hex = test::to_hex(decoder.pending_decoder_stream_bytes());
  decoder.clear_pending_decoder_stream_bytes();
  return hex;
}

}  // namespace wirl::h3::test_support
