// Field-section decoding (RFC 9204 §4.5): the prefix with its Required Insert
// Count and Base, the five field line representations, blocked sections and
// their resumption, and the Section Acknowledgment and Stream Cancellation
// instructions that follow from them. The encoder stream is in
// decoder_encoder_stream.cc.
#include "h3/qpack/decoder.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "common/huffman.h"
#include "common/prefixed_int.h"
#include "h3/qpack/static_table.h"

namespace wirl::h3 {

namespace {

// Decoder instructions (RFC 9204 §4.4).
constexpr uint8_t kSectionAcknowledgment = 0x80;  // 1xxxxxxx, 7-bit stream id
constexpr uint8_t kStreamCancellation = 0x40;     // 01xxxxxx, 6-bit stream id

}  // namespace

QpackDecoder::QpackDecoder(size_t max_table_capacity, size_t max_blocked_streams)
    : max_table_capacity_(std::min(max_table_capacity, kQpackMaxTableCapacity)),
      max_blocked_streams_(std::min(max_blocked_streams, kQpackMaxBlockedStreams)),
      max_entries_(max_table_capacity_ / kQpackEntryOverhead) {}

Error QpackDecoder::fail(uint64_t code, std::string_view reason) {
  if (!failure_.failed()) failure_ = {code, reason};
  return Error::H3Error;
}

bool QpackDecoder::is_blocked(uint64_t stream_id) const {
  for (const BlockedSection& section : blocked_)
    if (section.in_use && section.stream_id == stream_id) return true;
  return false;
}

Error QpackDecoder::read_prefix(const uint8_t** cursor, const uint8_t* end, SectionPrefix& prefix) {
  const Result<uint64_t> encoded = read_prefixed_int(cursor, end, 8);
  if (!encoded.ok()) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);

  // RFC 9204 §4.5.1.1: the Required Insert Count travels modulo twice the
  // most entries the table can hold; it is the one value within MaxEntries
  // of the inserts received so far that matches.
  uint64_t required = 0;
  if (encoded.value() != 0) {
    const uint64_t full_range = 2 * max_entries_;
    if (encoded.value() > full_range) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
    const uint64_t max_value = table_.insert_count() + max_entries_;
    const uint64_t max_wrapped = max_value / full_range * full_range;
    required = max_wrapped + encoded.value() - 1;
    if (required > max_value) {
      if (required <= full_range) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
      required -= full_range;
    }
    if (required == 0) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
  }

  if (*cursor == end) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
  const bool negative = (**cursor & 0x80) != 0;
  const Result<uint64_t> delta = read_prefixed_int(cursor, end, 7);
  if (!delta.ok()) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
  // RFC 9204 §4.5.1.2: Base = RIC + delta, or RIC - delta - 1 with the sign
  // bit; a Base below zero is invalid.
  if (negative) {
    if (delta.value() >= required) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
    prefix.base = required - delta.value() - 1;
  } else {
    if (delta.value() > UINT64_MAX - required) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
    prefix.base = required + delta.value();
  }
  prefix.required_insert_count = required;
  return Error::None;
}

Result<SectionStatus> QpackDecoder::decode_section(uint64_t stream_id, std::span<const uint8_t> payload,
                                                   QpackFieldList& out) {
  out.clear();
  if (failure_.failed()) return Error::H3Error;
  assert(!is_blocked(stream_id) && "a blocked stream is not read until it is unblocked");
  // A section this long cannot decode within the size limit (see limits.h);
  // refusing it here also bounds what a blocked section makes us copy.
  if (payload.size() > kQpackMaxEncodedSectionBytes) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);

  const uint8_t* cursor = payload.data();
  const uint8_t* const end = payload.data() + payload.size();
  SectionPrefix prefix;
  if (Error error = read_prefix(&cursor, end, prefix); error != Error::None) return error;
  const size_t lines_offset = static_cast<size_t>(cursor - payload.data());

  if (prefix.required_insert_count > table_.insert_count()) {
    // RFC 9204 §2.1.2: the section waits for inserts, within the number of
    // blocked streams we advertised.
    if (blocked_count_ >= max_blocked_streams_)
      return fail(kQpackDecompressionFailed, kReasonTooManyBlockedStreams);
    BlockedSection* slot = std::find_if(std::begin(blocked_), std::end(blocked_),
                                        [](const BlockedSection& s) { return !s.in_use; });
    slot->payload.clear();
    if (!slot->payload.append(payload)) return Error::OutOfMemory;
    slot->in_use = true;
    slot->stream_id = stream_id;
    slot->sequence = next_sequence_++;
    slot->prefix = prefix;
    slot->lines_offset = lines_offset;
    ++blocked_count_;
    return SectionStatus::Blocked;
  }

  // Room for the acknowledgment first, so that a decoded section is never
  // left unacknowledged by an allocation failure.
  if (!decoder_stream_.reserve_more(kMaxPrefixedIntBytes)) return Error::OutOfMemory;
  if (Error error = decode_field_lines(payload.subspan(lines_offset), prefix, out); error != Error::None)
    return error;
  if (Error error = finish_section(stream_id, prefix); error != Error::None) return error;
  return SectionStatus::Decoded;
}

