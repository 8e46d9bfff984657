// Field-section encoding with this library's indexing policy (see
// encoder.h), the encoder-stream instructions it emits (RFC 9204 §4.3), and
// the peer's decoder-stream instructions (§4.4).
//
// A section is encoded in two passes over its fields: the first decides how
// each field is sent and sizes the output exactly, the second changes the
// table model and writes. Every check and allocation happens between the
// two, so a refused or failed send leaves no trace.
#include "h3/qpack/encoder.h"

#include <algorithm>
#include <cstring>

#include "common/prefixed_int.h"
#include "h3/qpack/static_table.h"
#include "h3/qpack/string_literal.h"

namespace wirl::h3 {

namespace {

// Encoder instructions (RFC 9204 §4.3).
constexpr uint8_t kSetCapacity = 0x20;            // 001xxxxx, 5-bit capacity
constexpr uint8_t kInsertStaticNameRef = 0xC0;    // 11xxxxxx, 6-bit static index
constexpr uint8_t kInsertLiteralName = 0x40;      // 01Hxxxxx, 5-bit name length
// Field line representations (RFC 9204 §4.5).
constexpr uint8_t kIndexedStatic = 0xC0;          // 11xxxxxx, 6-bit index
constexpr uint8_t kIndexedDynamic = 0x80;         // 10xxxxxx, 6-bit relative index
constexpr uint8_t kLiteralStaticNameRef = 0x50;   // 0101xxxx, N clear, 4-bit index
constexpr uint8_t kLiteralLiteralName = 0x20;     // 0010Hxxx, N clear, 3-bit name length

std::span<const uint8_t> bytes_of(Slice slice) { return {slice.data, slice.size}; }

bool same_bytes(Slice a, Slice b) {
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

bool is_pseudo_header(const Field& field) { return field.name.size > 0 && field.name.data[0] == ':'; }

uint64_t field_size(const Field& field) {
  return uint64_t{field.name.size} + field.value.size + kQpackEntryOverhead;
}

}  // namespace

void QpackEncoder::set_peer_settings(uint64_t max_table_capacity, uint64_t blocked_streams,
                                     uint64_t max_field_section_size) {
  if (settings_received_) return;
  settings_received_ = true;
  peer_max_table_capacity_ = max_table_capacity;
  peer_blocked_streams_ = blocked_streams;
  peer_max_field_section_size_ = max_field_section_size;
}

Error QpackEncoder::fail(std::string_view reason) {
  if (!failure_.failed()) failure_ = {kQpackDecoderStreamError, reason};
  return Error::H3Error;
}

void QpackEncoder::plan_static(std::span<const Field> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& field = fields[i];
    FieldPlan& plan = plan_[i];
    plan.insert = false;
    plan.dynamic = false;
    plan.absolute = 0;
    plan.static_index = qpack_find_static_field(bytes_of(field.name), bytes_of(field.value));
    if (plan.static_index != kQpackNotInStaticTable) {
      plan.static_form = Form::StaticField;
      continue;
    }
    plan.static_index = qpack_find_static_name(bytes_of(field.name));
    plan.static_form = plan.static_index != kQpackNotInStaticTable ? Form::StaticName : Form::Literal;
  }
}

bool QpackEncoder::plan_dynamic(std::span<const Field> fields, size_t capacity, size_t& insert_count,
                                size_t& insert_size, size_t& evictions) {
  bool references_existing = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& field = fields[i];
    FieldPlan& plan = plan_[i];
    if (is_pseudo_header(field) || plan.static_form == Form::StaticField) continue;
    // An entry of the table, newest first (the newest is the last to be
    // evicted).
    for (uint64_t absolute = table_.insert_count(); absolute-- > table_.first_index();) {
      const Field entry = table_.entry(absolute);
      if (same_bytes(entry.name, field.name) && same_bytes(entry.value, field.value)) {
        plan.dynamic = true;
        plan.absolute = absolute;
        references_existing = true;
        break;
      }
    }
    if (plan.dynamic) continue;
    // The same field earlier in this section: share its new entry.
    for (size_t j = 0; j < i; ++j) {
      if (plan_[j].insert && same_bytes(fields[j].name, field.name) && same_bytes(fields[j].value, field.value)) {
        plan.dynamic = true;
        plan.absolute = plan_[j].absolute;
        break;
      }
    }
    if (plan.dynamic) continue;
    if (field_size(field) <= capacity) {
      plan.dynamic = true;
      plan.insert = true;
      plan.absolute = table_.insert_count() + insert_count;
      ++insert_count;
      insert_size += static_cast<size_t>(field_size(field));
    }
  }

