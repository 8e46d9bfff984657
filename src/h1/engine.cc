// HTTP/1.1 event pump and parse step. Input arrives in arbitrary pieces; the
// head scan resumes where it stopped, bodies are sliced straight out of the
// input, and a large Content-Length body can travel from the caller's bytes
// object to the application without any copy.
#include "h1/engine.h"

#include <algorithm>
#include <cstring>

#include "common/field_rules.h"
#include "h1/field_line.h"

namespace wirl::h1 {

namespace {

// Offset just past the first "\n\r\n" or "\n\n" in data, or 0 if none: the
// likely end of a head, used only to split a large first read.
size_t find_head_end(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  while (p < end) {
    const auto* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) return 0;
    if (lf + 1 < end && lf[1] == '\n') return static_cast<size_t>(lf + 2 - data);
    if (lf + 2 < end && lf[1] == '\r' && lf[2] == '\n') return static_cast<size_t>(lf + 3 - data);
    p = lf + 1;
  }
  return 0;
}

}  // namespace

Error H1Engine::latch(Error error) {
  if (error == Error::OutOfMemory) return error;  // not the peer's fault; not latched
  state_ = ParserState::Error;
  latched_ = error;
  release_held();
  return error;
}

Error H1Engine::append_input(const uint8_t* data, size_t size) {
  if (state_ == ParserState::Error) return latched_;
  if (unconsumed() + size > kMaxBufferedBytes) return latch(Error::MessageTooLong);
  if (consumed_ == input_.size()) {  // nothing unconsumed: reuse the buffer from its start
    input_.clear();
    consumed_ = 0;
  }
  if (!input_.append(data, size)) return Error::OutOfMemory;
  return Error::None;
}

H1Engine::ReceiveOutcome H1Engine::receive(Slice data, bool may_hold) {
  if (holds_input()) {
    HeldInput held = held_;
    release_held();
    if (Error e = append_input(held.data, held.size); e != Error::None) return {e, false};
  }
  // A latched error is repeated by every call, before and after end of input.
  if (state_ == ParserState::Error) return {latched_, false};
  if (data.size == 0) {
    end_of_input_ = true;
    return {};
  }
  if (end_of_input_) return {Error::ProtocolError, false};

  if (may_hold && unconsumed() == 0) {
    if (state_ == ParserState::BodyLength && body_remaining_ > 0) {
      if (data.size > kMaxBufferedBytes) return {latch(Error::MessageTooLong), false};
      held_ = {data.data, data.size, true};
      return {Error::None, true};
    }
    if (state_ == ParserState::Head && data.size >= kHeadSplitThreshold) {
      size_t head_end = find_head_end(data.data, data.size);
      if (head_end != 0) {
        // Copy only the head; the rest (often a body) is referenced.
        if (data.size > kMaxBufferedBytes) return {latch(Error::MessageTooLong), false};
        if (Error e = append_input(data.data, head_end); e != Error::None) return {e, false};
        if (head_end == data.size) return {};
        held_ = {data.data + head_end, data.size - head_end, false};
        return {Error::None, true};
      }
    }
  }
  return {append_input(data.data, data.size), false};
}

void H1Engine::compact_input() {
  if (consumed_ == input_.size()) {
    input_.clear();
    consumed_ = 0;
  } else if (consumed_ >= kCompactThreshold && consumed_ >= input_.size() / 2) {
    input_.erase_front(consumed_);
    consumed_ = 0;
  }
}

const Event& H1Engine::emit(EventKind kind) {
  event_.kind = kind;
  event_.error = Error::None;
  return event_;
}

const Event& H1Engine::emit_error(Error error) {
  event_.kind = EventKind::NeedData;
  event_.error = error;
  return event_;
}

const Event& H1Engine::emit_data(Slice data, bool is_held_object) {
  event_.data = data;
  event_.data_is_held_object = is_held_object;
  return emit(EventKind::Data);
}

const Event& H1Engine::emit_end_of_message() {
  event_.fields = &trailer_fields_;
  state_ = ParserState::MessageDone;
  return emit(EventKind::EndOfMessage);
}

// Zero-copy body: the Data event refers straight to the held bytes, and only
// what lies behind the body (a pipelined message) is copied into the buffer.
const Event& H1Engine::take_held_body() {
  HeldInput held = held_;
  release_held();
  size_t n = static_cast<size_t>(std::min<uint64_t>(body_remaining_, held.size));
  body_remaining_ -= n;
  if (body_remaining_ == 0) state_ = ParserState::BodyDone;
  if (n < held.size) {
    if (Error e = append_input(held.data + n, held.size - n); e != Error::None) return emit_error(e);
  }
  return emit_data({held.data, n}, held.whole_object && n == held.size && n >= kZeroCopyDataThreshold);
}

