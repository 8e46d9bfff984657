// Fuzzes the Huffman decoder and the HPACK field encoder.
//
// The library has no Huffman encoder, so this harness builds one from
// huffman_code() (codes, then the shortest all-ones padding). That makes the
// decoder checkable both ways:
//   - the input as a Huffman string: measuring (null output) and decoding
//     agree; a successful decode fits in the promised bound and in exactly the
//     measured length, and encoding its result gives back the input byte for
//     byte (a valid string is codes plus under eight one-bits of padding, so
//     the encoding is unique);
//   - the input as plain bytes: encoding then decoding gives them back.
// Then the input, cut into (name, value) pairs, goes through
// hpack_encode_field and must decode to exactly those fields; the same pairs
// sent as Huffman-coded literals must decode the same.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_buffer.h"
#include "common/huffman.h"
#include "common/prefixed_int.h"
#include "fuzz_support.h"
#include "h2/hpack/decoder.h"
#include "h2/hpack/encoder.h"

namespace {

using wirl::Error;
using wirl::fuzz::Bytes;
using wirl::fuzz::same_bytes;

Bytes huffman_encode(std::span<const uint8_t> plain) {
  Bytes out;
  uint64_t bits = 0;
  unsigned pending = 0;
  for (uint8_t symbol : plain) {
    wirl::HuffmanCode code = wirl::huffman_code(symbol);
    FUZZ_CHECK(code.length >= 5 && code.length <= 30, "code length outside 5..30");
    bits = (bits << code.length) | code.bits;
    pending += code.length;
    while (pending >= 8) {
      out.push_back(static_cast<uint8_t>(bits >> (pending - 8)));
      pending -= 8;
    }
    bits &= (uint64_t{1} << pending) - 1;
  }
  if (pending > 0) {
    unsigned pad = 8 - pending;
    out.push_back(static_cast<uint8_t>((bits << pad) | ((1u << pad) - 1)));
  }
  return out;
}

// A decode result: ok is false when the string is invalid.
struct Decoded {
  bool ok = false;
  Bytes bytes;
};

// Decodes with the measuring pass (null output) and the writing pass and
// checks that they agree.
Decoded decode_checked(std::span<const uint8_t> encoded) {
  wirl::Result<size_t> measured = wirl::huffman_decode(encoded, nullptr);
  size_t bound = wirl::huffman_decoded_length_bound(encoded.size());
  // An output block of exactly the size the contract asks for: the bound on
  // failure (garbage may be written up to it), the measured length otherwise.
  size_t room = measured.ok() ? measured.value() : bound;
  std::unique_ptr<uint8_t[]> output(new uint8_t[room == 0 ? 1 : room]);
  wirl::Result<size_t> written = wirl::huffman_decode(encoded, output.get());
  FUZZ_CHECK(measured.ok() == written.ok(), "measuring and decoding disagree on validity");
  Decoded result;
  if (!written.ok()) {
    FUZZ_CHECK(written.error() == Error::EncodingError && measured.error() == Error::EncodingError,
               "Huffman failure other than EncodingError");
    return result;
  }
  FUZZ_CHECK(written.value() == measured.value(), "measuring and decoding disagree on length");
  FUZZ_CHECK(written.value() <= bound, "decoded length above the bound");
  result.ok = true;
  result.bytes.assign(output.get(), output.get() + written.value());
  return result;
}

void append_huffman_literal(Bytes& block, std::span<const uint8_t> plain) {
  Bytes encoded = huffman_encode(plain);
  uint8_t prefix[wirl::kMaxPrefixedIntBytes];
  size_t n = wirl::write_prefixed_int(prefix, 0x80, 7, encoded.size());
  block.insert(block.end(), prefix, prefix + n);
  block.insert(block.end(), encoded.begin(), encoded.end());
}

void check_decodes_to(std::span<const uint8_t> block, const std::vector<std::pair<Bytes, Bytes>>& fields,
                      const char* what) {
  wirl::h2::HpackDecoder decoder(UINT64_MAX);
  wirl::h2::HeaderList list;
  FUZZ_CHECK(decoder.decode_block(block, list) == Error::None, what);
  FUZZ_CHECK(list.size() == fields.size(), what);
  for (size_t i = 0; i < fields.size(); ++i) {
    wirl::Field field = list[i];
    FUZZ_CHECK(same_bytes({field.name.data, field.name.size}, fields[i].first), what);
    FUZZ_CHECK(same_bytes({field.value.data, field.value.size}, fields[i].second), what);
  }
  FUZZ_CHECK(decoder.dynamic_table().entry_count() == 0, "a literal without indexing was indexed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);

  // The input as a Huffman string.
  Decoded decoded = decode_checked(input);
  if (decoded.ok) {
    FUZZ_CHECK(same_bytes(huffman_encode(decoded.bytes), input), "a valid string does not re-encode to itself");
  }

  // The input as plain bytes.
  Bytes encoded = huffman_encode(input);
  Decoded round_trip = decode_checked(encoded);
  FUZZ_CHECK(round_trip.ok, "an encoded string does not decode");
  FUZZ_CHECK(same_bytes(round_trip.bytes, input), "encode then decode changed the bytes");

  // The input as (name, value) pairs: a length byte, then that many bytes,
  // for the name and then for the value.
  wirl::fuzz::ControlReader reader(data, size);
  std::vector<std::pair<Bytes, Bytes>> fields;
  while (!reader.empty()) {
    std::span<const uint8_t> name = reader.take(reader.byte());
    std::span<const uint8_t> value = reader.take(reader.byte());
    fields.emplace_back(Bytes(name.begin(), name.end()), Bytes(value.begin(), value.end()));
  }
  wirl::ByteBuffer raw_block;
  Bytes huffman_block;
  for (const auto& [name, value] : fields) {
    FUZZ_CHECK(wirl::h2::hpack_encode_field(raw_block, name, value) == Error::None, "encoding a field failed");
    huffman_block.push_back(0x00);  // literal without indexing, new name
    append_huffman_literal(huffman_block, name);
    append_huffman_literal(huffman_block, value);
  }
  check_decodes_to(raw_block.view(), fields, "hpack_encode_field output does not decode to its fields");
  check_decodes_to(huffman_block, fields, "Huffman-coded literals do not decode to their fields");
  return 0;
}