  if (insert_count == 0) return references_existing;
  if (insert_size > capacity) return false;
  // Entries this section references stay: the new ones must fit beside the
  // whole table.
  if (references_existing) return table_.size() + insert_size <= capacity;
  // Make room by evicting, oldest first, entries the peer has acknowledged,
  // and only while no section is outstanding: an unacknowledged section may
  // reference any entry (RFC 9204 §2.1.1).
  size_t size = table_.size();
  for (uint64_t oldest = table_.first_index(); size + insert_size > capacity; ++oldest) {
    if (!pending_.empty() || oldest >= known_received_count_) return false;
    size -= table_.entry_size(oldest);
    ++evictions;
  }
  return true;
}

Error QpackEncoder::encode_section(uint64_t stream_id, std::span<const Field> fields, ByteBuffer& section,
                                   ByteBuffer& encoder_stream) {
  if (failure_.failed()) return Error::H3Error;
  // RFC 9114 §4.2.2: the peer's limit on the section it will decode.
  uint64_t total_size = 0;
  for (const Field& field : fields) {
    total_size += field_size(field);
    if (total_size > peer_max_field_section_size_) return Error::H3Error;
  }

  plan_.clear();
  if (!plan_.reserve(fields.size())) return Error::OutOfMemory;
  for (size_t i = 0; i < fields.size(); ++i) (void)plan_.push_back(FieldPlan{});
  plan_static(fields);

  // RFC 9204 §2.1.2: the peer allows this many streams to block at once; any
  // unacknowledged section may be one of them.
  const size_t capacity = static_cast<size_t>(std::min<uint64_t>(peer_max_table_capacity_, kQpackMaxTableCapacity));
  const uint64_t blocked_limit = std::min<uint64_t>(peer_blocked_streams_, kQpackMaxBlockedStreams);
  const uint64_t max_entries = peer_max_table_capacity_ / kQpackEntryOverhead;
  size_t insert_count = 0;
  size_t insert_size = 0;
  size_t evictions = 0;
  bool dynamic = capacity > 0 && max_entries > 0 && pending_.size() < blocked_limit &&
                 plan_dynamic(fields, capacity, insert_count, insert_size, evictions);
  if (!dynamic) {
    evictions = 0;
    for (size_t i = 0; i < plan_.size(); ++i) plan_[i].dynamic = plan_[i].insert = false;
  }
  const bool announce = dynamic && (!capacity_announced_ || table_.capacity() != capacity);

  // Required Insert Count: one past the newest entry referenced. Base equals
  // it, so every reference is a plain relative index (RFC 9204 §4.5.1).
  uint64_t required_insert_count = 0;
  for (size_t i = 0; i < plan_.size(); ++i)
    if (plan_[i].dynamic) required_insert_count = std::max(required_insert_count, plan_[i].absolute + 1);
  // RFC 9204 §4.5.1.1, with MaxEntries from the capacity the peer allows.
  const uint64_t encoded_insert_count =
      required_insert_count == 0 ? 0 : required_insert_count % (2 * max_entries) + 1;

  // First pass: sizes.
  size_t stream_bytes = announce ? prefixed_int_size(5, capacity) : 0;
  size_t section_bytes = prefixed_int_size(8, encoded_insert_count) + 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& field = fields[i];
    const FieldPlan& plan = plan_[i];
    if (plan.insert) {
      stream_bytes += plan.static_form == Form::StaticName
                          ? prefixed_int_size(6, plan.static_index)
                          : raw_string_literal_size(5, field.name.size);
      stream_bytes += raw_string_literal_size(7, field.value.size);
    }
    if (plan.dynamic) {
      section_bytes += prefixed_int_size(6, required_insert_count - plan.absolute - 1);
    } else if (plan.static_form == Form::StaticField) {
      section_bytes += prefixed_int_size(6, plan.static_index);
    } else {
      section_bytes += plan.static_form == Form::StaticName ? prefixed_int_size(4, plan.static_index)
                                                            : raw_string_literal_size(3, field.name.size);
      section_bytes += raw_string_literal_size(7, field.value.size);
    }
  }
  if (!section.reserve_more(section_bytes) || !encoder_stream.reserve_more(stream_bytes) ||
      (required_insert_count > 0 && !pending_.reserve(pending_.size() + 1)))
    return Error::OutOfMemory;

  // Second pass: the table model and the bytes.
  uint8_t* out = encoder_stream.extend(stream_bytes);
  if (announce) {
    out += write_prefixed_int(out, kSetCapacity, 5, capacity);
    table_.set_capacity(capacity);
    capacity_announced_ = true;
  }
  for (size_t i = 0; i < evictions; ++i) table_.evict_oldest();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& field = fields[i];
    const FieldPlan& plan = plan_[i];
    if (!plan.insert) continue;
    if (plan.static_form == Form::StaticName) {
      out += write_prefixed_int(out, kInsertStaticNameRef, 6, plan.static_index);
    } else {
      out = write_raw_string_literal(out, kInsertLiteralName, 5, bytes_of(field.name));
    }
    out = write_raw_string_literal(out, 0x00, 7, bytes_of(field.value));
    table_.insert(bytes_of(field.name), bytes_of(field.value));
  }

  out = section.extend(section_bytes);
  out += write_prefixed_int(out, 0x00, 8, encoded_insert_count);
  *out++ = 0x00;  // sign 0, Delta Base 0
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& field = fields[i];
    const FieldPlan& plan = plan_[i];
    if (plan.dynamic) {
      out += write_prefixed_int(out, kIndexedDynamic, 6, required_insert_count - plan.absolute - 1);
    } else if (plan.static_form == Form::StaticField) {
      out += write_prefixed_int(out, kIndexedStatic, 6, plan.static_index);
    } else {
      if (plan.static_form == Form::StaticName) {
        out += write_prefixed_int(out, kLiteralStaticNameRef, 4, plan.static_index);
      } else {
        out = write_raw_string_literal(out, kLiteralLiteralName, 3, bytes_of(field.name));
      }
      out = write_raw_string_literal(out, 0x00, 7, bytes_of(field.value));
    }
  }
  if (required_insert_count > 0) (void)pending_.push_back({stream_id, required_insert_count});
  return Error::None;
}

