/*
 * Checks the text form of timestamps, the year as seen in their offset, and the offset taken from
 * the process's time zone.
 */
#include "base/timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qora {
namespace {

TEST(Timestamp, RFC3339) {
  // The fields are seconds since 1970, nanoseconds and the offset in seconds. Nanoseconds count
  // forward even before 1970: -1 s and 500'000'000 ns is half a second before the epoch, so it
  // ends in 59.5. Trailing zeros of the fraction are dropped.
  const struct {
    Timestamp t;
    std::string text;
  } cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{1'700'000'000, 0, 0}, "2023-11-14T22:13:20Z"},
      {{1'700'000'000, 500'000'000, 0}, "2023-11-14T22:13:20.5Z"},
      {{1'700'000'000, 1'000, 0}, "2023-11-14T22:13:20.000001Z"},
      {{1'700'000'000, 123'456'789, 0}, "2023-11-14T22:13:20.123456789Z"},
      {{1'700'000'000, 0, 8 * 3600}, "2023-11-15T06:13:20+08:00"},
      {{1'700'000'000, 0, -(3 * 3600 + 30 * 60)}, "2023-11-14T18:43:20-03:30"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{-1, 500'000'000, 0}, "1969-12-31T23:59:59.5Z"},
      {{951'782'400, 0, 0}, "2000-02-29T00:00:00Z"},
      {{253'402'300'799, 0, 0}, "9999-12-31T23:59:59Z"},
      {{-62'135'596'800, 0, 0}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.text);
  }
}

TEST(Timestamp, YearInShownOffset) {
  EXPECT_EQ((Timestamp{253'402'300'799, 0, 0}.year()), 9999);
  // One hour of offset carries the last second of 9999 into the next year.
  EXPECT_EQ((Timestamp{253'402'300'799, 0, 3600}.year()), 10000);
  EXPECT_EQ((Timestamp{-62'135'596'801, 0, 0}.year()), 0);
}

TEST(Timestamp, LocalUsesTheProcessZone) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  const Timestamp shanghai = Timestamp::local(1'700'000'000, 0);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const Timestamp utc = Timestamp::local(1'700'000'000, 0);
  ::unsetenv("TZ");
  ::tzset();
  // Formatted after the zone has changed twice, so the offset must have been fixed when the
  // timestamp was made.
  EXPECT_EQ(formatRFC3339(shanghai), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(formatRFC3339(utc), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace qora