const Event& H1Engine::next_event() {
  // Inside a Content-Length body with nothing buffered, each received piece
  // is one Data event and the call after it NeedData: the whole of a large
  // download, taken here without the parse step.
  if (state_ == ParserState::BodyLength && unconsumed() == 0 && body_remaining_ > 0) {
    if (holds_input()) return take_held_body();
    if (!end_of_input_) return emit(EventKind::NeedData);
  }
  if (state_ == ParserState::Error) {
    release_held();
    return emit_error(latched_);
  }
  for (;;) {
    const Event& event = parse_step();
    if (event.error != Error::None) {
      latch(event.error);
      return event;
    }
    if (event.kind != EventKind::NeedData || !holds_input()) return event;
    // Held input the parse step does not take in place (a chunked body, a
    // body behind buffered bytes, a message after one without a body): fold
    // it into the buffer and go on.
    HeldInput held = held_;
    release_held();
    if (Error e = append_input(held.data, held.size); e != Error::None) return emit_error(e);
  }
}

const Event& H1Engine::receive_event(Slice data, bool may_hold) {
  // The bulk of a large body: each piece is one Data event, with no copy
  // and nothing held. The bound is the one receive() puts on held input.
  if (state_ == ParserState::BodyLength && unconsumed() == 0 && !holds_input() && !end_of_input_ &&
      data.size > 0 && data.size <= body_remaining_ && data.size <= kMaxBufferedBytes) {
    body_remaining_ -= data.size;
    if (body_remaining_ == 0) state_ = ParserState::BodyDone;
    return emit_data(data, may_hold && data.size >= kZeroCopyDataThreshold);
  }
  if (ReceiveOutcome outcome = receive(data, may_hold); outcome.error != Error::None) return emit_error(outcome.error);
  return next_event();
}

const Event& H1Engine::parse_step() {
  compact_input();
  for (;;) {
    switch (state_) {
      case ParserState::Head:
        return parse_head_step();
      case ParserState::BodyLength: {
        if (body_remaining_ == 0) {
          state_ = ParserState::BodyDone;
          continue;
        }
        if (unconsumed() == 0) return end_of_input_ ? emit_error(Error::ProtocolError) : emit(EventKind::NeedData);
        size_t n = static_cast<size_t>(std::min<uint64_t>(unconsumed(), body_remaining_));
        Slice data{unconsumed_data(), n};
        consumed_ += n;
        body_remaining_ -= n;
        return emit_data(data, false);
      }
      case ParserState::BodyUntilClose: {
        if (unconsumed() == 0) {
          if (!end_of_input_) return emit(EventKind::NeedData);
          state_ = ParserState::BodyDone;
          continue;
        }
        Slice data{unconsumed_data(), unconsumed()};
        consumed_ = input_.size();
        return emit_data(data, false);
      }
      case ParserState::BodyChunked:
        return parse_chunked_step();
      case ParserState::BodyDone:
        return emit_end_of_message();
      case ParserState::MessageDone:
        return emit(EventKind::NeedData);
      case ParserState::Closed:
        return emit(EventKind::ConnectionClosed);
      case ParserState::Error:
        return emit_error(latched_);
    }
  }
}

Result<Slice> H1Engine::trailing_data() {
  if (holds_input()) {
    HeldInput held = held_;
    release_held();
    if (Error e = append_input(held.data, held.size); e != Error::None) return e;
  }
  return Slice{unconsumed_data(), unconsumed()};
}

