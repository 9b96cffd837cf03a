/*
 * Runs parseDuration over two tables: texts that must give an exact number of nanoseconds, and
 * texts that must fail with an error quoting the text unchanged.
 */
#include "platform/pg/duration.hpp"

#include <gtest/gtest.h>

namespace qora::pg {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsUnitSequencesFractionsAndSigns) {
  const struct {
    std::string_view text;
    std::chrono::nanoseconds value;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"1h30m", 90min},
      {"500ms", 500ms},
      {"10s", 10s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"7ns", 7ns},
      {"-1s", -1s},
      {"+2m", 2min},
      {"1m1m", 2min},
      {"2562047h", 2562047h},
  };
  // ASSERT_TRUE leaves the test at the first text that fails to parse, because *parsed may only be
  // read when there is a value.
  for (const auto& c : cases) {
    const auto parsed = parseDuration(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

// 2562048h is one hour too many for a signed 64-bit count of nanoseconds: 2562047 h is about
// 9.2233692e18 ns, below the limit of 9.2233720e18, and one more hour passes it.
TEST(ParseDuration, RejectsMalformedText) {
  for (const std::string_view text :
       {"", "1", "s", "1x", "1.5", ".s", "--1s", "1 s", "1S", "1h 2m", "2562048h", "1h-2m"}) {
    const auto parsed = parseDuration(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "invalid duration \"" + std::string(text) + "\"");
  }
}

}  // namespace
}  // namespace qora::pg