Result<size_t> QpackEncoder::process_decoder_stream(std::span<const uint8_t> bytes) {
  if (failure_.failed()) return Error::H3Error;
  const uint8_t* cursor = bytes.data();
  const uint8_t* const end = bytes.data() + bytes.size();
  while (cursor != end) {
    const uint8_t first = *cursor;
    const uint8_t* p = cursor;
    // 1xxxxxxx Section Acknowledgment (7-bit stream id), 01xxxxxx Stream
    // Cancellation (6-bit stream id), 00xxxxxx Insert Count Increment (6-bit).
    const Result<uint64_t> value = read_prefixed_int(&p, end, (first & 0x80) ? 7 : 6);
    if (!value.ok()) {
      if (value.error() == Error::Truncated) break;  // wait for the rest
      return fail(kReasonBadDecoderStream);
    }
    if (first & 0x80) {
      // RFC 9204 §4.4.1: acknowledges the stream's oldest outstanding section.
      PendingSection* found = nullptr;
      for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].stream_id == value.value()) {
          found = &pending_[i];
          break;
        }
      }
      if (found == nullptr) return fail(kReasonBadDecoderStream);
      known_received_count_ = std::max(known_received_count_, found->required_insert_count);
      pending_.erase(static_cast<size_t>(found - pending_.data()));
    } else if (first & 0x40) {
      // RFC 9204 §4.4.2: the stream's sections will never be acknowledged.
      for (size_t i = pending_.size(); i-- > 0;)
        if (pending_[i].stream_id == value.value()) pending_.erase(i);
    } else {
      // RFC 9204 §4.4.3.
      if (value.value() == 0 || value.value() > table_.insert_count() - known_received_count_)
        return fail(kReasonBadDecoderStream);
      known_received_count_ += value.value();
    }
    cursor = p;
  }
  return static_cast<size_t>(cursor - bytes.data());
}

Error QpackEncoder::decoder_stream_ended(size_t unconsumed_bytes) {
  if (failure_.failed()) return Error::H3Error;
  if (unconsumed_bytes > 0) return fail(kReasonTruncatedDecoderStream);
  return Error::None;
}

}  // namespace wirl::h3
