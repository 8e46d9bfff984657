// The QPACK decoder and encoder alone (no Python objects), on the QPACK
// interop data that bench workload 12 gives pylsqpack:
//   - qpack_decoder:all_files: every encoded file, in order, one decoder per
//     file with the table capacity and blocked-stream limit it was produced
//     for (at most 16 blocked streams, as in workload 12), the capacity
//     announced first on the encoder stream; sections blocked on later
//     inserts are resumed when those arrive; the decoder-stream bytes are
//     cleared after every step, as a connection sends them;
//   - qpack_encoder:all_lists: every header list of every .qif file through
//     one encoder per file, peer settings 4096-byte table and 16 blocked
//     streams, each section that used the table acknowledged at once.
// Items are field lines. The data directory is WIRL_QPACK_DATA, else the
// project's copy (WIRL_DEFAULT_QPACK_DATA, set by bench/CMakeLists.txt).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "common/prefixed_int.h"
#include "h3/qpack/decoder.h"
#include "h3/qpack/encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace h3 = wirl::h3;
using wirl::ByteBuffer;
using wirl::Error;

constexpr size_t kEncodeCapacity = 4096;
constexpr size_t kEncodeBlocked = 16;
constexpr size_t kFieldSectionLimit = 65536;
constexpr size_t kDraftExamplesCapacity = 220;

void fail(const std::string& what) {
  std::fprintf(stderr, "qpack_bench: %s\n", what.c_str());
  std::exit(1);
}

std::filesystem::path data_directory() {
  if (const char* path = std::getenv("WIRL_QPACK_DATA")) return path;
  return WIRL_DEFAULT_QPACK_DATA;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct HeaderList {
  std::vector<std::string> strings;  // name, value, name, value...
  std::vector<wirl::Field> fields;
};

std::vector<HeaderList> read_qif(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<HeaderList> lists;
  HeaderList current;
  std::string line;
  const auto finish = [&] {
    if (!current.strings.empty()) lists.push_back(std::move(current));
    current = {};
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      finish();
    } else if (line[0] != '#') {
      const size_t tab = line.find('\t');
      current.strings.push_back(line.substr(0, tab));
      current.strings.push_back(tab == std::string::npos ? std::string() : line.substr(tab + 1));
    }
  }
  finish();
  for (HeaderList& list : lists) {
    for (size_t i = 0; i < list.strings.size(); i += 2) {
      const std::string& name = list.strings[i];
      const std::string& value = list.strings[i + 1];
      list.fields.push_back({{reinterpret_cast<const uint8_t*>(name.data()), name.size()},
                             {reinterpret_cast<const uint8_t*>(value.data()), value.size()}});
    }
  }
  return lists;
}

struct Block {
  uint64_t stream_id;
  Bytes bytes;
};

struct EncodedFile {
  size_t capacity = 0;
  size_t blocked = 0;
  Bytes set_capacity;  // the Set Dynamic Table Capacity instruction, or nothing
  std::vector<Block> blocks;
};

std::vector<EncodedFile> encoded_files() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_directory() / "encoded"))
    if (entry.is_regular_file() && entry.path().filename().string().find(".out") != std::string::npos)
      paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<EncodedFile> files;
  for (const auto& path : paths) {
    EncodedFile file;
    const std::string name = path.filename().string();
    const std::string settings = name.substr(name.find(".out") + 4);
    unsigned long table = kDraftExamplesCapacity, blocked = h3::kQpackMaxBlockedStreams, ack = 0;
    if (!settings.empty() && std::sscanf(settings.c_str(), ".%lu.%lu.%lu", &table, &blocked, &ack) != 3) continue;
    file.capacity = table;
    file.blocked = std::min<size_t>(blocked, h3::kQpackMaxBlockedStreams);
    if (file.capacity > 0) {
      file.set_capacity.resize(wirl::kMaxPrefixedIntBytes);
      file.set_capacity.resize(wirl::write_prefixed_int(file.set_capacity.data(), 0x20, 5, file.capacity));
    }
    const Bytes data = read_file(path);
    for (size_t at = 0; at + 12 <= data.size();) {
      uint64_t stream_id = 0;
      uint32_t length = 0;
      for (int i = 0; i < 8; ++i) stream_id = stream_id << 8 | data[at + i];
      for (int i = 8; i < 12; ++i) length = length << 8 | data[at + i];
      at += 12;
      if (data.size() - at < length) fail("truncated " + path.string());
      file.blocks.push_back({stream_id, Bytes(data.begin() + at, data.begin() + at + length)});
      at += length;
    }
    files.push_back(std::move(file));
  }
  if (files.empty()) fail("no encoded files under " + data_directory().string());
  return files;
}

