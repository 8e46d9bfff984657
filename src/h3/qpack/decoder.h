// The QPACK decoder of one HTTP/3 connection (RFC 9204 §2.2, §4.3, §4.5): it
// follows the peer's encoder stream into its dynamic table, decodes field
// sections (HEADERS payloads) into lists of views, parks the sections that
// reference entries not yet received, and produces the decoder-stream
// instructions that tell the peer's encoder what it has seen. It owns its
// dynamic table, the copies of blocked sections and the pending
// decoder-stream bytes; it does no I/O.
//
// How the HTTP/3 layer drives it:
//   - HEADERS payload on a request stream: decode_section(). `Blocked` means
//     stop reading that stream; the decoder kept a copy of the payload.
//   - Bytes on the peer's encoder stream: process_encoder_stream() with every
//     unread byte; drop the bytes it reports consumed and keep the rest (a
//     partial instruction) in front of the next bytes. Then call
//     decode_unblocked() until it reports nothing, handling each section it
//     returns as if decode_section had just returned it, and resume reading
//     that stream.
//   - Encoder stream finished or reset: encoder_stream_ended().
//   - Request stream reset or abandoned: cancel_stream().
//   - After each of these calls: write pending_decoder_stream_bytes() to the
//     local decoder stream (opening it on first use) and clear them.
//
// Errors: every peer fault is a connection error. The decoder records it in
// failure() (code and reason phrase to close the connection with), returns
// Error::H3Error, and from then on refuses every call the same way.
// OutOfMemory is returned with the decoder unchanged and nothing consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "h3/qpack/dynamic_table.h"
#include "h3/qpack/failure.h"
#include "h3/qpack/field_list.h"
#include "h3/qpack/limits.h"
#include "h3/qpack/string_literal.h"

namespace wirl::h3 {

enum class SectionStatus : uint8_t {
  Decoded,  // the field list holds the section
  Blocked,  // the section waits for inserts; the decoder kept a copy
};

// A section that was blocked and has now been decoded.
struct UnblockedSection {
  bool found = false;  // false: no blocked section can be decoded yet
  uint64_t stream_id = 0;
};

class QpackDecoder {
 public:
  // The settings this decoder enforces, which the HTTP/3 layer advertises:
  // SETTINGS_QPACK_MAX_TABLE_CAPACITY and SETTINGS_QPACK_BLOCKED_STREAMS.
  // The defaults are this library's; lower values (clamped to the defaults)
  // exist for decoding data produced against other settings. The field
  // section limit is always kMaxFieldSectionSize.
  explicit QpackDecoder(size_t max_table_capacity = kQpackMaxTableCapacity,
                        size_t max_blocked_streams = kQpackMaxBlockedStreams);
  QpackDecoder(const QpackDecoder&) = delete;
  QpackDecoder& operator=(const QpackDecoder&) = delete;

  // Decodes the field section `payload` (a complete HEADERS frame payload)
  // received on `stream_id`, into `out` (cleared first).
  //
  // Decoded: `out` holds the fields in order. If the section referenced the
  // dynamic table, a Section Acknowledgment is now pending for the decoder
  // stream. The views in `out` stay valid until the next
  // process_encoder_stream or decode_unblocked call on this decoder, until
  // `out` is cleared or decoded into again, and no longer than the bytes of
  // `payload` stay in place.
  //
  // Blocked: the section's Required Insert Count is above the inserts
  // received so far. The decoder copied `payload`; the caller must not read
  // further on that stream until decode_unblocked() returns it (or it is
  // cancelled), and must not call decode_section for it meanwhile. `out` is
  // empty.
  //
  // Connection errors (H3Error, failure() set): any malformed section, a
  // reference outside the tables or at or above the Required Insert Count, a
  // decoded size above kMaxFieldSectionSize, a Huffman failure, a payload
  // longer than kQpackMaxEncodedSectionBytes: 0x200 "bad QPACK field
  // section"; a section that would block while max_blocked_streams sections
  // already are: 0x200 "too many blocked QPACK streams".
  [[nodiscard]] Result<SectionStatus> decode_section(uint64_t stream_id, std::span<const uint8_t> payload,
                                                     QpackFieldList& out);

  // Processes the peer's encoder-stream bytes `bytes`: every unread byte of
  // the stream, starting at an instruction boundary. Applies each complete
  // instruction and returns the number of bytes consumed; a trailing partial
  // instruction is left unconsumed (it never exceeds
  // kQpackMaxEncoderInstructionBytes). If entries were inserted, an Insert
  // Count Increment is now pending for the decoder stream, and blocked
  // sections may now decode (decode_unblocked). Connection error: 0x201 "bad
  // QPACK encoder stream" for an index outside the tables or naming an
  // evicted entry, a capacity above max_table_capacity, an entry larger than
  // the capacity, an integer too large, a Huffman failure.
  [[nodiscard]] Result<size_t> process_encoder_stream(std::span<const uint8_t> bytes);

