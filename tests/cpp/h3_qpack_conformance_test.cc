// QPACK conformance on the offline-interop files under testdata/qpack:
//   - every encoded file of every encoder decodes, with the table capacity
//     and blocked-stream limit it was produced for, to exactly the header
//     lists of its .qif file, sections blocked on inserts that come later in
//     the file included, and the decoder's feedback acknowledges what it
//     should;
//   - every .qif header list goes through this library's encoder (peer
//     capacity 4096) and decoder and comes back unchanged, half of the
//     sections overtaking their encoder-stream instructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/prefixed_int.h"
#include "h3/qpack/decoder.h"
#include "h3/qpack/encoder.h"
#include "h3_qpack_test_support.h"
#include "test_bytes.h"

namespace wirl::h3 {
namespace {

using test::Bytes;
using test_support::Fields;
using test_support::fields_of;
using test_support::slices_of;

const std::filesystem::path kDataDir = std::filesystem::path(WIRL_TEST_DATA_DIR) / "qpack";

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A .qif file: header lists separated by empty lines, "name<TAB>value"
// lines, '#' comments. `stream_ids` receives the ids of "# stream N"
// comments, one per list that follows such a comment.
std::vector<Fields> read_qif(const std::filesystem::path& path, std::vector<uint64_t>* stream_ids = nullptr) {
  std::ifstream in(path);
  std::vector<Fields> lists;
  Fields current;
  std::string line;
  const auto finish = [&] {
    if (!current.empty()) lists.push_back(std::move(current));
    current.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      finish();
    } else if (line[0] == '#') {
      if (stream_ids != nullptr && line.rfind("# stream ", 0) == 0) stream_ids->push_back(std::stoull(line.substr(9)));
    } else {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) {
        current.emplace_back(line, "");
      } else {
        current.emplace_back(line.substr(0, tab), line.substr(tab + 1));
      }
    }
  }
  finish();
  return lists;
}

struct Block {
  uint64_t stream_id;
  Bytes bytes;
};

// The encoded file format: 8-byte stream id, 4-byte length, bytes.
bool read_blocks(const Bytes& file, std::vector<Block>& blocks) {
  size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < 12) return false;
    uint64_t stream_id = 0;
    for (int i = 0; i < 8; ++i) stream_id = stream_id << 8 | file[at + i];
    uint32_t length = 0;
    for (int i = 8; i < 12; ++i) length = length << 8 | file[at + i];
    at += 12;
    if (file.size() - at < length) return false;
    blocks.push_back({stream_id, Bytes(file.begin() + at, file.begin() + at + length)});
    at += length;
  }
  return true;
}

// What the decoder said on its decoder stream: acknowledged stream ids and
// the total of the increments.
struct Feedback {
  std::multiset<uint64_t> acknowledged;
  uint64_t increments = 0;
  bool malformed = false;
};

void read_feedback(std::span<const uint8_t> bytes, Feedback& feedback) {
  const uint8_t* cursor = bytes.data();
  const uint8_t* const end = bytes.data() + bytes.size();
  while (cursor != end) {
    const uint8_t first = *cursor;
    const Result<uint64_t> value = read_prefixed_int(&cursor, end, (first & 0x80) ? 7 : 6);
    if (!value.ok() || (first & 0xC0) == 0x40) {  // no cancellation is expected here
      feedback.malformed = true;
      return;
    }
    if (first & 0x80) {
      feedback.acknowledged.insert(value.value());
    } else {
      feedback.increments += value.value();
    }
  }
}

struct EncodedFile {
  std::filesystem::path path;
  std::string qif;
  size_t table_capacity;
  size_t blocked_streams;
  bool numbered_by_comments;  // the Appendix B file uses the .qif's stream ids
};

std::vector<EncodedFile> encoded_files() {
  std::vector<EncodedFile> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kDataDir / "encoded")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const size_t out = name.find(".out");
    if (out == std::string::npos) continue;
    EncodedFile file{entry.path(), name.substr(0, out), 0, 0, false};
    const std::string settings = name.substr(out + 4);
    if (settings.empty()) {
      // RFC 9204 Appendix B, produced for a 220-byte table (see the README).
      file.table_capacity = 220;
      file.blocked_streams = kQpackMaxBlockedStreams;
      file.numbered_by_comments = true;
    } else {
      unsigned long table = 0, blocked = 0, ack = 0;
      if (std::sscanf(settings.c_str(), ".%lu.%lu.%lu", &table, &blocked, &ack) != 3) continue;
      file.table_capacity = table;
      // This decoder allows at most 16 blocked streams; the encoders that
      // were allowed more never block more than one stream at a time here.
      file.blocked_streams = std::min<size_t>(blocked, kQpackMaxBlockedStreams);
    }
    files.push_back(file);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

