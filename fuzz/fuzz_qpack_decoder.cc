// Fuzzes the QPACK decoder with encoder-stream bytes, field sections and
// stream cancellations interleaved as a peer could send them. Every step runs
// twice: on QpackDecoder and on a plain model written here from RFC 9204
// (a deque for the dynamic table, a direct reading of each instruction and
// representation, whole-buffer parsing). They must agree on every outcome:
// decoded fields, blocked and resumed sections in order, the dynamic table,
// the decoder-stream bytes, and the connection error with its code and
// reason. Every decoded list is then sent through QpackEncoder (peer table
// 4096) into a second decoder and must come back unchanged, and that
// decoder's feedback must satisfy the encoder.
//
// Input layout:
//   byte 0   the advertised table capacity: 0 for 4096, n for n * 16
//   byte 1   the advertised blocked streams, modulo 17
//   records  a control byte c; kind c & 3:
//              0  encoder-stream bytes: a big-endian u16 length, then the bytes
//              1  a field section on stream c >> 2: u16 length, then the bytes
//              2  cancel stream c >> 2
//              3  the encoder stream ends (and the input with it)
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/huffman.h"
#include "common/prefixed_int.h"
#include "fuzz_support.h"
#include "h3/qpack/decoder.h"
#include "h3/qpack/encoder.h"
#include "h3/qpack/static_table.h"

namespace {

using wirl::Error;
using wirl::fuzz::Bytes;
using FieldPair = std::pair<std::string, std::string>;
using Fields = std::vector<FieldPair>;

// Truncated and TooLarge must stay apart: instruction() turns Truncated into "wait for more bytes"
// and TooLarge into a connection error. The field section readers refuse both, since a section is
// handed over whole.
enum class Read { Ok, Truncated, TooLarge };

// RFC 7541 §5.1 integers: at most ten continuation bytes, the last of which
// may only carry bit 63, and nothing beyond 64 bits.
Read read_int(const Bytes& b, size_t& at, unsigned prefix_bits, uint64_t& value) {
  if (at >= b.size()) return Read::Truncated;
  const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
  // The sum is kept in 128 bits because a full prefix plus ten continuation bytes can pass 64
  // bits. In a 64-bit variable it would wrap and the UINT64_MAX test below could not notice.
  unsigned __int128 v = b[at] & max_prefix;
  size_t p = at + 1;
  if (v == max_prefix) {
    for (unsigned count = 0;; ++count) {
      if (p >= b.size()) return Read::Truncated;
      const uint8_t byte = b[p++];
      // The tenth byte is shifted by 63, so only 0 or 1 fits. A set continuation bit also makes it
      // greater than 1, which is what ends the loop at ten bytes.
      if (count == 9 && byte > 1) return Read::TooLarge;
      v += static_cast<unsigned __int128>(byte & 0x7F) << (7 * count);
      if ((byte & 0x80) == 0) break;
    }
    if (v > UINT64_MAX) return Read::TooLarge;
  }
  value = static_cast<uint64_t>(v);
  at = p;
  return Read::Ok;
}

bool huffman(const uint8_t* p, size_t n, std::string& out) {
  // The extra byte keeps the vector non-empty, so data() is a usable pointer even if the bound is
  // zero.
  std::vector<uint8_t> decoded(wirl::huffman_decoded_length_bound(n) + 1);
  wirl::Result<size_t> result = wirl::huffman_decode({p, n}, decoded.data());
  if (!result.ok()) return false;
  out.assign(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(result.value()));
  return true;
}

// Gives the fewest bytes a string of this encoded length can decode to, so that an oversized
// insert is refused from its header alone. The longest Huffman code has 30 bits and padding takes
// at most 7: 5 encoded bytes are 40 bits, at least 33 of them codes, hence at least 2 symbols. The
// early return for huge lengths keeps length * 8 from overflowing.
uint64_t min_decoded(bool is_huffman, uint64_t length) {
  if (!is_huffman || length == 0) return length;
  if (length > UINT64_MAX / 8) return UINT64_MAX / 30;
  return (length * 8 - 7 + 29) / 30;
}

void append_int(std::string& out, uint8_t high, unsigned prefix, uint64_t value) {
  uint8_t bytes[wirl::kMaxPrefixedIntBytes];
  size_t n = wirl::write_prefixed_int(bytes, high, prefix, value);
  out.append(reinterpret_cast<const char*>(bytes), n);
}

// The reference decoder: slow and obvious.
class ModelDecoder {
 public:
  // An entry costs at least 32 bytes, so max_capacity / 32 is the most the table can hold;
  // prefix() needs this number to unwrap insert counts. The capacity in force is a separate value
  // that starts at 0, so no insert succeeds until an instruction raises it.
  ModelDecoder(size_t max_capacity, size_t max_blocked)
      : max_capacity_(max_capacity), max_blocked_(max_blocked), max_entries_(max_capacity / 32) {}

