#include "config/split_csv.hpp"

#include <gtest/gtest.h>

namespace qora::config {
namespace {

TEST(SplitCSV, TrimsEntriesDropsBlanksKeepsOrder) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {",", {}},
      {" , \t,\u00A0,", {}},
      {"http://a.example", {"http://a.example"}},
      {" http://a.example , ,https://b.example,,http://c.example ",
       {"http://a.example", "https://b.example", "http://c.example"}},
      {",http://a.example,", {"http://a.example"}},
      {"b,a,b", {"b", "a", "b"}},
      {"\u3000a\u2028,b c", {"a", "b c"}},
      {"a;b", {"a;b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitCSV(c.input), c.want) << ::testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace qora::config
