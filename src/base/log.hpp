#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace qora::log {

enum class Level : std::uint8_t { kInfo, kWarn, kError };

// One attribute of a record: a key and a text, an integer or an error (written as its message).
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(std::string_view(e.message())) {}
  // Written as milliseconds with three decimals.
  Attr(std::string_view k, std::chrono::nanoseconds d) : key(k), value(d) {}

  std::string_view key;
  std::variant<std::string_view, std::int64_t, std::chrono::nanoseconds> value;
};

// Writes one record as one JSON line: "time", "level", "msg", then the attributes in order.
// Never waits for a stalled output (see Output); identical records (all but the time) are
// written at most once a second, the next one with "suppressed": the count left out.
void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});

inline void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::kInfo, msg, attrs);
}
inline void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::kWarn, msg, attrs);
}
inline void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  write(Level::kError, msg, attrs);
}

// As write, but the record always goes out through the output's own thread and is never left
// out as a repeat: for records that are many and each different (one per request), whose
// writing must not hold up the caller.
void writeQueued(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Where finished lines go; by default standard output. Tests capture the stream here.
using Sink = std::function<void(std::string_view line)>;
void setSink(Sink sink);

// Records dropped because standard output did not keep up, since the start.
std::uint64_t droppedRecords();

// Writes all of `data` to `fd`, retrying short writes and interrupts.
void writeAll(int fd, std::string_view data);

}  // namespace qora::log
