// Applying SETTINGS payloads: each identifier's range rule, override order,
// the initial-window delta, and what stays applied after an error.
#include "h2/settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_bytes.h"

namespace wirl::h2 {
namespace {

using test::Bytes;

// Writes each entry as six bytes, a two-byte identifier and a four-byte value, both high byte
// first: {4, 1000} becomes 00 04 00 00 03 E8. No range is checked, so the tests can encode values
// that must be refused.
Bytes payload_of(const std::vector<SettingsEntry>& entries) {
  Bytes out;
  for (const SettingsEntry& entry : entries) {
    for (int shift : {8, 0}) out.push_back(static_cast<uint8_t>(entry.id >> shift));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(entry.value >> shift));
  }
  return out;
}

constexpr uint16_t kTableSize = 1, kPush = 2, kConcurrent = 3, kWindow = 4, kFrameSize = 5, kListSize = 6;

struct SettingsCase {
  const char* name;
  std::vector<SettingsEntry> entries;
  Error error;
  H2Settings expected;  // the record afterwards, error or not
  // This and the delta are compared only when the payload is accepted, so rows that expect an
  // error leave both at their defaults.
  bool window_changed = false;
  int64_t window_delta = 0;
};

// Starts from a default record, so a row names just the fields that should differ from it. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
H2Settings with(void (*change)(H2Settings&)) {
  H2Settings settings;
  change(settings);
  return settings;
}

// Window deltas are measured from the 65535 each fresh record starts with, over the payload as a
// whole: 1000 gives -64535, while 1000 followed by 65535 nets to zero and counts as no change.
// Range rows sit on both sides of a limit, such as 16384 and 16383 for the frame size.
const SettingsCase kCases[] = {
    {"empty_payload_changes_nothing", {}, Error::None, {}},
    {"every_known_setting",
     {{kTableSize, 0}, {kPush, 0}, {kConcurrent, 0}, {kWindow, 1000}, {kFrameSize, 16777215}, {kListSize, 12}},
     Error::None,
     with([](H2Settings& s) {
       s.header_table_size = 0;
       s.enable_push = false;
       s.max_concurrent_streams = 0;
       s.initial_window_size = 1000;
       s.max_frame_size = 16777215;
       s.max_header_list_size = 12;
     }),
     true,
     1000 - 65535},
    {"later_entry_overrides", {{kFrameSize, 20000}, {kFrameSize, 30000}}, Error::None,
     with([](H2Settings& s) { s.max_frame_size = 30000; })},
    {"window_back_to_its_value_is_no_change", {{kWindow, 1000}, {kWindow, 65535}}, Error::None, {}},
    {"window_unchanged_is_no_change", {{kWindow, 65535}}, Error::None, {}},
    {"window_at_maximum", {{kWindow, 0x7FFFFFFF}}, Error::None,
     with([](H2Settings& s) { s.initial_window_size = 0x7FFFFFFF; }), true, 0x7FFFFFFF - 65535},
    {"window_zero", {{kWindow, 0}}, Error::None, with([](H2Settings& s) { s.initial_window_size = 0; }), true, -65535},
    {"window_above_maximum", {{kWindow, 0x80000000}}, Error::FlowControlError, {}},
    {"frame_size_minimum", {{kFrameSize, 16384}}, Error::None, {}},
    {"frame_size_below_minimum", {{kFrameSize, 16383}}, Error::ProtocolViolation, {}},
    {"frame_size_above_maximum", {{kFrameSize, 16777216}}, Error::ProtocolViolation, {}},
    {"push_one", {{kPush, 0}, {kPush, 1}}, Error::None, {}},
    {"push_two", {{kPush, 2}}, Error::ProtocolViolation, {}},
    {"unknown_identifier_ignored", {{0x9, 0xFFFFFFFF}, {0x0, 1}, {0xFFFF, 7}}, Error::None, {}},
    {"entries_before_an_error_stay_applied", {{kTableSize, 100}, {kPush, 2}, {kListSize, 1}}, Error::ProtocolViolation,
     with([](H2Settings& s) { s.header_table_size = 100; })},
};

TEST(SettingsTest, AppliesPayloads) {
  for (const SettingsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    H2Settings settings;
    const Result<SettingsChange> result = apply_settings_payload(payload_of(c.entries), settings);
    // A mismatch here leaves the whole test, so later rows do not run; the EXPECT checks below let
    // the loop go on.
    ASSERT_EQ(result.error(), c.error);
    EXPECT_EQ(settings.header_table_size, c.expected.header_table_size);
    EXPECT_EQ(settings.enable_push, c.expected.enable_push);
    EXPECT_EQ(settings.max_concurrent_streams, c.expected.max_concurrent_streams);
    EXPECT_EQ(settings.initial_window_size, c.expected.initial_window_size);
    EXPECT_EQ(settings.max_frame_size, c.expected.max_frame_size);
    EXPECT_EQ(settings.max_header_list_size, c.expected.max_header_list_size);
    // An error result carries no change to read, though the record above is compared either way.
    if (result.ok()) {
      EXPECT_EQ(result.value().initial_window_changed, c.window_changed);
      EXPECT_EQ(result.value().initial_window_delta, c.window_delta);
    }
  }
}

// Seven bytes are one whole six-byte entry and one byte over.
TEST(SettingsTest, RefusesPartialEntry) {
  H2Settings settings;
  const Bytes seven_bytes(7, 0);
  EXPECT_EQ(apply_settings_payload(seven_bytes, settings).error(), Error::FrameSizeError);
}

// Reading entries back applies no rules: the unknown identifier 0x9 and its repeat are both kept,
// in wire order.
TEST(SettingsTest, ListsEveryEntryInOrder) {
  const std::vector<SettingsEntry> entries = {{0x9, 5}, {kWindow, 1}, {0x9, 6}};
  const Bytes payload = payload_of(entries);
  // 18 bytes make three entries. The loop indexes by the input's size, so a wrong count must stop
  // the test first.
  ASSERT_EQ(settings_entry_count(payload), 3u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(read_settings_entry(payload, i).id, entries[i].id);
    EXPECT_EQ(read_settings_entry(payload, i).value, entries[i].value);
  }
}

}  // namespace
}  // namespace wirl::h2
