/*
 * Formats records as lines of JSON and hands them to one Output shared by the whole process, which
 * writes, queues or drops them. write and writeQueued each format into a buffer kept per thread,
 * then part ways: the first goes through Output::emit, which holds back repeats, the second
 * through Output::enqueue. The Output calls format in turn for its own report of dropped records,
 * and its writer thread sends its batches with writeAll.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "base/json_writer.hpp"
#include "base/log_output.hpp"
#include "base/timestamp.hpp"

namespace qora::log {

namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

namespace {

// "12.345": whole microseconds, as milliseconds.
void writeMilliseconds(JsonWriter& json, std::chrono::nanoseconds duration) {
  // Cut to whole microseconds and never negative: 12345678 ns gives 12345, written as 12.345.
  const std::int64_t micros = std::max<std::int64_t>(0, duration.count() / 1000);
  char text[32];
  // The four bytes held back are for the point and the three digits, which are written without a
  // bounds check.
  char* end = std::to_chars(text, text + sizeof(text) - 4, micros / 1000).ptr;
  const std::int64_t fraction = micros % 1000;
  *end++ = '.';
  *end++ = static_cast<char>('0' + fraction / 100);
  *end++ = static_cast<char>('0' + fraction / 10 % 10);
  *end++ = static_cast<char>('0' + fraction % 10);
  json.raw(std::string_view(text, static_cast<std::size_t>(end - text)));
}

// One record as one JSON line.
void format(std::string& line, Level level, std::string_view msg,
            std::initializer_list<Attr> attrs) {
  thread_local std::string time;
  line.clear();
  time.clear();
  appendRFC3339(time, Timestamp::now());
  JsonWriter json(line, JsonEscaping::kPlain);
  json.beginObject();
  json.key("time").string(time);
  json.key("level").string(levelName(level));
  json.key("msg").string(msg);
  for (const Attr& attr : attrs) {
    json.key(attr.key);
    if (const auto* text = std::get_if<std::string_view>(&attr.value)) {
      json.string(*text);
    } else if (const auto* number = std::get_if<std::int64_t>(&attr.value)) {
      json.number(*number);
    } else {
      // std::get throws on any other type, so a new alternative in Attr::value needs its own
      // branch above.
      writeMilliseconds(json, std::get<std::chrono::nanoseconds>(attr.value));
    }
  }
  json.endObject();
  line.push_back('\n');
}

Output& output() {
  static Output instance(
      STDOUT_FILENO,
      [](std::string_view msg, std::uint64_t count) {
        std::string line;
        // Uses format and not write: the writer thread calls this with the output's lock held, and
        // emit would lock it again.
        format(line, Level::kWarn, msg, {{"count", static_cast<std::int64_t>(count)}});
        return line;
      },
      Output::Limits{});
  return instance;
}

}  // namespace

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  thread_local std::string line;
  format(line, level, msg, attrs);
  // Records are identical when all but their time is.
  const std::string_view untimed = std::string_view(line).substr(line.find(",\"level\""));
  output().emit(untimed, line);
}

void writeQueued(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  thread_local std::string line;
  format(line, level, msg, attrs);
  output().enqueue(line);
}

void setSink(Sink sink) {
  output().setSink(std::move(sink));
}

std::uint64_t droppedRecords() {
  return output().dropped();
}

}  // namespace qora::log
