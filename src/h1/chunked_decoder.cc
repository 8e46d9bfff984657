// Chunked transfer coding, read strictly: CRLF everywhere, a size of at most
// 16 hexadecimal digits, and extensions accepted and ignored. Between the
// digits and a ";" only whitespace may stand (the BWS of RFC 9112 §7.1.1,
// which recipients must parse, RFC 9110 §5.6.3); whitespace with no extension
// after it is refused.
#include "h1/chunked_decoder.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "h1/field_line.h"
#include "h1/limits.h"

namespace wirl::h1 {

namespace {

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii::lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The search resumes at line_scan_pos_, so after an incomplete line the caller must pass the same
// unconsumed bytes again with new ones added behind them. Finding a LF resets the position for the
// next line.
bool ChunkedDecoder::read_line(const uint8_t* input, size_t size, Slice& line, size_t& consumed, bool& error) {
  size_t from = std::min(line_scan_pos_, size);
  const void* found = std::memchr(input + from, '\n', size - from);
  if (found == nullptr) {
    line_scan_pos_ = size;
    // Failing before the LF arrives keeps an endless line from being buffered without limit.
    if (size > kMaxLineBytes) error = true;
    return false;
  }
  line_scan_pos_ = 0;
  size_t lf = static_cast<size_t>(static_cast<const uint8_t*>(found) - input);
  // The lf == 0 test must come before input[lf - 1], which would otherwise read ahead of the
  // buffer.
  if (lf > kMaxLineBytes || lf == 0 || input[lf - 1] != '\r') {
    error = true;
    return false;
  }
  // For "1a\r\n" lf is 3: the line is the 2 bytes "1a" and 4 bytes are consumed.
  line = {input, lf - 1};
  consumed = lf + 1;
  return true;
}

ChunkedDecoder::Step ChunkedDecoder::parse_size_line(Slice line, size_t consumed) {
  const Step error{Kind::Error, 0, {}};
  uint64_t size = 0;
  size_t i = 0;
  for (; i < line.size; ++i) {
    int digit = hex_value(line.data[i]);
    if (digit < 0) break;
    // Leading zeros count towards the 16 digits too.
    if (i == 16) return error;  // a 17th digit could overflow 64 bits
    size = (size << 4) | static_cast<uint64_t>(digit);
  }
  if (i == 0) return error;
  if (i < line.size) {
    while (i < line.size && ascii::is_space_or_tab(line.data[i])) ++i;
    // "5 ;x" passes, while "5 " runs to the end of the line and "5 x" stops at a byte other than
    // ";", so both fail.
    if (i == line.size || line.data[i] != ';' || !is_valid_field_value(line.data + i + 1, line.size - i - 1))
      return error;
  }
  chunk_remaining_ = size;
  // The last chunk has neither data nor a CRLF of its own, so trailers follow its size line
  // directly.
  state_ = size == 0 ? SubState::TrailerLine : SubState::ChunkData;
  return {Kind::Continue, consumed, {}};
}

ChunkedDecoder::Step ChunkedDecoder::step(const uint8_t* input, size_t size) {
  const Step need_more{Kind::NeedMore, 0, {}};
  const Step error{Kind::Error, 0, {}};
  switch (state_) {
    case SubState::SizeLine: {
      Slice line;
      size_t consumed = 0;
      bool bad = false;
      if (!read_line(input, size, line, consumed, bad)) return bad ? error : need_more;
      return parse_size_line(line, consumed);
    }
    case SubState::ChunkData: {
      if (chunk_remaining_ == 0) {
        state_ = SubState::DataEnd;
        return {Kind::Continue, 0, {}};
      }
      if (size == 0) return need_more;
      // Comparing in 64 bits keeps a huge chunk size from being cut down where size_t is narrower.
      // With 10 bytes remaining and 4 available, this step yields 4 and leaves 6.
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, chunk_remaining_));
      chunk_remaining_ -= n;
      if (chunk_remaining_ == 0) state_ = SubState::DataEnd;
      return {Kind::Data, n, {input, n}};
    }
    case SubState::DataEnd: {
      // A lone CR may still be completed; any other lone byte fails the first test below, before
      // input[1] is read.
      if (size == 0 || (size == 1 && input[0] == '\r')) return need_more;
      if (input[0] != '\r' || input[1] != '\n') return error;
      state_ = SubState::SizeLine;
      return {Kind::Continue, 2, {}};
    }
    case SubState::TrailerLine: {
      Slice line;
      size_t consumed = 0;
      bool bad = false;
      if (!read_line(input, size, line, consumed, bad)) return bad ? error : need_more;
      // Trailer lines leave the state unchanged, so only an empty line ends the body.
      if (line.size == 0) {
        state_ = SubState::Done;
        return {Kind::EndOfBody, consumed, {}};
      }
      return {Kind::TrailerLine, consumed, line};
    }
    case SubState::Done:
      // Nothing is consumed here, so bytes of a following message stay with the caller until
      // reset().
      return {Kind::EndOfBody, 0, {}};
  }
  return error;
}

}  // namespace wirl::h1
