// Decoder of the chunked transfer coding (RFC 9112 §7.1): chunk-size lines
// with extensions, chunk data, the CRLF after each chunk, and the trailer
// section. One step consumes some input and reports one result; data slices
// and trailer lines point into the input given to that step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "h1/types.h"

namespace wirl::h1 {

class ChunkedDecoder {
 public:
  // Continue: the step consumed framing bytes (maybe none) and changed state;
  // call again.
  enum class Kind : uint8_t { Data, TrailerLine, EndOfBody, NeedMore, Continue, Error };
  struct Step {
    Kind kind;
    size_t consumed;  // input bytes used by this step
    Slice slice;      // Data: body bytes; TrailerLine: the line without CRLF
  };

  // Runs one step over `input`, the unconsumed bytes. Errors are always
  // InvalidChunk (malformed or over-long lines, missing CRLF after data).
  Step step(const uint8_t* input, size_t size);
  void reset() { *this = ChunkedDecoder{}; }

 private:
  enum class SubState : uint8_t { SizeLine, ChunkData, DataEnd, TrailerLine, Done };

  // Reads one CRLF-terminated line from `input`; returns false when the line
  // is not complete yet. `error` is set for a bare LF or an over-long line.
  bool read_line(const uint8_t* input, size_t size, Slice& line, size_t& consumed, bool& error);
  Step parse_size_line(Slice line, size_t consumed);

  SubState state_ = SubState::SizeLine;
  uint64_t chunk_remaining_ = 0;
  size_t line_scan_pos_ = 0;  // where the LF search of an unfinished line resumes
};

}  // namespace wirl::h1