Result<UnblockedSection> QpackDecoder::decode_unblocked(QpackFieldList& out) {
  out.clear();
  if (failure_.failed()) return Error::H3Error;
  BlockedSection* ready = nullptr;
  for (BlockedSection& section : blocked_) {
    if (!section.in_use || section.prefix.required_insert_count > table_.insert_count()) continue;
    if (ready == nullptr || section.sequence < ready->sequence) ready = &section;
  }
  if (ready == nullptr) return UnblockedSection{};

  if (!decoder_stream_.reserve_more(kMaxPrefixedIntBytes)) return Error::OutOfMemory;
  if (Error error = decode_field_lines(ready->payload.view().subspan(ready->lines_offset), ready->prefix, out);
      error != Error::None)
    return error;
  if (Error error = finish_section(ready->stream_id, ready->prefix); error != Error::None) return error;
  // Moving a ByteBuffer hands over its heap block unchanged, so the views
  // into the copy stay valid in resumed_payload_, and the slot keeps the
  // previous block for reuse.
  std::swap(resumed_payload_, ready->payload);
  ready->in_use = false;
  --blocked_count_;
  return UnblockedSection{true, ready->stream_id};
}

Error QpackDecoder::cancel_stream(uint64_t stream_id, bool sections_may_follow) {
  for (BlockedSection& section : blocked_) {
    if (!section.in_use || section.stream_id != stream_id) continue;
    // RFC 9204 §4.4.2: the encoder may release the references the parked
    // section holds.
    if (!append_prefixed_int(decoder_stream_, kStreamCancellation, 6, stream_id)) return Error::OutOfMemory;
    section.in_use = false;
    section.payload.clear();
    --blocked_count_;
    return Error::None;
  }
  if (sections_may_follow && !append_prefixed_int(decoder_stream_, kStreamCancellation, 6, stream_id))
    return Error::OutOfMemory;
  return Error::None;
}

Error QpackDecoder::finish_section(uint64_t stream_id, const SectionPrefix& prefix) {
  if (prefix.required_insert_count == 0) return Error::None;
  // RFC 9204 §4.4.1; room was reserved before decoding.
  if (!append_prefixed_int(decoder_stream_, kSectionAcknowledgment, 7, stream_id)) return Error::OutOfMemory;
  // The acknowledgment tells the encoder we hold every insert up to the
  // section's Required Insert Count: later increments count from there.
  acknowledged_inserts_ = std::max(acknowledged_inserts_, prefix.required_insert_count);
  return Error::None;
}

Error QpackDecoder::decode_field_lines(std::span<const uint8_t> lines, const SectionPrefix& prefix,
                                       QpackFieldList& out) {
  out.clear();
  // Huffman strings are decoded into one buffer whose room is reserved now,
  // so it never moves under the views already handed out: enough for every
  // string of the section at its longest, but never more than the size limit,
  // which the decoded strings cannot exceed anyway.
  const size_t room = std::min<size_t>(huffman_decoded_length_bound(lines.size()), kMaxFieldSectionSize);
  if (!out.huffman_strings_.reserve_more(room)) return Error::OutOfMemory;

  const uint8_t* cursor = lines.data();
  const uint8_t* const end = lines.data() + lines.size();
  while (cursor != end) {
    if (Error error = decode_field_line(&cursor, end, prefix, out); error != Error::None) return error;
  }
  return Error::None;
}

Error QpackDecoder::read_field_string(const uint8_t** cursor, const uint8_t* end, unsigned prefix_bits,
                                      QpackFieldList& out, Slice& string) {
  const Result<StringLiteralHeader> header = read_string_literal_header(cursor, end, prefix_bits);
  // Sections are decoded only when complete: running out of bytes is a
  // malformed section, never a reason to wait.
  if (!header.ok() || header.value().length > static_cast<uint64_t>(end - *cursor))
    return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
  const std::span<const uint8_t> encoded(*cursor, static_cast<size_t>(header.value().length));
  *cursor += encoded.size();
  if (!header.value().huffman) {
    string = {encoded.data(), encoded.size()};
    return Error::None;
  }

  ByteBuffer& strings = out.huffman_strings_;
  const size_t room = strings.capacity() - strings.size();
  const size_t start = strings.size();
  size_t decoded_length = 0;
  if (huffman_decoded_length_bound(encoded.size()) <= room) {
    uint8_t* destination = strings.extend(huffman_decoded_length_bound(encoded.size()));
    const Result<size_t> decoded = huffman_decode(encoded, destination);
    if (!decoded.ok()) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
    decoded_length = decoded.value();
  } else {
    // Only when the reservation was capped at the size limit: measure first.
    // Strings that overflow the room overflow the limit too.
    const Result<size_t> measured = huffman_decode(encoded, nullptr);
    if (!measured.ok() || measured.value() > room) return fail(kQpackDecompressionFailed, kReasonBadFieldSection);
    uint8_t* destination = strings.extend(measured.value());
    decoded_length = huffman_decode(encoded, destination).value();
  }
  strings.truncate(start + decoded_length);
  string = {strings.data() + start, decoded_length};
  return Error::None;
}

