// Throughput of the HPACK decoder (wirl::h2::HpackDecoder::decode_block) on
// every block of the HPACK conformance stories, decoded in order with one
// decoder per story, beside a memchr scan of the very same block bytes (the
// memory-bandwidth ceiling for reading the input once). Then the Huffman
// decoder alone (wirl::huffman_decode), writing and measuring, on every
// Huffman-coded string literal of those blocks, beside memchr over the same
// strings.
//
// The stories directory is WIRL_HPACK_STORIES, else the project's copy in
// tests/data/hpack (WIRL_DEFAULT_HPACK_STORIES, set by bench/CMakeLists.txt).
// Benchmark names are "<what>:<input>"; bench/wirl_bench/cxx_micro.py pairs
// them by input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/huffman.h"
#include "common/prefixed_int.h"
#include "h2/hpack/decoder.h"
#include "h2/hpack/header_list.h"

namespace {

using Block = std::vector<uint8_t>;
using Story = std::vector<Block>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The "wire" strings of one story file, in order. The files are machine
// written JSON whose only "wire" keys are the cases' blocks, so a scan for
// the key is enough and keeps this benchmark free of a JSON library.
bool read_story(const std::filesystem::path& path, Story& story) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  const std::string key = "\"wire\"";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    const size_t open = json.find('"', json.find(':', at + key.size()));
    const size_t close = json.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos || (close - open - 1) % 2 != 0) return false;
    Block block;
    for (size_t i = open + 1; i < close; i += 2) {
      const int high = hex_value(json[i]), low = hex_value(json[i + 1]);
      if (high < 0 || low < 0) return false;
      block.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    story.push_back(std::move(block));
    at = close;
  }
  return !story.empty();
}

std::vector<Story> load_stories(const std::string& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& encoder : std::filesystem::directory_iterator(directory)) {
    if (!encoder.is_directory()) continue;
    for (const auto& file : std::filesystem::directory_iterator(encoder.path())) {
      const std::string name = file.path().filename().string();
      if (name.rfind("story_", 0) == 0 && file.path().extension() == ".json") files.push_back(file.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Story> stories;
  for (const auto& file : files) {
    Story story;
    if (!read_story(file, story)) {
      std::fprintf(stderr, "hpack_decoder_bench: cannot read %s\n", file.c_str());
      std::exit(1);
    }
    stories.push_back(std::move(story));
  }
  return stories;
}

struct Totals {
  size_t blocks = 0;
  size_t bytes = 0;
};

Totals totals_of(const std::vector<Story>& stories) {
  Totals t;
  for (const Story& story : stories) {
    t.blocks += story.size();
    for (const Block& block : story) t.bytes += block.size();
  }
  return t;
}

void set_rates(benchmark::State& state, const Totals& totals) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totals.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * totals.blocks));
  state.counters["blocks"] = static_cast<double>(totals.blocks);
}

void decode_stories(benchmark::State& state, const std::vector<Story>& stories) {
  const Totals totals = totals_of(stories);
  wirl::h2::HeaderList fields;  // reused for every block, as a connection does
  size_t decoded_fields = 0;
  for (auto _ : state) {
    for (const Story& story : stories) {
      wirl::h2::HpackDecoder decoder;  // one compression context per story
      for (const Block& block : story) {
        if (decoder.decode_block(block, fields) != wirl::Error::None) {
          state.SkipWithError("decode failed");
          return;
        }
        decoded_fields += fields.size();
      }
    }
  }
  benchmark::DoNotOptimize(decoded_fields);
  set_rates(state, totals);
  state.counters["fields_per_block"] =
      static_cast<double>(decoded_fields) / static_cast<double>(state.iterations() * totals.blocks);
}

void memchr_scan(benchmark::State& state, const std::vector<Story>& stories) {
  const Totals totals = totals_of(stories);
  for (auto _ : state) {
    for (const Story& story : stories) {
      for (const Block& block : story) benchmark::DoNotOptimize(std::memchr(block.data(), 0xFF, block.size()));
    }
  }
  set_rates(state, totals);
}

using HuffmanStrings = std::vector<Block>;