const Event& H1Engine::parse_head_step() {
  // A server ignores one empty line before a request line (RFC 9112 §2.2):
  // clients have been known to send a CRLF after a POST body.
  if (is_server_ && !leading_crlf_skipped_ && scanner_.at_start() && unconsumed() > 0 &&
      unconsumed_data()[0] == '\r') {
    if (unconsumed() == 1) return end_of_input_ ? emit_error(Error::ProtocolError) : emit(EventKind::NeedData);
    if (unconsumed_data()[1] == '\n') {
      consumed_ += 2;
      leading_crlf_skipped_ = true;
    }
  }
  size_t head_size = 0;
  switch (scanner_.scan(unconsumed_data(), unconsumed(), head_size)) {
    case HeadScanner::Outcome::Error:
      return emit_error(Error::MessageTooLong);
    case HeadScanner::Outcome::NeedMore:
      if (!end_of_input_) return emit(EventKind::NeedData);
      if (unconsumed() > 0) return emit_error(Error::ProtocolError);
      state_ = ParserState::Closed;
      return emit(EventKind::ConnectionClosed);
    case HeadScanner::Outcome::Found:
      break;
  }
  uint8_t* head = input_.data() + consumed_;
  consumed_ += head_size;

  Slice start_line;
  HeadSummary summary;
  // Folded lines are unfolded in responses only (RFC 9112 §5.2); a server
  // refuses them.
  if (Error e = parse_head(head, head_size, scanner_.line_ends(), scanner_.line_end_count(), !is_server_,
                           start_line, head_fields_, summary);
      e != Error::None)
    return emit_error(e);

  Event& event = event_;
  event.fields = &head_fields_;
  BodyFraming framing = BodyFraming::None;
  if (is_server_) {
    event.request = RequestLine{};
    if (Error e = parse_request_line(start_line, event.request); e != Error::None) return emit_error(e);
    if (Error e = decide_request_framing(event.request, summary, framing); e != Error::None) return emit_error(e);
    event.expect_continue = summary.expect_continue;
    event.end_stream = framing == BodyFraming::None;
    event.has_upgrade = summary.connection_upgrade && summary.upgrade.data != nullptr;
    event.upgrade = summary.upgrade;
    // A server reading ahead of its answers remembers the latest requests; one
    // that reads without answering at all (a parse-only loop) is not refused.
    if (exchange_.requests.full()) exchange_.requests.pop();
    exchange_.requests.push(make_request_record(event.request.method, event.request.version, event.has_upgrade));
    exchange_.close = head_requests_close(event.request.version, summary);
    switch (framing) {
      case BodyFraming::None:
        state_ = ParserState::MessageDone;
        break;
      case BodyFraming::Length:
        body_remaining_ = summary.content_length;
        state_ = ParserState::BodyLength;
        break;
      case BodyFraming::Chunked:
      case BodyFraming::UntilClose:  // never chosen for a request
        chunked_.reset();
        state_ = ParserState::BodyChunked;
        break;
    }
    return emit(EventKind::Request);
  }

  event.response = StatusLine{};
  if (Error e = parse_status_line(start_line, event.response); e != Error::None) return emit_error(e);
  int status = event.response.status;
  if (Error e = decide_response_framing(status, exchange_.requests.front(), summary, framing); e != Error::None)
    return emit_error(e);
  if (status >= 100 && status <= 199 && status != 101) return emit(EventKind::Response);  // interim: keep reading heads
  exchange_.requests.pop();  // a final response answers the oldest request

  if (head_requests_close(event.response.version, summary) || framing == BodyFraming::UntilClose)
    exchange_.close = true;
  switch (framing) {
    case BodyFraming::None:
      state_ = ParserState::BodyDone;
      break;
    case BodyFraming::Length:
      body_remaining_ = summary.content_length;
      state_ = ParserState::BodyLength;
      break;
    case BodyFraming::Chunked:
      chunked_.reset();
      state_ = ParserState::BodyChunked;
      break;
    case BodyFraming::UntilClose:
      state_ = ParserState::BodyUntilClose;
      break;
  }
  return emit(EventKind::Response);
}

const Event& H1Engine::parse_chunked_step() {
  for (;;) {
    ChunkedDecoder::Step step = chunked_.step(unconsumed_data(), unconsumed());
    consumed_ += step.consumed;
    switch (step.kind) {
      case ChunkedDecoder::Kind::Data:
        return emit_data(step.slice, false);
      case ChunkedDecoder::Kind::TrailerLine:
        if (Error e = store_trailer_line(step.slice); e != Error::None) return emit_error(e);
        continue;
      case ChunkedDecoder::Kind::EndOfBody:
        finish_trailers();
        return emit_end_of_message();
      case ChunkedDecoder::Kind::Continue:
        continue;
      case ChunkedDecoder::Kind::NeedMore:
        return end_of_input_ ? emit_error(Error::ProtocolError) : emit(EventKind::NeedData);
      case ChunkedDecoder::Kind::Error:
        return emit_error(Error::InvalidChunk);
    }
  }
}

Error H1Engine::store_trailer_line(Slice line) {
  if (trailer_count_ >= kMaxTrailerLines) return Error::MessageTooLong;
  trailer_total_ += line.size;
  if (trailer_total_ > kMaxTrailerBytes) return Error::MessageTooLong;
  size_t offset = trailer_bytes_.size();
  if (!trailer_bytes_.append(line.data, line.size)) return Error::MessageTooLong;
  Field field;
  if (parse_field_line(trailer_bytes_.data() + offset, line.size, field) != Error::None) return Error::InvalidHeader;
  if (is_forbidden_trailer(field.name.data, field.name.size)) return Error::InvalidHeader;
  trailer_lines_[trailer_count_++] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(line.size)};
  return Error::None;
}

void H1Engine::finish_trailers() {
  static_assert(kMaxTrailerLines <= FieldList::kCapacity, "every stored trailer line has a field slot");
  // The trailer buffer may have moved while growing: take the slices now.
  trailer_fields_.count = 0;
  for (size_t i = 0; i < trailer_count_; ++i) {
    Field& field = trailer_fields_.items[trailer_fields_.count++];
    (void)parse_field_line(trailer_bytes_.data() + trailer_lines_[i].offset, trailer_lines_[i].size, field);
  }
}

Error H1Engine::start_next_cycle() {
  if (state_ != ParserState::MessageDone) return Error::MessageIncomplete;
  state_ = ParserState::Head;
  leading_crlf_skipped_ = false;
  scanner_.reset();
  head_fields_.count = 0;
  trailer_bytes_.clear();
  trailer_count_ = 0;
  trailer_total_ = 0;
  trailer_fields_.count = 0;
  body_remaining_ = 0;
  chunked_.reset();
  return Error::None;
}

}  // namespace wirl::h1
