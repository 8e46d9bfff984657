// QpackDynamicTable against a plain model (a deque of strings) over a long
// deterministic run of inserts, self-referencing inserts and capacity
// changes: long enough that the byte area is compacted many times and
// entries built from evicted ones are common.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

#include "h3/qpack/dynamic_table.h"

namespace wirl::h3 {
namespace {

using Entry = std::pair<std::string, std::string>;

class Model {
 public:
  void set_capacity(size_t capacity) {
    capacity_ = capacity;
    evict_to(capacity_);
  }
  void insert(const Entry& entry) {
    const size_t entry_size = entry.first.size() + entry.second.size() + 32;
    evict_to(capacity_ - entry_size);
    entries_.push_back(entry);
    size_ += entry_size;
    ++insert_count_;
  }
  const std::deque<Entry>& entries() const { return entries_; }  // oldest first
  size_t size() const { return size_; }
  uint64_t insert_count() const { return insert_count_; }

 private:
  void evict_to(size_t limit) {
    while (size_ > limit) {
      size_ -= entries_.front().first.size() + entries_.front().second.size() + 32;
      entries_.pop_front();
    }
  }
  std::deque<Entry> entries_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  uint64_t insert_count_ = 0;
};

std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(QpackDynamicTable, MatchesAModelThroughInsertsEvictionsAndCompaction) {
  QpackDynamicTable table;
  Model model;
  uint64_t state = 12345;
  const auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  table.set_capacity(4096);
  model.set_capacity(4096);

  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    const uint64_t choice = next(100);
    if (choice < 3) {
      const size_t capacity = next(4097);
      table.set_capacity(capacity);
      model.set_capacity(capacity);
    } else if (choice < 40 && table.entry_count() > 0) {
      // Build the new entry from a live one: a Duplicate, or its name with a
      // new value. The insertion may evict the very entry it reads from.
      const uint64_t source = table.first_index() + next(table.entry_count());
      const Field field = table.entry(source);
      const Entry copied(field.name.view(), field.value.view());
      if (choice < 20) {
        if (table.entry_size(source) > table.capacity()) continue;
        table.insert({field.name.data, field.name.size}, {field.value.data, field.value.size});
        model.insert(copied);
      } else {
        const std::string value(next(300), static_cast<char>('a' + next(26)));
        if (copied.first.size() + value.size() + 32 > table.capacity()) continue;
        table.insert({field.name.data, field.name.size}, span_of(value));
        model.insert({copied.first, value});
      }
    } else {
      Entry entry(std::string(next(200), static_cast<char>('A' + next(26))),
                  std::string(next(next(10) == 0 ? 3000 : 100), static_cast<char>('0' + next(10))));
      if (entry.first.size() + entry.second.size() + 32 > table.capacity()) continue;
      table.insert(span_of(entry.first), span_of(entry.second));
      model.insert(entry);
    }

    ASSERT_EQ(table.insert_count(), model.insert_count());
    ASSERT_EQ(table.size(), model.size());
    ASSERT_LE(table.size(), table.capacity());
    ASSERT_EQ(table.entry_count(), model.entries().size());
    for (size_t i = 0; i < model.entries().size(); ++i) {
      const Field field = table.entry(table.first_index() + i);
      ASSERT_EQ(field.name.view(), model.entries()[i].first);
      ASSERT_EQ(field.value.view(), model.entries()[i].second);
    }
    ASSERT_FALSE(table.contains(table.insert_count()));
    if (table.first_index() > 0) {
      ASSERT_FALSE(table.contains(table.first_index() - 1));
    }
  }
}

}  // namespace
}  // namespace wirl::h3
