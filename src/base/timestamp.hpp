#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qora {

// An instant (seconds and nanoseconds since the Unix epoch, any year a database can hold)
// together with the UTC offset it is shown in.
struct Timestamp {
  std::int64_t unixSeconds = 0;
  std::int32_t nanos = 0;  // 0..999'999'999
  std::int32_t offsetSeconds = 0;

  static Timestamp utc(std::int64_t unixSeconds, std::int32_t nanos);
  // The instant in the process's local time zone (as the TZ environment sets it).
  static Timestamp local(std::int64_t unixSeconds, std::int32_t nanos);
  static Timestamp now();

  // The calendar year in the shown offset.
  std::int64_t year() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped (no fraction when zero), and
// "Z" for a zero offset. The year is written with four digits, so it must lie in 0..9999.
void appendRFC3339(std::string& out, const Timestamp& t);
std::string formatRFC3339(const Timestamp& t);

}  // namespace qora
