// HPACK conformance on the public story files under testdata/hpack: every
// story of every encoder directory decodes, case after case on one decoder, to
// exactly its header list; and each list re-encoded by this library's encoder
// decodes back to itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "h2/hpack/decoder.h"
#include "h2/hpack/encoder.h"
#include "h2_hpack_test_support.h"
#include "test_bytes.h"

namespace wirl::h2 {
namespace {

using test_support::Fields;
using test_support::fields_of;

// A JSON reader just large enough for the story files: objects, arrays,
// strings with escapes, numbers and literals.
struct Json {
  // JSON null is stored as Literal with the text "null". Kind::Null is left only on a value that
  // was never filled in.
  enum class Kind { Null, Literal, Number, String, Array, Object } kind = Kind::Null;
  std::string text;
  double number = 0;
  std::vector<Json> items;
  // A vector rather than a map, so members keep document order and repeated names survive.
  std::vector<std::pair<std::string, Json>> members;

  // Returns the first member with this name, or nullptr if there is none, which is also the result
  // for a value that is not an object. The pointer refers into members and is good only while that
  // vector stays unchanged.
  const Json* find(const std::string& key) const {
    for (const auto& [name, value] : members)
      if (name == key) return &value;
    return nullptr;
  }
};

// Recursive descent over one string: read_value chooses by the first character, and read_object
// and read_array call it again for their contents. A false result is passed straight up without
// backtracking. The reader holds a reference to the input, which must outlive it.
class JsonReader {
 public:
  explicit JsonReader(const std::string& input) : input_(input) {}

  // Only whitespace may follow the top-level value, so "{} x" is refused.
  bool read_document(Json& out) {
    if (!read_value(out)) return false;
    skip_space();
    return position_ == input_.size();
  }

 private:
  void skip_space() {
    while (position_ < input_.size() && std::isspace(static_cast<unsigned char>(input_[position_]))) ++position_;
  }
  // Whitespace is skipped even when the character does not match; position_ then rests on the
  // character that was found.
  bool consume(char expected) {
    skip_space();
    if (position_ >= input_.size() || input_[position_] != expected) return false;
    ++position_;
    return true;
  }