  enum class Outcome { Decoded, Blocked, Failed };

  // Applies the complete instructions at the front of `pending` and erases
  // them; false on a connection error.
  bool encoder_stream(Bytes& pending) {
    // at advances only past applied instructions, while p is scratch. An instruction cut short
    // therefore stays in pending from its first byte and is read again from there on the next
    // call.
    size_t at = 0;
    for (;;) {
      if (at >= pending.size()) break;
      size_t p = at;
      const int step = instruction(pending, p);
      // Instructions applied earlier in the same call remain in the table after a failure, but no
      // insert count increment is written and pending keeps its bytes. compare_state still runs
      // afterwards, so the decoder has to stop in the same state.
      if (step < 0) return fail(0x201, "bad QPACK encoder stream");
      if (step == 0) break;
      at = p;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    // After the erase, what remains is one incomplete instruction. This limits how long a peer can
    // keep it growing; a remainder of exactly the limit may still wait.
    if (pending.size() > wirl::h3::kQpackMaxEncoderInstructionBytes) return fail(0x201, "bad QPACK encoder stream");
    // One increment covers the inserts of the whole call. With 5 inserted and 2 already
    // acknowledged, the value written is 3.
    if (inserted_ > acknowledged_) {
      append_int(output_, 0x00, 6, inserted_ - acknowledged_);
      acknowledged_ = inserted_;
    }
    return true;
  }

  bool encoder_stream_ended(size_t unconsumed) {
    if (unconsumed > 0) return fail(0x201, "QPACK encoder stream ended with a truncated instruction");
    return true;
  }

  Outcome section(uint64_t stream, const Bytes& payload, Fields& out) {
    out.clear();
    if (payload.size() > wirl::h3::kQpackMaxEncodedSectionBytes) return failed_section();
    size_t at = 0;
    uint64_t ric = 0, base = 0;
    if (!prefix(payload, at, ric, base)) return failed_section();
    if (ric > inserted_) {
      // Sections are counted here, which equals counting streams because the caller hands over no
      // section for a stream that is already blocked. With a limit of 0, a section that needs a
      // missing insert fails at once.
      if (blocked_.size() >= max_blocked_) {
        fail(0x200, "too many blocked QPACK streams");
        return Outcome::Failed;
      }
      // The resolved ric and base are stored, not their encoded form, because the encoding is
      // relative to the insert count, which will have moved by the time the section resumes. The
      // field lines after at are not parsed yet, so an error in them surfaces only on resumption.
      blocked_.push_back({stream, payload, ric, base, at});
      return Outcome::Blocked;
    }
    if (!lines(payload, at, ric, base, out)) return failed_section();
    // A section with ric 0 refers to no dynamic entry and gets no acknowledgement.
    if (ric > 0) acknowledge(stream, ric);
    return Outcome::Decoded;
  }

  // The oldest blocked section that can be decoded now: found (1), none (0),
  // or a connection error (-1).
  int unblocked(uint64_t& stream, Fields& out) {
    out.clear();
    // The scan starts at the oldest section but skips those still waiting, so a later one can
    // overtake. With ric 7 and then ric 4 parked and 5 inserts, the second resumes first.
    for (size_t i = 0; i < blocked_.size(); ++i) {
      if (blocked_[i].ric > inserted_) continue;
      const Blocked& b = blocked_[i];
      stream = b.stream;
      if (!lines(b.payload, b.at, b.ric, b.base, out)) {
        failed_section();  // the section stays parked: nothing changes after a failure
        return -1;
      }
      // b refers into blocked_, so the erase has to follow its last use.
      acknowledge(b.stream, b.ric);
      blocked_.erase(blocked_.begin() + static_cast<std::ptrdiff_t>(i));
      return 1;
    }
    return 0;
  }

  // Writes a cancellation only if the stream has a parked section; otherwise neither the state nor
  // the output changes. Stream 5 yields the single byte 0x45.
  void cancel(uint64_t stream) {
    for (size_t i = 0; i < blocked_.size(); ++i) {
      if (blocked_[i].stream != stream) continue;
      blocked_.erase(blocked_.begin() + static_cast<std::ptrdiff_t>(i));
      append_int(output_, 0x40, 6, stream);
      return;
    }
  }

  bool is_blocked(uint64_t stream) const {
    for (const Blocked& b : blocked_)
      if (b.stream == stream) return true;
    return false;
  }

  const std::deque<FieldPair>& table() const { return table_; }  // oldest first
  uint64_t inserted() const { return inserted_; }
  size_t table_size() const { return size_; }
  size_t capacity() const { return capacity_; }
  size_t blocked_count() const { return blocked_.size(); }
  std::string& output() { return output_; }
  uint64_t failure_code() const { return failure_code_; }
  const std::string& failure_reason() const { return failure_reason_; }

 private:
  struct Blocked {
    uint64_t stream;
    Bytes payload;
    uint64_t ric, base;
    size_t at;
  };

  // Only the first failure is recorded, with code 0 meaning none. Returning false lets callers
  // report and return in one statement.
  bool fail(uint64_t code, const char* reason) {
    if (failure_code_ == 0) {
      failure_code_ = code;
      failure_reason_ = reason;
    }
    return false;
  }
  Outcome failed_section() {
    fail(0x200, "bad QPACK field section");
    return Outcome::Failed;
  }

  void acknowledge(uint64_t stream, uint64_t ric) {
    append_int(output_, 0x80, 7, stream);
    // The count must not go back when a section with a small ric is acknowledged late. If it fell
    // from 5 to 2, the next increment would report three inserts twice.
    if (ric > acknowledged_) acknowledged_ = ric;
  }

  // Absolute indices count inserts from 0 and are not reused after eviction. With 10 inserted and
  // 3 entries left, 7 to 9 are live and at_absolute(8) is table_[1]. at_absolute() does no check
  // itself, so its callers test live() first.
  bool live(uint64_t absolute) const { return absolute < inserted_ && absolute >= inserted_ - table_.size(); }
  const FieldPair& at_absolute(uint64_t absolute) const {
    return table_[static_cast<size_t>(absolute - (inserted_ - table_.size()))];
  }

  void evict_to(size_t limit) {
    while (size_ > limit) {
      size_ -= table_.front().first.size() + table_.front().second.size() + 32;
      table_.pop_front();
    }
  }
  // The entry is taken by value because a duplicate, or an insert naming an existing entry, may
  // evict its own source before the push.
  bool add(FieldPair entry) {
    const size_t entry_size = entry.first.size() + entry.second.size() + 32;
    // This test comes before any eviction: it keeps the subtraction below from wrapping and leaves
    // the table intact on refusal. With capacity 100, a 3-byte name and a 5-byte value cost 40, so
    // older entries go until at most 60 bytes remain.
    if (entry_size > capacity_) return false;
    evict_to(capacity_ - entry_size);
    table_.push_back(std::move(entry));
    size_ += entry_size;
    ++inserted_;
    return true;
  }

  // One instruction at b[p]: 1 applied, 0 incomplete, -1 malformed.
  int instruction(const Bytes& b, size_t& p) {
    // The kind is given by the position of the highest set bit, so the tests below must run from
    // 0x80 downwards. p may have moved even when the result is 0 or -1; the caller then discards
    // it.
    const uint8_t first = b[p];
    uint64_t v = 0;
    const auto integer = [&](unsigned prefix) -> int {
      Read r = read_int(b, p, prefix, v);
      return r == Read::Ok ? 1 : r == Read::Truncated ? 0 : -1;
    };
    // A string's header; then, once its bytes are there, the string.
    struct Header {
      bool huffman;
      uint64_t length;
    };
    // The Huffman flag is the bit just above the length prefix, and must be read before integer()
    // moves p. length is meaningful only when the result is 1, since v keeps its old value
    // otherwise.
    const auto header = [&](unsigned prefix, Header& h) -> int {
      if (p >= b.size()) return 0;
      h.huffman = (b[p] >> prefix) & 1;
      int r = integer(prefix);
      h.length = v;
      return r;
    };
    if (first & 0x80) {
      int r = integer(6);
      if (r <= 0) return r;
      std::string name;
      if (first & 0x40) {
        if (v >= wirl::h3::kQpackStaticTableSize) return -1;
        name = std::string(wirl::h3::qpack_static_entry(static_cast<size_t>(v)).name);
      } else {
        // The index counts back from the newest entry, which is 0: with 10 inserted, 2 means
        // absolute index 7. The first comparison keeps the subtraction from wrapping.
        if (v >= inserted_ || !live(inserted_ - 1 - v)) return -1;
        name = at_absolute(inserted_ - 1 - v).first;
      }
      Header h;
      r = header(7, h);
      if (r <= 0) return r;
      const uint64_t value_min = min_decoded(h.huffman, h.length);
      // Refuses as soon as the header shows the entry cannot fit, without waiting for the value.
      // With capacity 64 and a 10-byte name, a raw value of 23 bytes fails here, while 23 Huffman
      // bytes count as at least 6 and pass; add() later checks the exact size. The name test comes
      // first so that the subtraction cannot wrap.
      if (name.size() + 32 > capacity_ || value_min > capacity_ - 32 - name.size()) return -1;
      if (h.length > b.size() - p) return 0;
      std::string value;
      if (h.huffman) {
        if (!huffman(b.data() + p, static_cast<size_t>(h.length), value)) return -1;
      } else {
        value.assign(b.begin() + static_cast<std::ptrdiff_t>(p), b.begin() + static_cast<std::ptrdiff_t>(p + h.length));
      }
      p += static_cast<size_t>(h.length);
      return add({name, value}) ? 1 : -1;
    }
    if (first & 0x40) {
      Header hn;
      int r = header(5, hn);
      if (r <= 0) return r;
      const uint64_t name_min = min_decoded(hn.huffman, hn.length);
      if (name_min + 32 > capacity_) return -1;
      if (hn.length > b.size() - p) return 0;
      const size_t name_at = p;
      p += static_cast<size_t>(hn.length);
      Header hv;
      r = header(7, hv);
      if (r <= 0) return r;
      const uint64_t value_min = min_decoded(hv.huffman, hv.length);
      if (value_min > capacity_ - 32 - name_min) return -1;
      if (hv.length > b.size() - p) return 0;
      // Neither string is decoded until both have arrived in full, so a bad Huffman name is
      // reported only once the value is complete. The decoder must fail on the same call to agree.
      std::string name, value;
      if (hn.huffman) {
        if (!huffman(b.data() + name_at, static_cast<size_t>(hn.length), name)) return -1;
      } else {
        name.assign(reinterpret_cast<const char*>(b.data() + name_at), static_cast<size_t>(hn.length));
      }
      if (hv.huffman) {
        if (!huffman(b.data() + p, static_cast<size_t>(hv.length), value)) return -1;
      } else {
        value.assign(reinterpret_cast<const char*>(b.data() + p), static_cast<size_t>(hv.length));
      }
      p += static_cast<size_t>(hv.length);
      return add({name, value}) ? 1 : -1;
    }
    if (first & 0x20) {
      int r = integer(5);
      if (r <= 0) return r;
      if (v > max_capacity_) return -1;
      capacity_ = static_cast<size_t>(v);
      // Lowering the capacity evicts from the oldest end at once, and 0 empties the table. The
      // insert count is unaffected.
      evict_to(capacity_);
      return 1;
    }
    int r = integer(5);
    if (r <= 0) return r;
    if (v >= inserted_ || !live(inserted_ - 1 - v)) return -1;
    return add(at_absolute(inserted_ - 1 - v)) ? 1 : -1;
  }

  bool prefix(const Bytes& b, size_t& at, uint64_t& ric, uint64_t& base) {
    uint64_t encoded = 0;
    if (read_int(b, at, 8, encoded) != Read::Ok) return false;
    if (encoded == 0) {
      ric = 0;
    } else {
      const uint64_t full = 2 * max_entries_;
      // Besides bounding the value, this protects the division below: a maximum capacity of 16
      // gives full = 0, and every non-zero encoding is refused here.
      if (encoded > full) return false;
      const uint64_t max_value = inserted_ + max_entries_;
      // The count is sent modulo full, and the candidate must not exceed max_value. With 128
      // entries, full is 256; after 300 inserts max_value is 428. Encoded 50 gives 256 + 49 = 305,
      // which blocks; encoded 200 gives 455, too large, so one window is taken off to reach 199.
      ric = max_value / full * full + encoded - 1;
      if (ric > max_value) {
        if (ric <= full) return false;
        ric -= full;
      }
      // Zero has its own encoding, so reaching it this way is an error, as with encoded 1 before
      // any insert.
      if (ric == 0) return false;
    }
    if (at >= b.size()) return false;
    const bool sign = b[at] & 0x80;
    uint64_t delta = 0;
    if (read_int(b, at, 7, delta) != Read::Ok) return false;
    if (sign) {
      // A set sign puts the base below ric: ric 5 with delta 1 gives 3. The test keeps the base
      // from going under zero.
      if (delta >= ric) return false;
      base = ric - delta - 1;
    } else {
      if (delta > UINT64_MAX - ric) return false;
      base = ric + delta;
    }
    return true;
  }

  bool string(const Bytes& b, size_t& at, unsigned prefix, std::string& out) {
    if (at >= b.size()) return false;
    const bool is_huffman = (b[at] >> prefix) & 1;
    uint64_t length = 0;
    if (read_int(b, at, prefix, length) != Read::Ok || length > b.size() - at) return false;
    const uint8_t* p = b.data() + at;
    at += static_cast<size_t>(length);
    if (is_huffman) return huffman(p, static_cast<size_t>(length), out);
    out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
    return true;
  }

  bool dynamic(uint64_t absolute, uint64_t ric, FieldPair& field) const {
    // An entry at or beyond ric is refused even if it is in the table, because the section did not
    // declare that it needs it. The live() test matters for resumed sections too, whose entries
    // may have been evicted while they were parked.
    if (absolute >= ric || !live(absolute)) return false;
    field = at_absolute(absolute);
    return true;
  }

  static bool from_static(uint64_t index, FieldPair& field) {
    if (index >= wirl::h3::kQpackStaticTableSize) return false;
    const auto& entry = wirl::h3::qpack_static_entry(static_cast<size_t>(index));
    field = {std::string(entry.name), std::string(entry.value)};
    return true;
  }

  // Indexed lines count down from base and post-base lines count up: with base 5, index 0 is
  // absolute 4, and post-base index 1 is absolute 6. at is a copy, so a parked section's start
  // offset is left alone. On failure out may hold the fields read so far, which the callers do not
  // use.
  bool lines(const Bytes& b, size_t at, uint64_t ric, uint64_t base, Fields& out) {
    uint64_t total = 0;
    while (at < b.size()) {
      const uint8_t first = b[at];
      FieldPair field;
      uint64_t index = 0;
      if (first & 0x80) {
        if (read_int(b, at, 6, index) != Read::Ok) return false;
        if (first & 0x40) {
          if (!from_static(index, field)) return false;
        } else if (index >= base || !dynamic(base - 1 - index, ric, field)) {
          return false;
        }
      } else if ((first & 0xF0) == 0x10) {
        if (read_int(b, at, 4, index) != Read::Ok) return false;
        if (index > UINT64_MAX - base || !dynamic(base + index, ric, field)) return false;
      } else if ((first & 0xC0) == 0x40) {
        if (read_int(b, at, 4, index) != Read::Ok) return false;
        if (first & 0x10) {
          if (!from_static(index, field)) return false;
        } else if (index >= base || !dynamic(base - 1 - index, ric, field)) {
          return false;
        }
        if (!string(b, at, 7, field.second)) return false;
      } else if ((first & 0xE0) == 0x20) {
        if (!string(b, at, 3, field.first) || !string(b, at, 7, field.second)) return false;
      } else {
        if (read_int(b, at, 3, index) != Read::Ok) return false;
        if (index > UINT64_MAX - base || !dynamic(base + index, ric, field)) return false;
        if (!string(b, at, 7, field.second)) return false;
      }
      total += field.first.size() + field.second.size() + 32;
      // The total is tested before the field is stored, and one field too many refuses the whole
      // section. Reaching the limit exactly is allowed.
      if (total > wirl::h3::kMaxFieldSectionSize) return false;
      out.push_back(std::move(field));
    }
    return true;
  }

  size_t max_capacity_, max_blocked_;
  uint64_t max_entries_;
  std::deque<FieldPair> table_;
  uint64_t inserted_ = 0;
  uint64_t acknowledged_ = 0;
  size_t size_ = 0, capacity_ = 0;
  std::vector<Blocked> blocked_;
  std::string output_;
  uint64_t failure_code_ = 0;
  std::string failure_reason_;
};

// The decoded views must point into the payload, the dynamic table, the
// static table or the list's own storage, and be readable.
void check_list(const wirl::h3::QpackFieldList& list, const Fields& expected) {
  // The counts must match before the loop, which indexes expected with the list's positions.
  FUZZ_CHECK(list.size() == expected.size(), "decoded field count differs from the model");
  uint64_t size = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    wirl::fuzz::touch(list[i].name.data, list[i].name.size);
    wirl::fuzz::touch(list[i].value.data, list[i].value.size);
    FUZZ_CHECK(list[i].name.view() == expected[i].first, "decoded name differs from the model");
    FUZZ_CHECK(list[i].value.view() == expected[i].second, "decoded value differs from the model");
    size += list[i].name.size + list[i].value.size + 32;
  }
  FUZZ_CHECK(size == list.section_size(), "section size bookkeeping");
  FUZZ_CHECK(size <= wirl::h3::kMaxFieldSectionSize, "decoded section above the size limit");
}

void compare_state(const wirl::h3::QpackDecoder& decoder, ModelDecoder& model) {
  const wirl::h3::QpackDynamicTable& table = decoder.table();
  FUZZ_CHECK(table.insert_count() == model.inserted(), "insert count");
  FUZZ_CHECK(table.entry_count() == model.table().size(), "dynamic table entry count");
  FUZZ_CHECK(table.size() == model.table_size(), "dynamic table size");
  FUZZ_CHECK(table.capacity() == model.capacity(), "dynamic table capacity");
  FUZZ_CHECK(table.size() <= table.capacity(), "dynamic table over its capacity");
  for (size_t i = 0; i < model.table().size(); ++i) {
    const wirl::Field entry = table.entry(table.first_index() + i);
    FUZZ_CHECK(entry.name.view() == model.table()[i].first, "dynamic entry name");
    FUZZ_CHECK(entry.value.view() == model.table()[i].second, "dynamic entry value");
  }
  FUZZ_CHECK(decoder.blocked_stream_count() == model.blocked_count(), "blocked stream count");
  const std::span<const uint8_t> output = decoder.pending_decoder_stream_bytes();
  // Both outputs are cleared after each step, so this compares just the bytes the latest step
  // produced.
  FUZZ_CHECK(std::string(output.begin(), output.end()) == model.output(), "decoder-stream bytes differ");
  FUZZ_CHECK(decoder.failure().code == model.failure_code(), "connection error code differs");
  FUZZ_CHECK(std::string(decoder.failure().reason) == model.failure_reason(), "connection error reason differs");
}

// Sends every decoded list through this library's encoder into a second
// decoder, with the feedback going back, as two endpoints would.
class RoundTrip {
 public:
  RoundTrip() { encoder_.set_peer_settings(4096, 16, wirl::h3::kMaxFieldSectionSize); }

