// Fuzzes the HPACK decoder over a sequence of header blocks that share one
// dynamic table, with changes of the table size this endpoint allows between
// them. Each block is decoded twice: by HpackDecoder and by a plain model
// written here from RFC 7541 (a deque for the dynamic table, a direct reading
// of each representation); errors, decoded fields and the dynamic table's
// entries must agree after every block. Every decoded list is then encoded
// again with hpack_encode_field and must decode back to itself.
//
// Input layout:
//   byte 0   the decoder's max header list size: 0 keeps the default, n sets n * 256
//   records  a big-endian u16 h: with bit 15 set, set_max_table_size_allowed(h & 0x7fff);
//            otherwise a header block of the next h bytes (fewer at the end)
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/huffman.h"
#include "fuzz_support.h"
#include "h2/hpack/decoder.h"
#include "h2/hpack/encoder.h"
#include "h2/hpack/static_table.h"

namespace {

using wirl::Error;
using wirl::fuzz::same_bytes;
using wirl::h2::HeaderList;
using wirl::h2::HpackDecoder;
using wirl::h2::HpackDynamicTable;

using FieldPair = std::pair<std::string, std::string>;

// The reference decoder: slow and obvious.
class ModelDecoder {
 public:
  explicit ModelDecoder(uint64_t max_list_size) : max_list_size_(max_list_size) {}

  void set_max_table_size_allowed(size_t size) {
    allowed_ = size < 4096 ? size : 4096;
    if (capacity_ > allowed_) update_required_ = true;
  }

  Error decode(const uint8_t* p, size_t n, std::vector<FieldPair>& out) {
    out.clear();
    size_t at = 0;
    bool fields_started = false;
    if (update_required_ && (n == 0 || (p[0] & 0xE0) != 0x20)) return Error::CompressionError;
    uint64_t list_size = 0;
    while (at < n) {
      uint8_t first = p[at];
      if ((first & 0xE0) == 0x20) {
        if (fields_started) return Error::CompressionError;
        uint64_t size;
        if (!read_int(p, n, at, 5, size) || size > allowed_) return Error::CompressionError;
        capacity_ = static_cast<size_t>(size);
        evict_to(capacity_);
        update_required_ = false;
        continue;
      }
      fields_started = true;
      FieldPair field;
      bool insert = false;
      if (first & 0x80) {
        uint64_t index;
        if (!read_int(p, n, at, 7, index) || !lookup(index, &field.first, &field.second))
          return Error::CompressionError;
      } else {
        insert = (first & 0xC0) == 0x40;
        uint64_t name_index;
        if (!read_int(p, n, at, insert ? 6 : 4, name_index)) return Error::CompressionError;
        if (name_index == 0) {
          if (!read_string(p, n, at, field.first)) return Error::CompressionError;
        } else if (!lookup(name_index, &field.first, nullptr)) {
          return Error::CompressionError;
        }
        if (!read_string(p, n, at, field.second)) return Error::CompressionError;
      }
      list_size += field.first.size() + field.second.size() + 32;
      if (list_size > max_list_size_) return Error::MessageTooLong;
      if (insert) add_entry(field);
      out.push_back(std::move(field));
    }
    return Error::None;
  }

  const std::deque<FieldPair>& table() const { return table_; }  // newest first
  size_t table_size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  // RFC 7541 §5.1, reading at most one prefix byte and ten continuation
  // bytes and refusing values that do not fit in 64 bits.
  static bool read_int(const uint8_t* p, size_t n, size_t& at, unsigned prefix_bits, uint64_t& value) {
    if (at >= n) return false;
    const unsigned max_prefix = (1u << prefix_bits) - 1;
    unsigned __int128 v = p[at++] & max_prefix;
    if (v < max_prefix) {
      value = static_cast<uint64_t>(v);
      return true;
    }
    for (unsigned shift = 0, count = 0;; shift += 7, ++count) {
      if (count == 10 || at >= n) return false;
      uint8_t b = p[at++];
      v += static_cast<unsigned __int128>(b & 0x7F) << shift;
      if (v > UINT64_MAX) return false;
      if ((b & 0x80) == 0) break;
    }
    value = static_cast<uint64_t>(v);
    return true;
  }