TEST(QpackConformance, EveryEncodedFileDecodesToItsHeaderLists) {
  const std::vector<EncodedFile> files = encoded_files();
  ASSERT_GE(files.size(), 100u) << "the interop files are missing from " << kDataDir;
  size_t sections_checked = 0, sections_blocked = 0;
  uint64_t seed = 1;

  for (const EncodedFile& file : files) {
    SCOPED_TRACE(file.path.string());
    std::vector<uint64_t> comment_ids;
    const std::vector<Fields> lists = read_qif(kDataDir / "qifs" / (file.qif + ".qif"), &comment_ids);
    ASSERT_FALSE(lists.empty());
    std::map<uint64_t, const Fields*> expected;
    for (size_t i = 0; i < lists.size(); ++i) {
      const uint64_t stream_id = file.numbered_by_comments ? comment_ids.at(i) : i + 1;
      expected[stream_id] = &lists[i];
    }
    std::vector<Block> blocks;
    ASSERT_TRUE(read_blocks(read_file(file.path), blocks));

    QpackDecoder decoder(file.table_capacity, file.blocked_streams);
    QpackFieldList list;
    // The encoders of the interop round started with the table at the
    // capacity they were given and never say so on the encoder stream (RFC
    // 9204 starts it at zero): announce it for them before their first byte.
    Bytes set_capacity(kMaxPrefixedIntBytes);
    set_capacity.resize(write_prefixed_int(set_capacity.data(), 0x20, 5, file.table_capacity));
    ASSERT_EQ(decoder.process_encoder_stream(set_capacity).value(), set_capacity.size());
    std::set<uint64_t> decoded, needing_acknowledgment;
    Feedback feedback;
    const auto check_section = [&](uint64_t stream_id) {
      ASSERT_TRUE(expected.count(stream_id)) << "unexpected stream " << stream_id;
      EXPECT_TRUE(decoded.insert(stream_id).second) << "stream " << stream_id << " decoded twice";
      EXPECT_EQ(fields_of(list), *expected[stream_id]) << "stream " << stream_id;
      ++sections_checked;
    };

    Bytes pending_instructions;
    for (const Block& block : blocks) {
      if (block.stream_id == 0) {
        // Encoder-stream bytes, fed in two pieces split at a varying point.
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        const size_t split = block.bytes.empty() ? 0 : (seed >> 33) % (block.bytes.size() + 1);
        const Result<size_t> left = test_support::feed_in_pieces(
            {Bytes(pending_instructions.begin(), pending_instructions.end()),
             Bytes(block.bytes.begin(), block.bytes.begin() + static_cast<std::ptrdiff_t>(split)),
             Bytes(block.bytes.begin() + static_cast<std::ptrdiff_t>(split), block.bytes.end())},
            [&](std::span<const uint8_t> bytes) { return decoder.process_encoder_stream(bytes); });
        ASSERT_TRUE(left.ok()) << decoder.failure().reason;
        // Whatever was left unconsumed is kept for the next block.
        Bytes all = pending_instructions;
        all.insert(all.end(), block.bytes.begin(), block.bytes.end());
        pending_instructions.assign(all.end() - static_cast<std::ptrdiff_t>(left.value()), all.end());
        for (;;) {
          const Result<UnblockedSection> resumed = decoder.decode_unblocked(list);
          ASSERT_TRUE(resumed.ok()) << decoder.failure().reason;
          if (!resumed.value().found) break;
          check_section(resumed.value().stream_id);
        }
      } else {
        if (!block.bytes.empty() && block.bytes[0] != 0) needing_acknowledgment.insert(block.stream_id);
        const Result<SectionStatus> status = decoder.decode_section(block.stream_id, block.bytes, list);
        ASSERT_TRUE(status.ok()) << "stream " << block.stream_id << ": " << decoder.failure().reason;
        if (status.value() == SectionStatus::Decoded) {
          check_section(block.stream_id);
        } else {
          ++sections_blocked;
        }
      }
      read_feedback(decoder.pending_decoder_stream_bytes(), feedback);
      decoder.clear_pending_decoder_stream_bytes();
    }

    EXPECT_TRUE(pending_instructions.empty());
    EXPECT_EQ(decoder.blocked_stream_count(), 0u);
    EXPECT_EQ(decoded.size(), lists.size());
    // Every section that used the dynamic table was acknowledged once, and
    // the increments reported every insert the acknowledgments did not.
    EXPECT_FALSE(feedback.malformed);
    EXPECT_EQ(feedback.acknowledged, std::multiset<uint64_t>(needing_acknowledgment.begin(),
                                                             needing_acknowledgment.end()));
    EXPECT_LE(feedback.increments, decoder.table().insert_count());
  }
  EXPECT_GT(sections_blocked, 0u) << "no file exercised a blocked section";
  std::printf("[ conformance ] %zu files, %zu sections decoded, %zu of them after blocking\n", files.size(),
              sections_checked, sections_blocked);
}