  // The encoder and decoder live for the whole input, so later lists meet the dynamic table left
  // by earlier ones. Results go into list_, separate from the caller's list, because decoded is
  // still read after the second decode.
  void check(const wirl::h3::QpackFieldList& decoded) {
    wirl::ByteBuffer section, instructions;
    const Error error = encoder_.encode_section(stream_, decoded.fields(), section, instructions);
    FUZZ_CHECK(error == Error::None, "encoding a decoded list failed");
    // The instructions go in before the section; otherwise a section that relies on them would
    // come back Blocked instead of Decoded.
    wirl::Result<size_t> consumed = decoder_.process_encoder_stream(instructions.view());
    FUZZ_CHECK(consumed.ok() && consumed.value() == instructions.size(), "our encoder stream is refused");
    wirl::Result<wirl::h3::SectionStatus> status = decoder_.decode_section(stream_, section.view(), list_);
    FUZZ_CHECK(status.ok() && status.value() == wirl::h3::SectionStatus::Decoded, "our section does not decode");
    FUZZ_CHECK(list_.size() == decoded.size(), "round trip changed the field count");
    for (size_t i = 0; i < decoded.size(); ++i) {
      FUZZ_CHECK(list_[i].name.view() == decoded[i].name.view(), "round trip changed a name");
      FUZZ_CHECK(list_[i].value.view() == decoded[i].value.view(), "round trip changed a value");
    }
    consumed = encoder_.process_decoder_stream(decoder_.pending_decoder_stream_bytes());
    FUZZ_CHECK(consumed.ok() && consumed.value() == decoder_.pending_decoder_stream_bytes().size(),
               "our decoder's feedback is refused");
    decoder_.clear_pending_decoder_stream_bytes();
    FUZZ_CHECK(encoder_.unacknowledged_section_count() == 0, "a section stayed unacknowledged");
    // Each section gets a fresh stream, keeping its acknowledgement distinct from earlier ones.
    stream_ += 4;
  }

