// The generated QPACK static table: the entries whose text the generator had
// to unescape or could misplace, and the encoder's two lookups.
#include <gtest/gtest.h>

#include "h3/qpack/static_table.h"
#include "test_bytes.h"

namespace wirl::h3 {
namespace {

using test::bytes_of;

TEST(QpackStaticTable, EntriesAtTheEdgesAndWithEscapedText) {
  struct Case {
    size_t index;
    std::string_view name, value;
  };
  const Case cases[] = {
      {0, ":authority", ""},
      {17, ":method", "GET"},
      {25, ":status", "200"},
      {29, "accept", "*/*"},
      {85, "content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
      {98, "x-frame-options", "sameorigin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(qpack_static_entry(c.index).name, c.name);
    EXPECT_EQ(qpack_static_entry(c.index).value, c.value);
  }
}

TEST(QpackStaticTable, LookupsFindTheLowestMatchingIndex) {
  EXPECT_EQ(qpack_find_static_field(bytes_of(":status"), bytes_of("200")), 25u);
  EXPECT_EQ(qpack_find_static_field(bytes_of(":status"), bytes_of("201")), kQpackNotInStaticTable);
  EXPECT_EQ(qpack_find_static_field(bytes_of("server"), bytes_of("")), 92u);
  // content-type has eleven entries; the name lookup gives the first.
  EXPECT_EQ(qpack_find_static_name(bytes_of("content-type")), 44u);
  EXPECT_EQ(qpack_find_static_name(bytes_of(":status")), 24u);
  EXPECT_EQ(qpack_find_static_name(bytes_of("x-frame-option")), kQpackNotInStaticTable);
  EXPECT_EQ(qpack_find_static_name(bytes_of("")), kQpackNotInStaticTable);
}

}  // namespace
}  // namespace wirl::h3
