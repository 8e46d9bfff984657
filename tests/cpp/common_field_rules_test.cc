// The HTTP/2 and HTTP/3 field rule and the trailer name list.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/field_rules.h"

namespace wirl {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the checker on views that borrow the strings in `pairs`, so nothing is copied and the views
// are good only while `pairs` lives. Sizes are passed explicitly, which lets a value carry an
// embedded NUL.
bool check(const Pairs& pairs) {
  std::vector<FieldRef> refs;
  // Binding by reference is required: with a copy per iteration, the pointers stored in `refs`
  // would dangle before the check runs.
  for (const auto& [name, value] : pairs)
    refs.push_back({reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                    reinterpret_cast<const uint8_t*>(value.data()), value.size()});
  return check_h2_h3_fields(refs.data(), refs.size());
}

// One field list and its expected verdict. It holds a list rather than a single field because
// repeated content-length fields are judged together: 5 with 05 passes, 5 with 6 does not.
struct RuleCase {
  const char* label;
  Pairs fields;
  bool ok;
};

class H2H3FieldRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(H2H3FieldRule, AcceptsOrRefuses) { EXPECT_EQ(check(GetParam().fields), GetParam().ok) << GetParam().label; }

// The content-length limits sit on either side of 2^64: 18446744073709551615 is the largest
// uint64_t and passes, one more is refused. The NUL case gives its length, 3, because a plain
// literal would end at "b" and test a valid value instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, H2H3FieldRule,
    ::testing::Values(
        RuleCase{"lower-case name", {{"x-custom", "v"}}, true},
        RuleCase{"upper-case name", {{"X-Custom", "v"}}, false},
        RuleCase{"empty name", {{"", "v"}}, false},
        RuleCase{"space in name", {{"a b", "v"}}, false},
        RuleCase{"empty value", {{"a", ""}}, true},
        RuleCase{"obs-text value", {{"a", "\x80\xff"}}, true},
        RuleCase{"inner space", {{"a", "b c"}}, true},
        RuleCase{"leading space", {{"a", " b"}}, false},
        RuleCase{"trailing space", {{"a", "b "}}, false},
        RuleCase{"trailing tab", {{"a", "b\t"}}, false},
        RuleCase{"inner tab", {{"a", "b\tc"}}, true},  // RFC 9110 §5.5: HTAB is field content
        RuleCase{"nul", {{"a", std::string("b\0c", 3)}}, false},
        RuleCase{"del", {{"a", "b\x7f"}}, false},
        RuleCase{"connection", {{"connection", "close"}}, false},
        RuleCase{"keep-alive", {{"keep-alive", "1"}}, false},
        RuleCase{"proxy-connection", {{"proxy-connection", "1"}}, false},
        RuleCase{"transfer-encoding", {{"transfer-encoding", "chunked"}}, false},
        RuleCase{"upgrade", {{"upgrade", "h2c"}}, false},
        RuleCase{"te trailers", {{"te", "trailers"}}, true},
        RuleCase{"te gzip", {{"te", "gzip"}}, false},
        RuleCase{"content-length", {{"content-length", "5"}}, true},
        RuleCase{"content-length agrees as numbers", {{"content-length", "5"}, {"content-length", "05"}}, true},
        RuleCase{"content-length disagrees", {{"content-length", "5"}, {"content-length", "6"}}, false},
        RuleCase{"content-length max", {{"content-length", "18446744073709551615"}}, true},
        RuleCase{"content-length overflow", {{"content-length", "18446744073709551616"}}, false},
        RuleCase{"content-length empty", {{"content-length", ""}}, false},
        RuleCase{"content-length sign", {{"content-length", "+5"}}, false}));

TEST(TrailerRule, ForbiddenNamesAnyCase) {
  // Mixed spellings show that the lookup ignores case, unlike the field rule above, which refuses
  // upper-case names.
  for (const char* name : {"content-length", "Transfer-Encoding", "TRAILER", "host", "Connection", "upgrade", "te",
                           "content-encoding", "Content-Type", "content-range"}) {
    EXPECT_TRUE(is_forbidden_trailer(reinterpret_cast<const uint8_t*>(name), std::char_traits<char>::length(name)))
        << name;
  }
  // Near misses: "tee" and "hosts" extend listed names and "content" is only the start of some, so
  // matching by prefix in either direction would fail here.
  for (const char* name : {"x-checksum", "tee", "hosts", "content", "server-timing"}) {
    EXPECT_FALSE(is_forbidden_trailer(reinterpret_cast<const uint8_t*>(name), std::char_traits<char>::length(name)))
        << name;
  }
}

}  // namespace
}  // namespace wirl