 private:
  wirl::h3::QpackEncoder encoder_;
  wirl::h3::QpackDecoder decoder_;
  wirl::h3::QpackFieldList list_;
  uint64_t stream_ = 0;
};

// Every section the model can resume now, in order; stops at a failure.
void model_unblocked_all(ModelDecoder& model, std::vector<std::pair<uint64_t, Fields>>& out) {
  for (;;) {
    uint64_t stream = 0;
    Fields fields;
    // Nothing left to resume and a failure both end the loop; the caller tells them apart by
    // failure_code().
    if (model.unblocked(stream, fields) <= 0) return;
    out.emplace_back(stream, std::move(fields));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirl::fuzz::ControlReader input(data, size);
  const uint8_t capacity_choice = input.byte();
  const size_t max_capacity = capacity_choice == 0 ? 4096 : size_t{capacity_choice} * 16;
  const size_t max_blocked = input.byte() % 17;
  wirl::h3::QpackDecoder decoder(max_capacity, max_blocked);
  ModelDecoder model(max_capacity, max_blocked);
  wirl::h3::QpackFieldList list;
  RoundTrip round_trip;
  Bytes pending;        // encoder-stream bytes the decoder left unconsumed
  Bytes model_pending;  // the model's copy

  while (!input.empty()) {
    const uint8_t control = input.byte();
    const uint64_t stream = control >> 2;
    bool ok = true;
    switch (control & 3) {
      case 0: {
        const std::span<const uint8_t> bytes = input.take(input.u16());
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        model_pending.insert(model_pending.end(), bytes.begin(), bytes.end());
        const wirl::Result<size_t> consumed = decoder.process_encoder_stream(pending);
        const bool model_ok = model.encoder_stream(model_pending);
        FUZZ_CHECK(consumed.ok() == model_ok, "decoder and model disagree on the encoder stream");
        if (!model_ok) {
          ok = false;
          break;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed.value()));
        FUZZ_CHECK(pending == model_pending, "decoder and model consumed different bytes");
        // Resume what the inserts unblocked, in the same order.
        std::vector<std::pair<uint64_t, Fields>> expected;
        // The model resumes everything first and the decoder replays it one section at a time.
        // That is sound because resuming a section inserts nothing into the table.
        model_unblocked_all(model, expected);
        for (const auto& [expected_stream, fields] : expected) {
          const wirl::Result<wirl::h3::UnblockedSection> resumed = decoder.decode_unblocked(list);
          FUZZ_CHECK(resumed.ok() && resumed.value().found, "the model resumed a section the decoder did not");
          FUZZ_CHECK(resumed.value().stream_id == expected_stream, "resumed in another order");
          check_list(list, fields);
          round_trip.check(list);
        }
        // One more call must find nothing, or must fail if the model stopped on a bad section.
        // Sections resumed before that failure have already been compared above.
        const wirl::Result<wirl::h3::UnblockedSection> more = decoder.decode_unblocked(list);
        if (model.failure_code() != 0) {
          FUZZ_CHECK(!more.ok(), "the model failed resuming a section, the decoder did not");
          ok = false;
        } else {
          FUZZ_CHECK(more.ok() && !more.value().found, "the decoder resumed a section the model did not");
        }
        break;
      }
      case 1: {
        const std::span<const uint8_t> bytes = input.take(input.u16());
        // The bytes are taken before this test so that a skipped section does not put the
        // following records out of step.
        if (decoder.is_blocked(stream)) break;  // the HTTP/3 layer stops reading a blocked stream
        FUZZ_CHECK(!model.is_blocked(stream), "blocked on one side only");
        const Bytes payload(bytes.begin(), bytes.end());
        Fields expected;
        const ModelDecoder::Outcome outcome = model.section(stream, payload, expected);
        const wirl::Result<wirl::h3::SectionStatus> status = decoder.decode_section(stream, payload, list);
        if (outcome == ModelDecoder::Outcome::Failed) {
          FUZZ_CHECK(!status.ok() && status.error() == Error::H3Error, "the model refused a section");
          ok = false;
          break;
        }
        FUZZ_CHECK(status.ok(), "the decoder refused a section the model accepted");
        if (outcome == ModelDecoder::Outcome::Blocked) {
          FUZZ_CHECK(status.value() == wirl::h3::SectionStatus::Blocked, "blocked on one side only");
          FUZZ_CHECK(list.empty(), "a blocked section left fields");
        } else {
          FUZZ_CHECK(status.value() == wirl::h3::SectionStatus::Decoded, "decoded on one side only");
          check_list(list, expected);
          round_trip.check(list);
        }
        break;
      }
      case 2:
        FUZZ_CHECK(decoder.cancel_stream(stream) == Error::None, "cancel_stream failed");
        model.cancel(stream);
        break;
      default: {
        const Error error = decoder.encoder_stream_ended(pending.size());
        const bool model_ok = model.encoder_stream_ended(model_pending.size());
        FUZZ_CHECK((error == Error::None) == model_ok, "disagree on the end of the encoder stream");
        // The input stops here even when the stream ended properly, so a false ok does not by
        // itself mean a connection error.
        ok = false;
        break;
      }
    }
    compare_state(decoder, model);
    decoder.clear_pending_decoder_stream_bytes();
    model.output().clear();
    if (!ok) {
      // Every later call repeats the connection error.
      if (decoder.failure().failed()) {
        // The arguments are arbitrary, because a failed decoder has to refuse whatever it is
        // given.
        FUZZ_CHECK(decoder.decode_section(0, pending, list).error() == Error::H3Error, "failure is not sticky");
        FUZZ_CHECK(decoder.process_encoder_stream(pending).error() == Error::H3Error, "failure is not sticky");
      }
      break;
    }
  }
  return 0;
}
