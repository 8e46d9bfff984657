// The HTTP/3 events a connection queues for the application, and the queue
// that holds them until next_event takes them. An event's strings and field
// lists are copied into the queue's own storage when it is queued: the bytes
// they come from (QPACK tables, QUIC receive buffers) move on before the
// application reads the event. The storage is reused once every queued
// event has been taken, so steady-state receiving does not allocate; an
// application that never empties the queue has the storage of the events it
// took reclaimed once they make up most of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_buffer.h"
#include "common/error.h"
#include "common/pod_array.h"
#include "common/slice.h"
#include "h3/frame.h"

namespace wirl::h3 {

enum class H3EventKind : uint8_t { Request, Response, Data, EndOfMessage, Settings, GoAway, RstStream };

// One event as next_event hands it out. Slices and arrays point into the
// queue and stay valid until the next call that queues or takes an event.
struct H3Event {
  H3EventKind kind = H3EventKind::Data;
  uint64_t stream_id = 0;            // Request, Response, Data, EndOfMessage, RstStream
  Slice method, target, path, query, scheme;  // Request
  bool end_stream = false;           // Request: the head ended the stream
  int status = 0;                    // Response
  std::span<const Field> fields;     // Request/Response headers, EndOfMessage trailers
  Slice data;                        // Data payload
  uint64_t error_code = 0;           // RstStream
  uint64_t last_stream_id = 0;       // GoAway
  std::span<const Setting> settings;  // Settings: every pair in frame order
};

class H3EventQueue {
 public:
  size_t pending() const { return events_.size() - position_; }
  // Bytes of storage the queue holds (records, field records and copied
  // bytes), what taken events still occupy included.
  size_t stored_bytes() const {
    return events_.size() * sizeof(Stored) + fields_.size() * sizeof(StoredField) + bytes_.size() +
           settings_.size() * sizeof(Setting);
  }

  // Each queues one event; false on allocation failure (nothing queued).
  [[nodiscard]] bool push_request(uint64_t stream_id, Slice method, Slice target, Slice path, Slice query,
                                  Slice scheme, std::span<const Field> fields, bool end_stream);
  [[nodiscard]] bool push_response(uint64_t stream_id, int status, std::span<const Field> fields);
  [[nodiscard]] bool push_data(uint64_t stream_id, std::span<const uint8_t> data);
  [[nodiscard]] bool push_end_of_message(uint64_t stream_id, std::span<const Field> trailers);
  [[nodiscard]] bool push_reset(uint64_t stream_id, uint64_t error_code);
  [[nodiscard]] bool push_goaway(uint64_t last_stream_id);
  [[nodiscard]] bool push_settings(std::span<const Setting> settings);

  // Takes the oldest event: true with `event` filled, false when none is
  // pending (the storage is then reset for reuse), or OutOfMemory (the
  // event stays queued).
  Result<bool> next(H3Event& event);

 private:
  struct Range {
    size_t offset = 0;
    size_t size = 0;
  };
  struct StoredField {
    Range name, value;
  };
  struct Stored {
    H3EventKind kind;
    bool end_stream;
    int status;
    uint64_t stream_id;
    uint64_t number;  // error code or last stream id
    Range method, target, path, query, scheme, data;
    size_t first;  // first field or setting
    size_t count;
    // The storage sizes once it was queued: everything below them belongs
    // to this event or to earlier ones.
    size_t bytes_end, fields_end, settings_end;
  };

  bool store(Slice bytes, Range& range);
  bool store_fields(std::span<const Field> fields, size_t& first);
  bool push(const Stored& event);
  // Drops the storage of the events already taken (at least one).
  void reclaim_taken();
  Slice slice(Range range) const { return Slice{bytes_.data() + range.offset, range.size}; }

  PodArray<Stored> events_;
  size_t position_ = 0;
  ByteBuffer bytes_;
  PodArray<StoredField> fields_;
  PodArray<Setting> settings_;
  PodArray<Field> handed_out_;  // the fields of the event last taken
};

}  // namespace wirl::h3
