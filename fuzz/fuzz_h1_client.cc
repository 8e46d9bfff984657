// Fuzzes the HTTP/1.1 engine in the client role: each cycle first sends a
// request whose method comes from the input (so HEAD and CONNECT framing is
// reached), then reads interim and final responses of every framing,
// including bodies delimited by end of input. h1_driver.h describes the input
// layout and the checks.
#include "h1_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wirl::fuzz::H1Driver driver(/*is_server=*/false, data, size);
  driver.run();
  return 0;
}