TEST(QpackConformance, EveryHeaderListRoundTripsThroughOurEncoderAndDecoder) {
  size_t qif_count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kDataDir / "qifs")) {
    if (entry.path().extension() != ".qif") continue;
    ++qif_count;
    SCOPED_TRACE(entry.path().string());
    const std::vector<Fields> lists = read_qif(entry.path());
    QpackEncoder encoder;
    encoder.set_peer_settings(kQpackMaxTableCapacity, kQpackMaxBlockedStreams, kMaxFieldSectionSize);
    QpackDecoder decoder;
    QpackFieldList list;
    size_t section_bytes = 0, dynamic_sections = 0;

    for (size_t i = 0; i < lists.size(); ++i) {
      SCOPED_TRACE(i);
      const uint64_t stream_id = 4 * i;
      ByteBuffer section, instructions;
      const std::vector<Field> slices = slices_of(lists[i]);
      ASSERT_EQ(encoder.encode_section(stream_id, slices, section, instructions), Error::None);
      section_bytes += section.size();
      if (section.view()[0] != 0) ++dynamic_sections;

      // Odd sections arrive before their instructions and may block.
      bool done = false;
      if (i % 2 == 1) {
        const Result<SectionStatus> status = decoder.decode_section(stream_id, section.view(), list);
        ASSERT_TRUE(status.ok()) << decoder.failure().reason;
        if (status.value() == SectionStatus::Decoded) {
          EXPECT_EQ(fields_of(list), lists[i]);
          done = true;
        }
      }
      ASSERT_EQ(decoder.process_encoder_stream(instructions.view()).value(), instructions.size());
      if (i % 2 == 0) {
        const Result<SectionStatus> status = decoder.decode_section(stream_id, section.view(), list);
        ASSERT_TRUE(status.ok()) << decoder.failure().reason;
        ASSERT_EQ(status.value(), SectionStatus::Decoded);
        EXPECT_EQ(fields_of(list), lists[i]);
      } else if (!done) {
        const Result<UnblockedSection> resumed = decoder.decode_unblocked(list);
        ASSERT_TRUE(resumed.ok() && resumed.value().found) << decoder.failure().reason;
        EXPECT_EQ(resumed.value().stream_id, stream_id);
        EXPECT_EQ(fields_of(list), lists[i]);
      }
      // The decoder's feedback goes back to the encoder.
      const Result<size_t> consumed = encoder.process_decoder_stream(decoder.pending_decoder_stream_bytes());
      ASSERT_TRUE(consumed.ok()) << encoder.failure().reason;
      ASSERT_EQ(consumed.value(), decoder.pending_decoder_stream_bytes().size());
      decoder.clear_pending_decoder_stream_bytes();
    }
    EXPECT_EQ(encoder.unacknowledged_section_count(), 0u);
    EXPECT_EQ(encoder.known_received_count(), encoder.table().insert_count());
    EXPECT_EQ(decoder.table().insert_count(), encoder.table().insert_count());
    const bool any_regular_field = std::any_of(lists.begin(), lists.end(), [](const Fields& fields) {
      return std::any_of(fields.begin(), fields.end(), [](const auto& field) { return field.first[0] != ':'; });
    });
    if (any_regular_field) {
      EXPECT_GT(dynamic_sections, 0u) << "the dynamic table was never used";
    }
    std::printf("[ round trip ] %s: %zu lists, %zu section bytes, %zu sections used the table, %llu inserts\n",
                entry.path().filename().string().c_str(), lists.size(), section_bytes, dynamic_sections,
                static_cast<unsigned long long>(encoder.table().insert_count()));
  }
  EXPECT_GE(qif_count, 5u);
}

}  // namespace
}  // namespace wirl::h3
