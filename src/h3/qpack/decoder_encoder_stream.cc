// The decoder's side of the peer's encoder stream (RFC 9204 §4.3): Set
// Dynamic Table Capacity, Insert with Name Reference, Insert with Literal
// Name and Duplicate, applied to the dynamic table as each one completes, and
// the Insert Count Increment that reports them (§4.4.3).
//
// The stream arrives in pieces. An instruction is applied only once all of
// its bytes are there; until then the caller keeps the partial bytes and
// offers them again with the next ones. Finding out whether an instruction is
// complete reads only its integers (string bytes are skipped, not scanned),
// so offering a long instruction again costs little. Its lengths are checked
// against the capacity as soon as they are read, which is what bounds a
// partial instruction.
#include <cstring>

#include "common/huffman.h"
#include "common/prefixed_int.h"
#include "h3/qpack/decoder.h"
#include "h3/qpack/static_table.h"

namespace wirl::h3 {

namespace {

constexpr uint8_t kInsertCountIncrement = 0x00;  // 00xxxxxx, 6-bit increment

}  // namespace

Result<size_t> QpackDecoder::process_encoder_stream(std::span<const uint8_t> bytes) {
  if (failure_.failed()) return Error::H3Error;
  // Room for the Insert Count Increment first, so that applied inserts are
  // never left unreported by an allocation failure.
  if (!decoder_stream_.reserve_more(kMaxPrefixedIntBytes)) return Error::OutOfMemory;

  const uint8_t* cursor = bytes.data();
  const uint8_t* const end = bytes.data() + bytes.size();
  while (cursor != end) {
    const uint8_t* const start = cursor;
    const Step step = apply_instruction(&cursor, end);
    if (step == Step::Failed) return fail(kQpackEncoderStreamError, kReasonBadEncoderStream);
    if (step == Step::Incomplete) {
      cursor = start;
      break;
    }
  }
  // The length checks in apply_instruction keep a partial instruction below
  // this bound; the check guards the bound itself.
  if (static_cast<size_t>(end - cursor) > kQpackMaxEncoderInstructionBytes)
    return fail(kQpackEncoderStreamError, kReasonBadEncoderStream);

  // RFC 9204 §4.4.3: one increment for the whole batch, up to every insert
  // received so far.
  if (table_.insert_count() > acknowledged_inserts_) {
    if (!append_prefixed_int(decoder_stream_, kInsertCountIncrement, 6,
                             table_.insert_count() - acknowledged_inserts_))
      return Error::OutOfMemory;  // cannot happen: room was reserved
    acknowledged_inserts_ = table_.insert_count();
  }
  return static_cast<size_t>(cursor - bytes.data());
}

Error QpackDecoder::encoder_stream_ended(size_t unconsumed_bytes) {
  if (failure_.failed()) return Error::H3Error;
  if (unconsumed_bytes > 0) return fail(kQpackEncoderStreamError, kReasonTruncatedEncoderStream);
  return Error::None;
}

QpackDecoder::Step QpackDecoder::apply_instruction(const uint8_t** cursor, const uint8_t* end) {
  // An integer cut off by the end of the bytes waits for more; one that does
  // not fit 64 bits is malformed.
  const auto integer_step = [](Error error) { return error == Error::Truncated ? Step::Incomplete : Step::Failed; };
  const uint8_t first = **cursor;
  const uint8_t* p = *cursor;
  Step step = Step::Complete;

  if (first & 0x80) {
    // 1Txxxxxx Insert with Name Reference (§4.3.2): static index, or an index
    // relative to the newest entry.
    const Result<uint64_t> index = read_prefixed_int(&p, end, 6);
    if (!index.ok()) return integer_step(index.error());
    std::span<const uint8_t> name;
    if (first & 0x40) {
      if (index.value() >= kQpackStaticTableSize) return Step::Failed;
      const std::string_view static_name = qpack_static_entry(static_cast<size_t>(index.value())).name;
      name = {reinterpret_cast<const uint8_t*>(static_name.data()), static_name.size()};
    } else {
      if (index.value() >= table_.insert_count()) return Step::Failed;
      const uint64_t absolute = table_.insert_count() - 1 - index.value();
      if (!table_.contains(absolute)) return Step::Failed;
      const Field entry = table_.entry(absolute);
      name = {entry.name.data, entry.name.size};
    }
    StringLiteralHeader value_header;
    std::span<const uint8_t> value_encoded;
    step = read_insert_value(&p, end, name.size(), value_header, value_encoded);
    if (step != Step::Complete) return step;
    std::span<const uint8_t> value;
    if (!decode_instruction_string(value_encoded, value_header.huffman, 0, value)) return Step::Failed;
    step = insert(name, value);
  } else if (first & 0x40) {
    // 01Hxxxxx Insert with Literal Name (§4.3.3).
    const Result<StringLiteralHeader> name_header = read_string_literal_header(&p, end, 5);
    if (!name_header.ok()) return integer_step(name_header.error());
    const uint64_t name_min_length = min_decoded_length(name_header.value());
    if (name_min_length + kQpackEntryOverhead > table_.capacity()) return Step::Failed;
    if (name_header.value().length > static_cast<uint64_t>(end - p)) return Step::Incomplete;
    const std::span<const uint8_t> name_encoded(p, static_cast<size_t>(name_header.value().length));
    p += name_encoded.size();
    StringLiteralHeader value_header;
    std::span<const uint8_t> value_encoded;
    step = read_insert_value(&p, end, name_min_length, value_header, value_encoded);
    if (step != Step::Complete) return step;
    std::span<const uint8_t> name;
    std::span<const uint8_t> value;
    if (!decode_instruction_string(name_encoded, name_header.value().huffman, 0, name) ||
        !decode_instruction_string(value_encoded, value_header.huffman, name.size(), value))
      return Step::Failed;
    step = insert(name, value);
  } else if (first & 0x20) {
    // 001xxxxx Set Dynamic Table Capacity (§4.3.1): at most what we
    // advertised; shrinking evicts.
    const Result<uint64_t> capacity = read_prefixed_int(&p, end, 5);
    if (!capacity.ok()) return integer_step(capacity.error());
    if (capacity.value() > max_table_capacity_) return Step::Failed;
    table_.set_capacity(static_cast<size_t>(capacity.value()));
  } else {
    // 000xxxxx Duplicate (§4.3.4) of a live entry, relative to the newest.
    const Result<uint64_t> index = read_prefixed_int(&p, end, 5);
    if (!index.ok()) return integer_step(index.error());
    if (index.value() >= table_.insert_count()) return Step::Failed;
    const uint64_t absolute = table_.insert_count() - 1 - index.value();
    if (!table_.contains(absolute)) return Step::Failed;
    const Field entry = table_.entry(absolute);
    step = insert({entry.name.data, entry.name.size}, {entry.value.data, entry.value.size});
  }
  if (step == Step::Complete) *cursor = p;
  return step;
}

QpackDecoder::Step QpackDecoder::read_insert_value(const uint8_t** cursor, const uint8_t* end,
                                                   uint64_t name_min_length, StringLiteralHeader& header,
                                                   std::span<const uint8_t>& encoded) const {
  const Result<StringLiteralHeader> value_header = read_string_literal_header(cursor, end, 7);
  if (!value_header.ok()) return value_header.error() == Error::Truncated ? Step::Incomplete : Step::Failed;
  // RFC 9204 §3.2.2: an entry larger than the capacity is an error. Knowing
  // it from the lengths alone, before the string bytes arrive, keeps us from
  // holding bytes of an instruction that cannot succeed.
  const uint64_t value_min_length = min_decoded_length(value_header.value());
  if (name_min_length + kQpackEntryOverhead > table_.capacity() ||
      value_min_length > table_.capacity() - kQpackEntryOverhead - name_min_length)
    return Step::Failed;
  if (value_header.value().length > static_cast<uint64_t>(end - *cursor)) return Step::Incomplete;
  header = value_header.value();
  encoded = {*cursor, static_cast<size_t>(header.length)};
  *cursor += encoded.size();
  return Step::Complete;
}

bool QpackDecoder::decode_instruction_string(std::span<const uint8_t> encoded, bool huffman, size_t staging_offset,
                                             std::span<const uint8_t>& decoded) {
  if (!huffman) {
    decoded = encoded;
    return true;
  }
  // Measured first: the staging area holds one entry, not the longest
  // possible Huffman expansion. A string that does not fit it makes an entry
  // larger than any capacity.
  const Result<size_t> length = huffman_decode(encoded, nullptr);
  if (!length.ok() || length.value() > sizeof(staging_) - staging_offset) return false;
  const Result<size_t> written = huffman_decode(encoded, staging_ + staging_offset);
  decoded = {staging_ + staging_offset, written.value()};
  return true;
}

QpackDecoder::Step QpackDecoder::insert(std::span<const uint8_t> name, std::span<const uint8_t> value) {
  // The lengths were checked against their smallest decoded size; now the
  // real entry (RFC 9204 §3.2.2).
  if (QpackDynamicTable::entry_size(name.size(), value.size()) > table_.capacity()) return Step::Failed;
  table_.insert(name, value);
  return Step::Complete;
}

}  // namespace wirl::h3