// Decodes one file; returns its field count.
size_t decode_file(const EncodedFile& file, h3::QpackFieldList& list) {
  h3::QpackDecoder decoder(file.capacity, file.blocked);
  size_t fields = 0;
  if (!file.set_capacity.empty() && !decoder.process_encoder_stream(file.set_capacity).ok()) fail("capacity");
  for (const Block& block : file.blocks) {
    if (block.stream_id == 0) {
      // The interop encoders write whole instructions in each block.
      wirl::Result<size_t> consumed = decoder.process_encoder_stream(block.bytes);
      if (!consumed.ok() || consumed.value() != block.bytes.size()) fail("encoder stream");
      for (;;) {
        wirl::Result<h3::UnblockedSection> resumed = decoder.decode_unblocked(list);
        if (!resumed.ok()) fail("resume");
        if (!resumed.value().found) break;
        fields += list.size();
      }
    } else {
      wirl::Result<h3::SectionStatus> status = decoder.decode_section(block.stream_id, block.bytes, list);
      if (!status.ok()) fail("section");
      if (status.value() == h3::SectionStatus::Decoded) fields += list.size();
    }
    decoder.clear_pending_decoder_stream_bytes();
  }
  return fields;
}

void qpack_decoder(benchmark::State& state) {
  const std::vector<EncodedFile> files = encoded_files();
  h3::QpackFieldList list;
  size_t fields_per_pass = 0;
  for (const EncodedFile& file : files) fields_per_pass += decode_file(file, list);
  size_t bytes_per_pass = 0;
  for (const EncodedFile& file : files)
    for (const Block& block : file.blocks) bytes_per_pass += block.bytes.size();
  for (auto _ : state) {
    size_t fields = 0;
    for (const EncodedFile& file : files) fields += decode_file(file, list);
    if (fields != fields_per_pass) fail("field count changed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fields_per_pass));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_pass));
  state.counters["fields"] = static_cast<double>(fields_per_pass);
}

void qpack_encoder(benchmark::State& state) {
  std::vector<std::vector<HeaderList>> qifs;
  for (const auto& entry : std::filesystem::directory_iterator(data_directory() / "qifs"))
    if (entry.path().extension() == ".qif") qifs.push_back(read_qif(entry.path()));
  size_t fields_per_pass = 0;
  for (const auto& lists : qifs)
    for (const HeaderList& list : lists) fields_per_pass += list.fields.size();
  ByteBuffer section, instructions;
  Bytes acknowledgment(wirl::kMaxPrefixedIntBytes);
  size_t output = 0;
  for (auto _ : state) {
    for (const auto& lists : qifs) {
      h3::QpackEncoder encoder;
      encoder.set_peer_settings(kEncodeCapacity, kEncodeBlocked, kFieldSectionLimit);
      for (size_t i = 0; i < lists.size(); ++i) {
        const uint64_t stream_id = 4 * i;
        section.clear();
        instructions.clear();
        if (encoder.encode_section(stream_id, lists[i].fields, section, instructions) != Error::None) fail("encode");
        output += section.size() + instructions.size();
        if (section.view()[0] != 0) {
          // Section Acknowledgment (RFC 9204 §4.4.1), as the peer's decoder sends it.
          const size_t length = wirl::write_prefixed_int(acknowledgment.data(), 0x80, 7, stream_id);
          if (!encoder.process_decoder_stream({acknowledgment.data(), length}).ok()) fail("acknowledgment");
        }
      }
    }
  }
  benchmark::DoNotOptimize(output);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fields_per_pass));
  state.counters["fields"] = static_cast<double>(fields_per_pass);
}

}  // namespace

BENCHMARK(qpack_decoder)->Name("qpack_decoder:all_files");
BENCHMARK(qpack_encoder)->Name("qpack_encoder:all_lists");

BENCHMARK_MAIN();
