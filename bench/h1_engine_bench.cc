// Throughput of the HTTP/1.1 engine's request parsing (wirl::h1::H1Engine:
// receive, the event pump until NeedData, start_next_cycle) on a browser GET
// and on 100 pipelined requests, beside two memchr scans of the very same
// bytes: one call per line ("memchr_lines", the least any line-oriented
// parser must do) and one call over the whole input for a byte that never
// occurs ("memchr_scan", the memory-bandwidth ceiling). Bytes per second of
// the three show how far the parser is from the hardware limit.
//
// Benchmark names are "<what>:<input>"; bench/wirl_bench/cxx_micro.py pairs
// them by input.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "h1/engine.h"

namespace {

using wirl::Error;
using wirl::Slice;
using wirl::h1::EventKind;
using wirl::h1::H1Engine;

// The same request bytes as bench/wirl_bench/http1.py (BROWSER_GET).
const char kBrowserGet[] =
    "GET /docs/getting-started.html?lang=en HTTP/1.1\r\n"
    "Host: www.example.org\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Priority: u=0, i\r\n"
    "\r\n";

std::string pipelined(int count) {
  const std::string browser_get = kBrowserGet;
  const std::string old_target = "/docs/getting-started.html?lang=en";
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string request = browser_get;
    request.replace(request.find(old_target), old_target.size(), "/assets/" + std::to_string(i) + ".js");
    out += request;
  }
  return out;
}

Slice slice_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Parses every request in `input` (one receive, as one socket read would
// deliver it), pulling events until NeedData and cycling after each.
void engine_parse(benchmark::State& state, const std::string& input, int requests) {
  H1Engine engine(/*is_server=*/true);
  for (auto _ : state) {
    // may_hold: the input outlives the call, as the Python binding's bytes do.
    if (engine.receive(slice_of(input), /*may_hold=*/true).error != Error::None) {
      state.SkipWithError("receive failed");
      return;
    }
    for (int i = 0; i < requests; ++i) {
      for (;;) {
        const wirl::h1::Event& event = engine.next_event();
        if (event.error != Error::None) {
          state.SkipWithError("parse failed");
          return;
        }
        if (event.kind == EventKind::NeedData) break;
        benchmark::DoNotOptimize(event.fields);
      }
      if (engine.start_next_cycle() != Error::None) {
        state.SkipWithError("cycle failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * requests));
}

void memchr_lines(benchmark::State& state, const std::string& input) {
  const char* const end = input.data() + input.size();
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = input.data();
    while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(lf) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void memchr_scan(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(input.data(), 0xFF, input.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

}  // namespace

int main(int argc, char** argv) {
  static const std::string browser_get = kBrowserGet;
  static const std::string pipelined_100 = pipelined(100);
  benchmark::RegisterBenchmark("h1_engine:browser_get", engine_parse, browser_get, 1);
  benchmark::RegisterBenchmark("memchr_lines:browser_get", memchr_lines, browser_get);
  benchmark::RegisterBenchmark("memchr_scan:browser_get", memchr_scan, browser_get);
  benchmark::RegisterBenchmark("h1_engine:pipelined_100", engine_parse, pipelined_100, 100);
  benchmark::RegisterBenchmark("memchr_lines:pipelined_100", memchr_lines, pipelined_100);
  benchmark::RegisterBenchmark("memchr_scan:pipelined_100", memchr_scan, pipelined_100);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
