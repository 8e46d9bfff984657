// The QPACK encoder of one HTTP/3 connection (RFC 9204 §2.1, §4.3, §4.5): it
// turns field lists into field sections, inserts regular fields into the
// peer's dynamic table through encoder-stream instructions, and follows the
// peer's decoder stream to learn what the peer has received. It owns its
// model of the peer's dynamic table and the list of sections awaiting
// acknowledgment; it does no I/O.
//
// Indexing policy. Pseudo-header fields (names starting with ':') never touch
// the dynamic table. A regular field that the static table holds exactly is
// sent as a static reference; otherwise, if the encoder's table holds it, as
// a dynamic reference; otherwise it is inserted when it fits. A section uses
// the dynamic table only while fewer sections are unacknowledged than the
// peer allows blocked streams (so the peer can never hold more blocked
// streams than it allowed), and only if its new entries fit: beside existing
// references, in the room left; otherwise after evicting entries the peer
// has acknowledged, and only while nothing is unacknowledged (so no entry an
// outstanding section may reference is ever evicted). When any of this
// fails the whole section is static: static references, literals with a
// static name reference, and literals. Every string is sent raw.
//
// How the HTTP/3 layer drives it:
//   - Peer SETTINGS: set_peer_settings(), once.
//   - Sending heads or trailers: encode_section(); write the encoder-stream
//     bytes it produced to the local encoder stream (opening it on first use)
//     before the HEADERS frame that carries the section.
//   - Bytes on the peer's decoder stream: process_decoder_stream() with every
//     unread byte; drop the bytes it reports consumed and keep the rest.
//   - Decoder stream finished or reset: decoder_stream_ended().
//
// Errors: a peer fault on the decoder stream is a connection error, recorded
// in failure() (code and reason phrase), returned as Error::H3Error, and
// repeated by every later call. Refusals of a send (section too large) and
// OutOfMemory leave the encoder unchanged and write nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/pod_array.h"
#include "common/slice.h"
#include "h3/qpack/dynamic_table.h"
#include "h3/qpack/failure.h"
#include "h3/qpack/limits.h"

namespace wirl::h3 {

class QpackEncoder {
 public:
  QpackEncoder() = default;
  QpackEncoder(const QpackEncoder&) = delete;
  QpackEncoder& operator=(const QpackEncoder&) = delete;

  // The peer's SETTINGS_QPACK_MAX_TABLE_CAPACITY, SETTINGS_QPACK_BLOCKED_STREAMS
  // and SETTINGS_MAX_FIELD_SECTION_SIZE. Until called, the encoder assumes
  // the defaults of RFC 9204 §5 and RFC 9114 §7.2.4.1: no dynamic table and
  // no size limit. Only the first call counts: a peer sends SETTINGS once,
  // and the table must not shrink under entries the peer holds.
  void set_peer_settings(uint64_t max_table_capacity, uint64_t blocked_streams, uint64_t max_field_section_size);

  // Encodes `fields` (name and value slices, read during the call only) for
  // `stream_id`: appends the field section to `section` and any
  // encoder-stream instructions it needs to `encoder_stream`. The peer must
  // receive those instructions before it can decode the section (it blocks
  // otherwise). Errors, with nothing appended and the encoder unchanged:
  //   H3Error      the section's size (name + value + 32 per field) exceeds
  //                the peer's SETTINGS_MAX_FIELD_SECTION_SIZE (failure() is
  //                not set: this refuses the send, it is no connection error);
  //                also every call after a connection error;
  //   OutOfMemory.
  [[nodiscard]] Error encode_section(uint64_t stream_id, std::span<const Field> fields, ByteBuffer& section,
                                     ByteBuffer& encoder_stream);

  // Processes the peer's decoder-stream bytes: every unread byte of the
  // stream, starting at an instruction boundary. Applies each complete
  // instruction and returns the number of bytes consumed; a partial trailing
  // instruction (at most kMaxPrefixedIntBytes - 1 bytes) is left unconsumed.
  // Connection error 0x202 "bad QPACK decoder stream": a Section
  // Acknowledgment for a stream without an unacknowledged section, an Insert
  // Count Increment of zero or past the inserts sent, an integer too large.
  // A Stream Cancellation for a stream with nothing outstanding is accepted:
  // decoders may cancel every stream they reset (RFC 9204 §4.4.2).
  [[nodiscard]] Result<size_t> process_decoder_stream(std::span<const uint8_t> bytes);

  // The peer's decoder stream ended with `unconsumed_bytes` left unconsumed:
  // if any, connection error 0x202 "QPACK decoder stream ended with a
  // truncated instruction"; otherwise Error::None (the closed critical stream
  // is the HTTP/3 layer's error).
  [[nodiscard]] Error decoder_stream_ended(size_t unconsumed_bytes);

  const QpackDynamicTable& table() const { return table_; }
  // Inserts the peer has acknowledged (RFC 9204 §2.1.4).
  uint64_t known_received_count() const { return known_received_count_; }
  // Sections that referenced the dynamic table and are not yet acknowledged.
  size_t unacknowledged_section_count() const { return pending_.size(); }
  const QpackFailure& failure() const { return failure_; }

 private:
  struct PendingSection {
    uint64_t stream_id;
    uint64_t required_insert_count;
  };

  // How one field of the section being encoded is sent without the dynamic
  // table.
  enum class Form : uint8_t {
    StaticField,  // indexed, static table (exact match)
    StaticName,   // literal with a static name reference
    Literal,      // literal with a literal name
  };
  struct FieldPlan {
    Form static_form;
    size_t static_index;  // StaticField: the entry; StaticName: the first entry with the name
    bool dynamic;         // sent as an indexed dynamic reference instead
    bool insert;          // dynamic, and this section inserts the entry
    uint64_t absolute;    // dynamic: the entry's absolute index
  };

  Error fail(std::string_view reason);
  // Decides which fields go through the dynamic table, and how many old
  // entries must be evicted for the new ones; false if the section must be
  // static after all.
  bool plan_dynamic(std::span<const Field> fields, size_t capacity, size_t& insert_count, size_t& insert_size,
                    size_t& evictions);
  void plan_static(std::span<const Field> fields);

  QpackDynamicTable table_;
  bool settings_received_ = false;
  uint64_t peer_max_table_capacity_ = 0;
  uint64_t peer_blocked_streams_ = 0;
  uint64_t peer_max_field_section_size_ = UINT64_MAX;
  bool capacity_announced_ = false;
  uint64_t known_received_count_ = 0;
  // At most kQpackMaxBlockedStreams: the dynamic table is not used while
  // that many are outstanding.
  PodArray<PendingSection> pending_;
  PodArray<FieldPlan> plan_;  // reused for every section
  QpackFailure failure_;
};

}  // namespace wirl::h3
