// The HTTP/3 event queue: copies of each event's bytes in one buffer, field
// records beside them, and views rebuilt when an event is taken. A push that
// runs out of memory takes back what it stored, so the queue is unchanged.
#include "h3/events.h"

namespace wirl::h3 {

bool H3EventQueue::store(Slice bytes, Range& range) {
  range.offset = bytes_.size();
  range.size = bytes.size;
  return bytes_.append(bytes.data, bytes.size);
}

bool H3EventQueue::store_fields(std::span<const Field> fields, size_t& first) {
  first = fields_.size();
  if (!fields_.reserve(fields_.size() + fields.size())) return false;
  size_t total = 0;
  for (const Field& field : fields) total += field.name.size + field.value.size;
  if (!bytes_.reserve_more(total)) return false;
  for (const Field& field : fields) {
    StoredField stored;
    (void)store(field.name, stored.name);  // reserved above
    (void)store(field.value, stored.value);
    (void)fields_.push_back(stored);
  }
  return true;
}

namespace {

// Taken events are dropped from the storage once there are at least this
// many and they make up at least half of it.
constexpr size_t kReclaimAfter = 64;

}  // namespace

bool H3EventQueue::push(const Stored& event) {
  Stored stored = event;
  stored.bytes_end = bytes_.size();
  stored.fields_end = fields_.size();
  stored.settings_end = settings_.size();
  return events_.push_back(stored);
}

void H3EventQueue::reclaim_taken() {
  const Stored& last_taken = events_[position_ - 1];
  const size_t bytes = last_taken.bytes_end;
  const size_t fields = last_taken.fields_end;
  const size_t settings = last_taken.settings_end;
  bytes_.erase_front(bytes);
  // An array that never held anything has no storage to move.
  if (fields > 0) fields_.erase(0, fields);
  if (settings > 0) settings_.erase(0, settings);
  events_.erase(0, position_);
  position_ = 0;
  // What is left was stored after what was dropped: its offsets and indices
  // move down by as much. Ranges an event does not use stay at 0.
  auto rebase = [bytes](Range& range) {
    if (range.offset >= bytes) range.offset -= bytes;
  };
  for (size_t i = 0; i < events_.size(); ++i) {
    Stored& event = events_[i];
    for (Range* range : {&event.method, &event.target, &event.path, &event.query, &event.scheme, &event.data})
      rebase(*range);
    if (event.kind == H3EventKind::Settings) {
      event.first -= settings;
    } else if (event.kind == H3EventKind::Request || event.kind == H3EventKind::Response ||
               event.kind == H3EventKind::EndOfMessage) {
      event.first -= fields;
    }
    event.bytes_end -= bytes;
    event.fields_end -= fields;
    event.settings_end -= settings;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    rebase(fields_[i].name);
    rebase(fields_[i].value);
  }
}

namespace {

// Remembers the storage sizes before a push, and restores them unless the
// push completed.
template <class Queue>
struct Rollback {
  ByteBuffer& bytes;
  size_t byte_size;
  Queue& fields;
  size_t field_count;
  bool done = false;