Error QpackDecoder::decode_field_line(const uint8_t** cursor, const uint8_t* end, const SectionPrefix& prefix,
                                      QpackFieldList& out) {
  const auto bad = [this] { return fail(kQpackDecompressionFailed, kReasonBadFieldSection); };
  // RFC 9204 §2.2.3, §3.2.5, §3.2.6: a dynamic reference must name a live
  // entry below the Required Insert Count.
  const auto dynamic_entry = [&](uint64_t absolute, Field& field) {
    if (absolute >= prefix.required_insert_count || !table_.contains(absolute)) return false;
    field = table_.entry(absolute);
    return true;
  };
  const auto static_entry = [](uint64_t index, Field& field) {
    if (index >= kQpackStaticTableSize) return false;
    const QpackStaticEntry& entry = qpack_static_entry(static_cast<size_t>(index));
    field.name = {reinterpret_cast<const uint8_t*>(entry.name.data()), entry.name.size()};
    field.value = {reinterpret_cast<const uint8_t*>(entry.value.data()), entry.value.size()};
    return true;
  };
  // Relative indices count down from Base - 1, post-base ones up from Base.
  const auto relative = [&](uint64_t index, uint64_t& absolute) {
    if (index >= prefix.base) return false;
    absolute = prefix.base - 1 - index;
    return true;
  };
  const auto post_base = [&](uint64_t index, uint64_t& absolute) {
    if (index > UINT64_MAX - prefix.base) return false;
    absolute = prefix.base + index;
    return true;
  };

  const uint8_t first = **cursor;
  Field field;
  uint64_t absolute = 0;
  if (first & 0x80) {
    // 1Txxxxxx Indexed Field Line (§4.5.2).
    const Result<uint64_t> index = read_prefixed_int(cursor, end, 6);
    if (!index.ok()) return bad();
    const bool found = (first & 0x40) ? static_entry(index.value(), field)
                                      : relative(index.value(), absolute) && dynamic_entry(absolute, field);
    if (!found) return bad();
  } else if ((first & 0xF0) == 0x10) {
    // 0001xxxx Indexed Field Line with Post-Base Index (§4.5.3).
    const Result<uint64_t> index = read_prefixed_int(cursor, end, 4);
    if (!index.ok() || !post_base(index.value(), absolute) || !dynamic_entry(absolute, field)) return bad();
  } else if ((first & 0xC0) == 0x40) {
    // 01NTxxxx Literal Field Line with Name Reference (§4.5.4). N only
    // binds intermediaries that re-encode, which this library never does.
    const Result<uint64_t> index = read_prefixed_int(cursor, end, 4);
    if (!index.ok()) return bad();
    const bool found = (first & 0x10) ? static_entry(index.value(), field)
                                      : relative(index.value(), absolute) && dynamic_entry(absolute, field);
    if (!found) return bad();
    if (Error error = read_field_string(cursor, end, 7, out, field.value); error != Error::None) return error;
  } else if ((first & 0xE0) == 0x20) {
    // 001NHxxx Literal Field Line with Literal Name (§4.5.6).
    if (Error error = read_field_string(cursor, end, 3, out, field.name); error != Error::None) return error;
    if (Error error = read_field_string(cursor, end, 7, out, field.value); error != Error::None) return error;
  } else {
    // 0000Nxxx Literal Field Line with Post-Base Name Reference (§4.5.5).
    const Result<uint64_t> index = read_prefixed_int(cursor, end, 3);
    if (!index.ok() || !post_base(index.value(), absolute) || !dynamic_entry(absolute, field)) return bad();
    if (Error error = read_field_string(cursor, end, 7, out, field.value); error != Error::None) return error;
  }

  // RFC 9114 §4.2.2: the size limit counts 32 bytes of overhead per field.
  out.section_size_ += field.name.size + field.value.size + kQpackEntryOverhead;
  if (out.section_size_ > kMaxFieldSectionSize) return bad();
  if (!out.fields_.push_back(field)) return Error::OutOfMemory;
  return Error::None;
}

}  // namespace wirl::h3
