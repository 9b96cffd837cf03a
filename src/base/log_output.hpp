#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace qora::log {

// Where finished records go: a descriptor (standard output) or, in tests, a sink. A record is
// written whole and at once while the descriptor takes it without waiting; when it would wait,
// records queue in a bounded buffer that a thread of its own writes, and past the bound they
// are dropped and counted, so that no caller ever waits for a stalled reader. Identical
// records (same key) are written at most once per interval, the next one written saying how
// many were left out.
class Output {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Turns (message, count of records left out) into a whole record, for the output's own.
  using Formatter = std::function<std::string(std::string_view msg, std::uint64_t count)>;

  struct Limits {
    std::size_t queuedBytes = 1 << 20;
    std::chrono::milliseconds repeatInterval{1000};
    std::size_t trackedKeys = 1024;  // distinct records remembered for the rate limit
    // Queued records wait this long, or until this many bytes have gathered, so that the
    // writer wakes and writes once for many of them.
    std::chrono::milliseconds queuedDelay{20};
    std::size_t queuedBatchBytes = 64 << 10;
  };

  Output(int fd, Formatter formatter, Limits limits);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Waits briefly for queued records to go out; a writer stuck on a stalled reader is left to
  // end with the process.
  ~Output();

  // `line` ends with "}\n".
  void emit(std::string_view key, std::string_view line);
  // Always queued for the writer thread, never rate-limited (dropped and counted when the
  // queue is full); written within Limits::queuedDelay, together with the records queued
  // meanwhile.
  void enqueue(std::string_view line);
  void setSink(Sink sink);
  // Records dropped for want of room, since the start.
  std::uint64_t dropped() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Repeat {
    Clock::time_point written;
    std::uint64_t leftOut = 0;
    std::string line;  // the last one written
  };
  // Shared with the writer thread, which may outlive the output.
  struct State {
    int fd;
    Formatter formatter;
    Limits limits;
    std::mutex mutex;
    std::condition_variable wake;     // the writer: something to do
    std::condition_variable drained;  // the destructor: the queue is empty
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    bool writing = false;  // the writer has taken records and writes them
    bool urgent = false;   // the queue holds a record that must not wait for the delay
    bool stopping = false;
    std::uint64_t dropped = 0;
    std::uint64_t droppedUnreported = 0;
    std::unordered_map<std::string, Repeat> repeats;
    Sink sink;
  };

  // With the state's lock held.
  static bool leftOutAsRepeat(State& state, std::string_view key, std::string_view line,
                              std::string& toWrite);
  static void deliver(State& state, std::string line, std::unique_lock<std::mutex>& lock);
  static void flushRepeats(State& state, Clock::time_point now);
  static void writerLoop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread writer_;
};

// "…}\n" with `,"<key>":<count>` added before the closing brace.
std::string withCount(std::string_view line, std::string_view key, std::uint64_t count);

}  // namespace qora::log