  Rollback(ByteBuffer& b, Queue& f) : bytes(b), byte_size(b.size()), fields(f), field_count(f.size()) {}
  ~Rollback() {
    if (done) return;
    bytes.truncate(byte_size);
    while (fields.size() > field_count) fields.pop_back();
  }
  bool commit(bool ok) {
    done = ok;
    return ok;
  }
};

}  // namespace

bool H3EventQueue::push_request(uint64_t stream_id, Slice method, Slice target, Slice path, Slice query,
                                Slice scheme, std::span<const Field> fields, bool end_stream) {
  Rollback rollback(bytes_, fields_);
  Stored event{};
  event.kind = H3EventKind::Request;
  event.stream_id = stream_id;
  event.end_stream = end_stream;
  event.count = fields.size();
  // The path and query lie inside the target: store the target once and
  // point into it.
  const bool inside = path.data >= target.data && path.data + path.size <= target.data + target.size &&
                      (query.size == 0 || (query.data >= target.data && query.data + query.size <= target.data + target.size));
  bool ok = store(method, event.method) && store(target, event.target) && store(scheme, event.scheme);
  if (ok && inside) {
    event.path = Range{event.target.offset + static_cast<size_t>(path.data - target.data), path.size};
    event.query = Range{query.size == 0 ? event.target.offset
                                        : event.target.offset + static_cast<size_t>(query.data - target.data),
                        query.size};
  } else if (ok) {
    ok = store(path, event.path) && store(query, event.query);
  }
  ok = ok && store_fields(fields, event.first) && push(event);
  return rollback.commit(ok);
}

bool H3EventQueue::push_response(uint64_t stream_id, int status, std::span<const Field> fields) {
  Rollback rollback(bytes_, fields_);
  Stored event{};
  event.kind = H3EventKind::Response;
  event.stream_id = stream_id;
  event.status = status;
  event.count = fields.size();
  return rollback.commit(store_fields(fields, event.first) && push(event));
}

bool H3EventQueue::push_data(uint64_t stream_id, std::span<const uint8_t> data) {
  Rollback rollback(bytes_, fields_);
  Stored event{};
  event.kind = H3EventKind::Data;
  event.stream_id = stream_id;
  return rollback.commit(store(Slice{data.data(), data.size()}, event.data) && push(event));
}

bool H3EventQueue::push_end_of_message(uint64_t stream_id, std::span<const Field> trailers) {
  Rollback rollback(bytes_, fields_);
  Stored event{};
  event.kind = H3EventKind::EndOfMessage;
  event.stream_id = stream_id;
  event.count = trailers.size();
  return rollback.commit(store_fields(trailers, event.first) && push(event));
}

bool H3EventQueue::push_reset(uint64_t stream_id, uint64_t error_code) {
  Stored event{};
  event.kind = H3EventKind::RstStream;
  event.stream_id = stream_id;
  event.number = error_code;
  return push(event);
}

bool H3EventQueue::push_goaway(uint64_t last_stream_id) {
  Stored event{};
  event.kind = H3EventKind::GoAway;
  event.number = last_stream_id;
  return push(event);
}

bool H3EventQueue::push_settings(std::span<const Setting> settings) {
  Stored event{};
  event.kind = H3EventKind::Settings;
  event.first = settings_.size();
  event.count = settings.size();
  if (!settings_.reserve(settings_.size() + settings.size())) return false;
  for (const Setting& setting : settings) (void)settings_.push_back(setting);
  if (push(event)) return true;
  while (settings_.size() > event.first) settings_.pop_back();
  return false;
}

Result<bool> H3EventQueue::next(H3Event& event) {
  if (position_ == events_.size()) {
    events_.clear();
    position_ = 0;
    bytes_.clear();
    fields_.clear();
    settings_.clear();
    return false;
  }
  // An application that never empties the queue would otherwise keep the
  // storage of every event it ever took.
  if (position_ >= kReclaimAfter && 2 * position_ >= events_.size()) reclaim_taken();
  const Stored& stored = events_[position_++];
  event = H3Event{};
  event.kind = stored.kind;
  event.stream_id = stored.stream_id;
  event.end_stream = stored.end_stream;
  event.status = stored.status;
  switch (stored.kind) {
    case H3EventKind::Request:
      event.method = slice(stored.method);
      event.target = slice(stored.target);
      event.path = slice(stored.path);
      event.query = slice(stored.query);
      event.scheme = slice(stored.scheme);
      [[fallthrough]];
    case H3EventKind::Response:
    case H3EventKind::EndOfMessage:
      handed_out_.clear();
      if (!handed_out_.reserve(stored.count)) {
        --position_;  // taken again by the next call
        return Error::OutOfMemory;
      }
      for (size_t i = 0; i < stored.count; ++i) {
        const StoredField& field = fields_[stored.first + i];
        (void)handed_out_.push_back(Field{slice(field.name), slice(field.value)});
      }
      event.fields = {handed_out_.data(), handed_out_.size()};
      break;
    case H3EventKind::Data: event.data = slice(stored.data); break;
    case H3EventKind::RstStream: event.error_code = stored.number; break;
    case H3EventKind::GoAway: event.last_stream_id = stored.number; break;
    case H3EventKind::Settings: event.settings = {settings_.data() + stored.first, stored.count}; break;
  }
  return true;
}

}  // namespace wirl::h3
