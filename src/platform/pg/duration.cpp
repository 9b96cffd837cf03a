/*
 * Adds up a text like "1h30m" number by number in whole nanoseconds, then applies a sign read once
 * at the front. Each round of the loop takes digits, an optional fraction and a unit name off the
 * front of the text. Bad syntax, an unknown unit and a sum beyond 64 bits all end in the same
 * error, which quotes the whole input.
 */
#include "platform/pg/duration.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace qora::pg {

namespace {

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

Error invalid(std::string_view text) {
  return Error::New("invalid duration \"" + std::string(text) + "\"");
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass too; any other number without a unit fails the
  // unit lookup.
  if (rest == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (rest.empty()) {
    return invalid(text);
  }

  std::int64_t total = 0;
  while (!rest.empty()) {
    // The whole part, then an optional fraction; at least one digit in all.
    std::int64_t whole = 0;
    std::size_t digits = 0;
    bool overflow = false;
    while (digits < rest.size() && isDigit(rest[digits])) {
      // Once set, overflow stops the arithmetic, while the digits are still counted so that they
      // can be cut off.
      overflow = overflow || __builtin_mul_overflow(whole, 10, &whole) ||
                 __builtin_add_overflow(whole, rest[digits] - '0', &whole);
      ++digits;
    }
    rest.remove_prefix(digits);
    double fraction = 0;
    std::size_t fractionDigits = 0;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      double scale = 1;
      while (fractionDigits < rest.size() && isDigit(rest[fractionDigits])) {
        scale /= 10;
        fraction += (rest[fractionDigits] - '0') * scale;
        ++fractionDigits;
      }
      rest.remove_prefix(fractionDigits);
    }
    if (overflow || digits + fractionDigits == 0) {
      return invalid(text);
    }

    std::size_t unitLength = 0;
    // The name runs up to the next digit or point and is compared whole, so "ms" is not taken for
    // "m".
    while (unitLength < rest.size() && !isDigit(rest[unitLength]) && rest[unitLength] != '.') {
      ++unitLength;
    }
    const std::string_view unitName = rest.substr(0, unitLength);
    rest.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) {
        unit = &candidate;
      }
    }
    if (unit == nullptr) {
      return invalid(text);
    }

    std::int64_t part = 0;
    // "1.5s" gives 1 * 1'000'000'000 plus 0.5 * 1'000'000'000, so 1'500'000'000; a fraction of a
    // nanosecond is cut off.
    if (__builtin_mul_overflow(whole, unit->nanos, &part) ||
        __builtin_add_overflow(part, static_cast<std::int64_t>(fraction * unit->nanos), &part) ||
        __builtin_add_overflow(total, part, &total)) {
      return invalid(text);
    }
  }
  return std::chrono::nanoseconds(negative ? -total : total);
}

}  // namespace qora::pg