// Appends the Huffman-coded string literal at *cursor (RFC 7541 §5.2) to
// `strings` and steps over it, coded or not.
bool take_string(const uint8_t** cursor, const uint8_t* end, HuffmanStrings& strings) {
  if (*cursor == end) return false;
  const bool huffman_coded = (**cursor & 0x80) != 0;
  const wirl::Result<uint64_t> length = wirl::read_prefixed_int(cursor, end, 7);
  if (!length.ok() || length.value() > static_cast<uint64_t>(end - *cursor)) return false;
  if (huffman_coded) strings.emplace_back(*cursor, *cursor + length.value());
  *cursor += length.value();
  return true;
}

// Every Huffman-coded string literal of one block, found by walking the field
// representations of RFC 7541 §6 (no table state is needed for that).
bool collect_huffman_strings(const Block& block, HuffmanStrings& strings) {
  const uint8_t* cursor = block.data();
  const uint8_t* const end = block.data() + block.size();
  while (cursor != end) {
    const uint8_t first = *cursor;
    unsigned prefix_bits = 4;  // literal without indexing or never indexed
    bool literal = true;
    if (first & 0x80) {
      prefix_bits = 7, literal = false;  // indexed field
    } else if (first & 0x40) {
      prefix_bits = 6;  // literal with incremental indexing
    } else if (first & 0x20) {
      prefix_bits = 5, literal = false;  // dynamic table size update
    }
    const wirl::Result<uint64_t> index = wirl::read_prefixed_int(&cursor, end, prefix_bits);
    if (!index.ok()) return false;
    if (!literal) continue;
    if (index.value() == 0 && !take_string(&cursor, end, strings)) return false;
    if (!take_string(&cursor, end, strings)) return false;
  }
  return true;
}

HuffmanStrings huffman_strings_of(const std::vector<Story>& stories) {
  HuffmanStrings strings;
  for (const Story& story : stories) {
    for (const Block& block : story) {
      if (!collect_huffman_strings(block, strings)) {
        std::fprintf(stderr, "hpack_decoder_bench: malformed block in the stories\n");
        std::exit(1);
      }
    }
  }
  return strings;
}

Totals totals_of(const HuffmanStrings& strings) {
  Totals t;
  t.blocks = strings.size();
  for (const Block& string : strings) t.bytes += string.size();
  return t;
}

// Items are strings here; the "blocks" counter holds their number.
void huffman_decode_strings(benchmark::State& state, const HuffmanStrings& strings, bool write) {
  const Totals totals = totals_of(strings);
  size_t longest = 0;
  for (const Block& string : strings) longest = std::max(longest, string.size());
  std::vector<uint8_t> output(wirl::huffman_decoded_length_bound(longest) + 1);
  uint8_t* const destination = write ? output.data() : nullptr;
  size_t decoded_bytes = 0;
  for (auto _ : state) {
    for (const Block& string : strings) {
      const wirl::Result<size_t> decoded = wirl::huffman_decode(string, destination);
      if (!decoded.ok()) {
        state.SkipWithError("Huffman decode failed");
        return;
      }
      decoded_bytes += decoded.value();
    }
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(decoded_bytes);
  set_rates(state, totals);
}

void memchr_strings(benchmark::State& state, const HuffmanStrings& strings) {
  const Totals totals = totals_of(strings);
  for (auto _ : state) {
    for (const Block& string : strings) benchmark::DoNotOptimize(std::memchr(string.data(), 0xFF, string.size()));
  }
  set_rates(state, totals);
}

}  // namespace

int main(int argc, char** argv) {
  const char* from_environment = std::getenv("WIRL_HPACK_STORIES");
  const std::string directory = from_environment != nullptr ? from_environment : WIRL_DEFAULT_HPACK_STORIES;
  if (!std::filesystem::is_directory(directory)) {
    std::fprintf(stderr, "hpack_decoder_bench: no stories at %s (set WIRL_HPACK_STORIES)\n", directory.c_str());
    return 1;
  }
  static const std::vector<Story> stories = load_stories(directory);
  benchmark::RegisterBenchmark("hpack_decoder:all_stories", decode_stories, stories);
  benchmark::RegisterBenchmark("memchr_scan:all_stories", memchr_scan, stories);
  static const HuffmanStrings strings = huffman_strings_of(stories);
  benchmark::RegisterBenchmark("huffman_decode:huffman_strings", huffman_decode_strings, strings, true);
  benchmark::RegisterBenchmark("huffman_measure:huffman_strings", huffman_decode_strings, strings, false);
  benchmark::RegisterBenchmark("memchr_scan:huffman_strings", memchr_strings, strings);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
