/*
 * Turns each log call into one JSON line and hands it to the installed sink, or to standard output
 * when there is none. The line is built in per-thread buffers before the mutex is taken, which
 * then keeps lines of different threads from mixing. A sink runs with that mutex held, so it must
 * not log or replace the sink itself.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/json_writer.hpp"
#include "base/timestamp.hpp"

namespace qora::log {

namespace {

std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

Sink& sink() {
  static Sink current;
  return current;
}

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
    // The system may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  thread_local std::string line;
  thread_local std::string time;
  // The buffers outlive the call, so the previous line must be cleared.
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
    } else {
      json.number(std::get<std::int64_t>(attr.value));
    }
  }
  json.endObject();
  line.push_back('\n');

  const std::lock_guard lock(outputMutex());
  if (sink()) {
    sink()(line);
  } else {
    writeAll(STDOUT_FILENO, line);
  }
}

void setSink(Sink sink_) {
  const std::lock_guard lock(outputMutex());
  sink() = std::move(sink_);
}

}  // namespace qora::log