  static bool read_string(const uint8_t* p, size_t n, size_t& at, std::string& out) {
    if (at >= n) return false;
    bool huffman = (p[at] & 0x80) != 0;
    uint64_t length;
    if (!read_int(p, n, at, 7, length) || length > n - at) return false;
    std::span<const uint8_t> encoded(p + at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    if (!huffman) {
      out.assign(encoded.begin(), encoded.end());
      return true;
    }
    std::vector<uint8_t> decoded(wirl::huffman_decoded_length_bound(encoded.size()) + 1);
    wirl::Result<size_t> result = wirl::huffman_decode(encoded, decoded.data());
    if (!result.ok()) return false;
    out.assign(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(result.value()));
    return true;
  }

  bool lookup(uint64_t index, std::string* name, std::string* value) const {
    if (index == 0) return false;
    if (index <= wirl::h2::kHpackStaticTableSize) {
      const wirl::h2::HpackStaticEntry& entry = wirl::h2::hpack_static_entry(static_cast<size_t>(index));
      if (name) name->assign(entry.name);
      if (value) value->assign(entry.value);
      return true;
    }
    uint64_t dynamic = index - wirl::h2::kHpackStaticTableSize - 1;
    if (dynamic >= table_.size()) return false;
    if (name) *name = table_[static_cast<size_t>(dynamic)].first;
    if (value) *value = table_[static_cast<size_t>(dynamic)].second;
    return true;
  }

  void evict_to(size_t limit) {
    while (size_ > limit) {
      size_ -= table_.back().first.size() + table_.back().second.size() + 32;
      table_.pop_back();
    }
  }

  void add_entry(const FieldPair& field) {
    size_t entry = field.first.size() + field.second.size() + 32;
    if (entry > capacity_) {
      table_.clear();
      size_ = 0;
      return;
    }
    evict_to(capacity_ - entry);
    table_.push_front(field);
    size_ += entry;
  }

  uint64_t max_list_size_;
  size_t allowed_ = 4096;
  size_t capacity_ = 4096;
  bool update_required_ = false;
  std::deque<FieldPair> table_;
  size_t size_ = 0;
};

void compare_tables(const HpackDynamicTable& table, const ModelDecoder& model) {
  FUZZ_CHECK(table.entry_count() == model.table().size(), "dynamic table entry count");
  FUZZ_CHECK(table.size() == model.table_size(), "dynamic table size");
  FUZZ_CHECK(table.capacity() == model.capacity(), "dynamic table capacity");
  FUZZ_CHECK(table.size() <= table.capacity() && table.capacity() <= HpackDynamicTable::kMaxCapacity,
             "dynamic table over its capacity");
  // One spare byte, so that an empty entry still gets a real output pointer,
  // as the decoder always passes.
  std::vector<uint8_t> buffer;
  for (size_t i = 1; i <= table.entry_count(); ++i) {
    const FieldPair& expected = model.table()[i - 1];
    FUZZ_CHECK(table.name_length(i) == expected.first.size(), "dynamic entry name length");
    FUZZ_CHECK(table.value_length(i) == expected.second.size(), "dynamic entry value length");
    buffer.assign(table.name_length(i) + 1, 0);
    table.copy_name(i, buffer.data());
    FUZZ_CHECK(std::string(buffer.begin(), buffer.end() - 1) == expected.first, "dynamic entry name bytes");
    buffer.assign(table.value_length(i) + 1, 0);
    table.copy_value(i, buffer.data());
    FUZZ_CHECK(std::string(buffer.begin(), buffer.end() - 1) == expected.second, "dynamic entry value bytes");
  }
}

// The encoder's output for a decoded list must decode back to the same list.
void check_reencoding(const HeaderList& decoded) {
  wirl::ByteBuffer block;
  for (size_t i = 0; i < decoded.size(); ++i) {
    wirl::Field field = decoded[i];
    Error error = wirl::h2::hpack_encode_field(block, {field.name.data, field.name.size},
                                               {field.value.data, field.value.size});
    FUZZ_CHECK(error == Error::None, "encoding a decoded field failed");
  }
  HpackDecoder fresh(UINT64_MAX);
  HeaderList again;
  FUZZ_CHECK(fresh.decode_block(block.view(), again) == Error::None, "re-encoded block does not decode");
  FUZZ_CHECK(again.size() == decoded.size(), "re-encoded block has another field count");
  for (size_t i = 0; i < decoded.size(); ++i) {
    wirl::Field a = decoded[i], b = again[i];
    FUZZ_CHECK(same_bytes(a.name.data, a.name.size, b.name.data, b.name.size), "re-encoded name differs");
    FUZZ_CHECK(same_bytes(a.value.data, a.value.size, b.value.data, b.value.size), "re-encoded value differs");
  }
  FUZZ_CHECK(fresh.dynamic_table().entry_count() == 0, "the encoder indexed a field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirl::fuzz::ControlReader input(data, size);
  uint8_t list_size_choice = input.byte();
  uint64_t max_list_size = list_size_choice == 0 ? HpackDecoder::kDefaultMaxHeaderListSize
                                                 : uint64_t{list_size_choice} * 256;
  HpackDecoder decoder(max_list_size);
  ModelDecoder model(max_list_size);
  HeaderList list;
  std::vector<FieldPair> expected;

  while (!input.empty()) {
    uint16_t record = input.u16();
    if (record & 0x8000) {
      size_t allowed = record & 0x7FFF;
      decoder.set_max_table_size_allowed(allowed);
      model.set_max_table_size_allowed(allowed);
      continue;
    }
    std::span<const uint8_t> block = input.take(record);
    Error error = decoder.decode_block(block, list);
    Error model_error = model.decode(block.data(), block.size(), expected);
    FUZZ_CHECK(error == model_error, "decoder and model disagree on the block's outcome");
    if (error != Error::None) break;  // every error is fatal to the connection

    FUZZ_CHECK(list.size() == expected.size(), "decoded field count differs from the model");
    uint64_t list_bytes = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      wirl::Field field = list[i];
      wirl::fuzz::touch(field.name.data, field.name.size);
      wirl::fuzz::touch(field.value.data, field.value.size);
      FUZZ_CHECK(field.name.view() == expected[i].first, "decoded name differs from the model");
      FUZZ_CHECK(field.value.view() == expected[i].second, "decoded value differs from the model");
      list_bytes += field.name.size + field.value.size + 32;
    }
    FUZZ_CHECK(list_bytes <= max_list_size, "decoded list above the header list size");
    compare_tables(decoder.dynamic_table(), model);
    check_reencoding(list);
  }
  return 0;
}
