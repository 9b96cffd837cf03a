/*
 * Renders a moment, held as Unix seconds, nanoseconds and an offset from UTC, as RFC 3339 text.
 * The time zone is looked up once, when local or now builds the Timestamp. After that year and
 * appendRFC3339 need only integer arithmetic: they add the offset to the seconds and divide by the
 * length of a day, and civilFromDays turns the day count into a date.
 */
#include "base/timestamp.hpp"

#include <ctime>

namespace qora {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Rounds down where plain division rounds towards zero, so that times before 1970 fall on the
// right day: second -1 is day -1, second 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's algorithm).
CivilDate civilFromDays(std::int64_t days) {
  // Counts from 0000-03-01 instead, which puts the leap day at the end of its year. Day 0 becomes
  // 719468: era 4, year 369 of it, day 306, which is month index 10 and so January 1, 1970.
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Pads with zeros on the left and keeps only the last `width` digits; `value` must not be
// negative, nor `width` above 20.
void appendDigits(std::string& out, std::int64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

Timestamp Timestamp::utc(std::int64_t unixSeconds, std::int32_t nanos) {
  return Timestamp{unixSeconds, nanos, 0};
}

Timestamp Timestamp::local(std::int64_t unixSeconds, std::int32_t nanos) {
  const auto seconds = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) {
    return utc(unixSeconds, nanos);
  }
  return Timestamp{unixSeconds, nanos, static_cast<std::int32_t>(parts.tm_gmtoff)};
}

Timestamp Timestamp::now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return local(now.tv_sec, static_cast<std::int32_t>(now.tv_nsec));
}

std::int64_t Timestamp::year() const {
  return civilFromDays(floorDiv(unixSeconds + offsetSeconds, kSecondsPerDay)).year;
}

void appendRFC3339(std::string& out, const Timestamp& t) {
  const std::int64_t wall = t.unixSeconds + t.offsetSeconds;
  const std::int64_t days = floorDiv(wall, kSecondsPerDay);
  const std::int64_t secondOfDay = wall - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);

  appendDigits(out, date.year, 4);
  out.push_back('-');
  appendDigits(out, date.month, 2);
  out.push_back('-');
  appendDigits(out, date.day, 2);
  out.push_back('T');
  appendDigits(out, secondOfDay / 3600, 2);
  out.push_back(':');
  appendDigits(out, secondOfDay / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, secondOfDay % 60, 2);
  std::int64_t fraction = t.nanos;
  if (fraction != 0) {
    int width = 9;
    // Drops trailing zeros while the width keeps the leading ones: 5000000 ns ends as 5 with width
    // 3, written .005.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    out.push_back('.');
    appendDigits(out, fraction, width);
  }
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written apart, so the digits come from a positive number: -12600 s is 210 minutes,
  // written -03:30.
  const std::int32_t minutes = (t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds) / 60;
  out.push_back(t.offsetSeconds < 0 ? '-' : '+');
  appendDigits(out, minutes / 60, 2);
  out.push_back(':');
  appendDigits(out, minutes % 60, 2);
}

std::string formatRFC3339(const Timestamp& t) {
  std::string out;
  appendRFC3339(out, t);
  return out;
}

}  // namespace qora