  bool read_value(Json& out) {
    skip_space();
    if (position_ >= input_.size()) return false;
    const char c = input_[position_];
    if (c == '{') return read_object(out);
    if (c == '[') return read_array(out);
    if (c == '"') {
      out.kind = Json::Kind::String;
      return read_string(out.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t used = 0;
      out.kind = Json::Kind::Number;
      // stod stops at the first character that is not part of the number and reports the count in
      // used: "4096," gives 4. The 32-character cut avoids copying the rest of the document for
      // each number.
      out.number = std::stod(input_.substr(position_, 32), &used);
      position_ += used;
      return used > 0;
    }
    for (const char* literal : {"true", "false", "null"}) {
      if (input_.compare(position_, std::strlen(literal), literal) == 0) {
        out.kind = Json::Kind::Literal;
        out.text = literal;
        position_ += std::strlen(literal);
        return true;
      }
    }
    return false;
  }

  bool read_object(Json& out) {
    out.kind = Json::Kind::Object;
    // read_value has already seen the brace, so it is stepped over unchecked.
    ++position_;
    // The empty object needs its own exit because the loop insists on a key. For the same reason a
    // comma before the closing brace is refused.
    if (consume('}')) return true;
    do {
      std::string key;
      skip_space();
      if (!read_string(key) || !consume(':')) return false;
      Json value;
      if (!read_value(value)) return false;
      out.members.emplace_back(std::move(key), std::move(value));
    } while (consume(','));
    return consume('}');
  }

  bool read_array(Json& out) {
    out.kind = Json::Kind::Array;
    ++position_;
    // As with objects, the loop needs at least one value, so the empty array is handled first.
    if (consume(']')) return true;
    do {
      Json item;
      if (!read_value(item)) return false;
      out.items.push_back(std::move(item));
    } while (consume(','));
    return consume(']');
  }

  // Must be called with position_ on the opening quote. Characters are appended to out without
  // clearing it, so callers pass an empty string. Input that ends before the closing quote returns
  // false.
  bool read_string(std::string& out) {
    if (position_ >= input_.size() || input_[position_] != '"') return false;
    ++position_;
    while (position_ < input_.size()) {
      const char c = input_[position_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (position_ >= input_.size()) return false;
      const char escape = input_[position_++];
      switch (escape) {
        case '"': case '\\': case '/': out.push_back(escape); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (position_ + 4 > input_.size()) return false;
          const unsigned code = std::stoul(input_.substr(position_, 4), nullptr, 16);
          position_ += 4;
          // The stories escape only ASCII; wider code points become UTF-8.
          if (code < 0x80) {
            out.push_back(static_cast<char>(code));
          } else if (code < 0x800) {
            // Two bytes: 0xE9 becomes C3 A9, since 0xE9 >> 6 is 3 and the low six bits are 0x29.
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          } else {
            // Three bytes: 0x20AC becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  const std::string& input_;
  size_t position_ = 0;
};

// Looks exactly one directory level below the root. Directory iteration has no specified order, so
// the paths are sorted to make runs and failures repeatable.
std::vector<std::filesystem::path> story_files() {
  const std::filesystem::path root = std::filesystem::path(WIRL_TEST_DATA_DIR) / "hpack";
  std::vector<std::filesystem::path> files;
  for (const auto& directory : std::filesystem::directory_iterator(root)) {
    if (!directory.is_directory()) continue;
    for (const auto& file : std::filesystem::directory_iterator(directory.path()))
      if (file.path().extension() == ".json") files.push_back(file.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Flattens the array of header objects into name and value pairs. Order and duplicates are kept
// because the comparison with the decoded list depends on both.
Fields expected_fields(const Json& headers) {
  Fields out;
  for (const Json& header : headers.items)
    for (const auto& [name, value] : header.members) out.emplace_back(name, value.text);
  return out;
}

TEST(HpackConformanceTest, EveryStoryDecodesExactly) {
  const std::vector<std::filesystem::path> files = story_files();
  // Without this check an empty directory would let the loop run zero times and the test pass.
  ASSERT_GE(files.size(), 100u) << "story files not found under " << WIRL_TEST_DATA_DIR << "/hpack";

  size_t cases_checked = 0;
  size_t size_changes_seen = 0;
  HeaderList list;
  ByteBuffer reencoded;
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream stream(file, std::ios::binary);
    std::stringstream contents;
    contents << stream.rdbuf();
    const std::string text = contents.str();
    Json story;
    ASSERT_TRUE(JsonReader(text).read_document(story));
    const Json* cases = story.find("cases");
    ASSERT_NE(cases, nullptr);

    HpackDecoder decoder;        // one compression context per story
    // Kept apart from the story's decoder so that re-encoded blocks cannot disturb the dynamic
    // table on which the next case depends.
    HpackDecoder round_trip_decoder;
    for (const Json& story_case : cases->items) {
      const Json* seqno = story_case.find("seqno");
      SCOPED_TRACE(testing::Message() << "seqno " << (seqno ? seqno->number : -1));
      // An absent or null size means the default of 4096, already in force.
      const Json* table_size = story_case.find("header_table_size");
      if (table_size != nullptr && table_size->kind == Json::Kind::Number) {
        // Must come before decode_block, since the block of this same case may carry a size update
        // that is judged against the new limit.
        decoder.set_max_table_size_allowed(static_cast<size_t>(table_size->number));
        // The comparison adds 0 or 1, so only sizes other than the default are counted.
        size_changes_seen += table_size->number != 4096;
      }
      const Json* wire = story_case.find("wire");
      const Json* headers = story_case.find("headers");
      ASSERT_TRUE(wire != nullptr && headers != nullptr);
      const Fields expected = expected_fields(*headers);

      // A failure stops the test here because later cases rely on the table state this block
      // leaves behind.
      ASSERT_EQ(decoder.decode_block(test::from_hex(wire->text), list), Error::None);
      ASSERT_EQ(fields_of(list), expected);

      // Clearing makes each case a block of its own; list needs no such step, as decode_block
      // clears it.
      reencoded.clear();
      for (const auto& [name, value] : expected)
        ASSERT_EQ(hpack_encode_field(reencoded, test::bytes_of(name), test::bytes_of(value)), Error::None);
      ASSERT_EQ(round_trip_decoder.decode_block(reencoded.view(), list), Error::None);
      ASSERT_EQ(fields_of(list), expected);
      ++cases_checked;
    }
  }
  EXPECT_GT(cases_checked, 3000u);
  EXPECT_GT(size_changes_seen, 0u) << "the stories that change the table size must be among those run";
}

}  // namespace
}  // namespace wirl::h2