  // The peer's encoder stream ended (FIN or reset) with `unconsumed_bytes`
  // bytes that process_encoder_stream left unconsumed. With a partial
  // instruction left: connection error 0x201 "QPACK encoder stream ended with
  // a truncated instruction". Otherwise Error::None: closing the stream is
  // still a connection error, but the HTTP/3 layer's (critical stream).
  [[nodiscard]] Error encoder_stream_ended(size_t unconsumed_bytes);

  // Decodes the oldest blocked section (in the order they blocked) whose
  // inserts have all arrived, into `out`, and releases its copy. found=false
  // when there is none. The section is decoded and acknowledged exactly as by
  // decode_section, with the same errors; the views in `out` stay valid until
  // the next process_encoder_stream or decode_unblocked call, or until `out`
  // is cleared or decoded into again.
  [[nodiscard]] Result<UnblockedSection> decode_unblocked(QpackFieldList& out);

  // The stream was reset or its reading abandoned (RFC 9204 §2.2.2.2). If it
  // had a blocked section, the copy is dropped and a Stream Cancellation is
  // now pending for the decoder stream. Otherwise a Stream Cancellation is
  // sent only when `sections_may_follow`: a section of it may still be on
  // its way, and the peer's encoder would keep its references for ever
  // (sections already decoded were acknowledged at once). Errors:
  // OutOfMemory only.
  [[nodiscard]] Error cancel_stream(uint64_t stream_id, bool sections_may_follow = false);

  // Decoder-stream instructions produced so far and not yet cleared.
  std::span<const uint8_t> pending_decoder_stream_bytes() const { return decoder_stream_.view(); }
  void clear_pending_decoder_stream_bytes() { decoder_stream_.clear(); }

  bool is_blocked(uint64_t stream_id) const;
  size_t blocked_stream_count() const { return blocked_count_; }
  const QpackDynamicTable& table() const { return table_; }
  size_t max_table_capacity() const { return max_table_capacity_; }
  const QpackFailure& failure() const { return failure_; }

 private:
  struct SectionPrefix {
    uint64_t required_insert_count = 0;
    uint64_t base = 0;
  };
  // A parked section: the payload copy, and the prefix already read from it.
  struct BlockedSection {
    bool in_use = false;
    uint64_t stream_id = 0;
    uint64_t sequence = 0;  // blocking order
    SectionPrefix prefix;
    size_t lines_offset = 0;  // where the field lines start in `payload`
    ByteBuffer payload;
  };

  Error fail(uint64_t code, std::string_view reason);
  Error read_prefix(const uint8_t** cursor, const uint8_t* end, SectionPrefix& prefix);
  Error decode_field_lines(std::span<const uint8_t> lines, const SectionPrefix& prefix, QpackFieldList& out);
  Error decode_field_line(const uint8_t** cursor, const uint8_t* end, const SectionPrefix& prefix,
                          QpackFieldList& out);
  Error read_field_string(const uint8_t** cursor, const uint8_t* end, unsigned prefix_bits, QpackFieldList& out,
                          Slice& string);
  Error finish_section(uint64_t stream_id, const SectionPrefix& prefix);

  // Encoder-stream instructions: Complete, Incomplete (wait for bytes) or a
  // connection error.
  enum class Step : uint8_t { Complete, Incomplete, Failed };
  Step apply_instruction(const uint8_t** cursor, const uint8_t* end);
  Step read_insert_value(const uint8_t** cursor, const uint8_t* end, uint64_t name_min_length,
                         StringLiteralHeader& header, std::span<const uint8_t>& encoded) const;
  bool decode_instruction_string(std::span<const uint8_t> encoded, bool huffman, size_t staging_offset,
                                 std::span<const uint8_t>& decoded);
  Step insert(std::span<const uint8_t> name, std::span<const uint8_t> value);

  QpackDynamicTable table_;
  size_t max_table_capacity_;
  size_t max_blocked_streams_;
  uint64_t max_entries_;            // floor(max_table_capacity / 32), RFC 9204 §4.5.1.1
  uint64_t acknowledged_inserts_ = 0;  // inserts the peer's encoder knows we have
  BlockedSection blocked_[kQpackMaxBlockedStreams];
  size_t blocked_count_ = 0;
  uint64_t next_sequence_ = 0;
  ByteBuffer resumed_payload_;  // the copy of the section decode_unblocked last decoded
  ByteBuffer decoder_stream_;
  // Huffman-decoded name and value of the encoder instruction being applied;
  // together they fit an entry, so at most the capacity.
  uint8_t staging_[kQpackMaxTableCapacity];
  QpackFailure failure_;
};

}  // namespace wirl::h3
