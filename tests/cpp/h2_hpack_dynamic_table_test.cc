// The ring-buffer dynamic table against a plain list model: random insertions
// and capacity changes, including entries that wrap around the ring and
// entries larger than the table.
#include "h2/hpack/dynamic_table.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <utility>

#include "test_bytes.h"

namespace wirl::h2 {
namespace {

// RFC 7541 §4 written as directly as possible.
class TableModel {
 public:
  void set_capacity(size_t capacity) {
    capacity_ = capacity;
    evict_to(capacity_);
  }
  void insert(const std::string& name, const std::string& value) {
    const size_t entry_size = name.size() + value.size() + 32;
    if (entry_size > capacity_) {
      entries_.clear();
      return;
    }
    evict_to(capacity_ - entry_size);
    entries_.emplace_front(name, value);
  }
  size_t size() const {
    size_t total = 0;
    for (const auto& [name, value] : entries_) total += name.size() + value.size() + 32;
    return total;
  }
  const std::deque<std::pair<std::string, std::string>>& entries() const { return entries_; }  // newest first

 private:
  void evict_to(size_t limit) {
    while (size() > limit) entries_.pop_back();
  }
  std::deque<std::pair<std::string, std::string>> entries_;
  size_t capacity_ = 4096;
};

std::string read_name(const HpackDynamicTable& table, size_t index) {
  std::string out(table.name_length(index), '\0');
  table.copy_name(index, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}
std::string read_value(const HpackDynamicTable& table, size_t index) {
  std::string out(table.value_length(index), '\0');
  table.copy_value(index, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

TEST(HpackDynamicTableTest, MatchesModelUnderRandomUse) {
  std::mt19937 random(7541);
  HpackDynamicTable table;
  TableModel model;
  size_t max_entries_seen = 0;
  for (int step = 0; step < 20000; ++step) {
    if (step % 2000 == 0) {
      // Before each run of empty entries (below), the full capacity.
      table.set_capacity(4096);
      model.set_capacity(4096);
    } else if (random() % 50 == 0) {
      // Mostly ordinary capacities, sometimes 0 and the full 4096.
      const size_t capacity = random() % 4 == 0 ? (random() % 2) * 4096 : random() % 4097;
      table.set_capacity(capacity);
      model.set_capacity(capacity);
    } else {
      // Small entries fill the table with many records; large ones wrap the ring
      // and sometimes exceed the capacity.
      // Runs of empty entries fill the record ring to its 128 slots.
      const bool large = random() % 10 == 0;
      const bool empty = step % 2000 < 150;
      std::string name(empty ? 0 : random() % (large ? 2000 : 12), 'n');
      std::string value(empty ? 0 : random() % (large ? 3000 : 40), 'v');
      for (char& c : name) c = static_cast<char>('a' + random() % 26);
      for (char& c : value) c = static_cast<char>(random());
      table.insert(test::bytes_of(name), test::bytes_of(value));
      model.insert(name, value);
    }
    ASSERT_EQ(table.entry_count(), model.entries().size()) << "step " << step;
    ASSERT_EQ(table.size(), model.size()) << "step " << step;
    for (size_t i = 0; i < model.entries().size(); ++i) {
      ASSERT_EQ(read_name(table, i + 1), model.entries()[i].first) << "step " << step << " index " << i + 1;
      ASSERT_EQ(read_value(table, i + 1), model.entries()[i].second) << "step " << step << " index " << i + 1;
    }
    max_entries_seen = std::max(max_entries_seen, model.entries().size());
  }
  EXPECT_EQ(max_entries_seen, 128u) << "the sample should fill the table with minimal entries";
}

TEST(HpackDynamicTableTest, HoldsTheMostMinimalEntries) {
  HpackDynamicTable table;
  for (int i = 0; i < 200; ++i) table.insert({}, {});
  EXPECT_EQ(table.entry_count(), 128u);  // 4096 / 32
  EXPECT_EQ(table.size(), 4096u);
}

}  // namespace
}  // namespace wirl::h2
