// Fuzzes the HTTP/1.1 engine in the server role: request heads, bodies of
// every framing, trailers, pipelined requests over the keep-alive cycle, the
// zero-copy hold paths and end of input. h1_driver.h describes the input
// layout and the checks.
#include "h1_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirl::fuzz::H1Driver driver(/*is_server=*/true, data, size);
  driver.run();
  return 0;
}
