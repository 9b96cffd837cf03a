#include "base/log_output.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qora::log {
namespace {

using namespace std::chrono_literals;

std::string record(std::string_view msg, std::uint64_t count) {
  return R"({"msg":")" + std::string(msg) + R"(","count":)" + std::to_string(count) + "}\n";
}

// What arrives on the non-blocking descriptor `fd` until `enough` holds for it or `patience`
// has passed.
std::string readUntil(int fd, std::chrono::milliseconds patience,
                      const std::function<bool(const std::string&)>& enough) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!enough(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    ::poll(&readable, 1, 100);
    std::array<char, 65536> chunk;  // only what read wrote is used
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got > 0) {
      text.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }
  return text;
}

std::string line(int n) {
  return R"({"msg":"record","n":)" + std::to_string(n) + R"(,"pad":")" + std::string(200, 'x') +
         "\"}\n";
}

TEST(LogOutput, AStalledReaderHoldsUpNoWriterAndWhatDidNotFitIsCountedOnceItDrains) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    Output output(fds[1], record, {.queuedBytes = 64 * 1024});
    // Far more than the pipe and the buffer hold, with nobody reading: returns all the same.
    constexpr int kRecords = 20'000;
    for (int n = 0; n < kRecords; ++n) {
      output.emit(std::to_string(n), line(n));
    }
    const std::uint64_t dropped = output.dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<std::uint64_t>(kRecords));

    // The reader goes on: every line arrives whole, then the count of those dropped.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const std::string summary = record("log records dropped", dropped);
    const std::string text = readUntil(fds[0], 10s, [&summary](const std::string& sofar) {
      return sofar.find(summary) != std::string::npos;
    });
    EXPECT_THAT(text, ::testing::HasSubstr(summary));
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      const std::string one = text.substr(start, end + 1 - start);
      EXPECT_TRUE(one.starts_with("{\"msg\":\"") && one.ends_with("}\n")) << one;
      start = end + 1;
      ++lines;
    }
    EXPECT_EQ(lines, kRecords - dropped + 1);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LogOutput, IdenticalRecordsAreWrittenOncePerIntervalThenWithTheCountLeftOut) {
  std::mutex mutex;
  std::vector<std::string> seen;
  Output output(-1, record, {.repeatInterval = 100ms});
  output.setSink([&](std::string_view text) {
    const std::lock_guard lock(mutex);
    seen.emplace_back(text);
  });
  const auto lines = [&] {
    const std::lock_guard lock(mutex);
    return seen;
  };
  for (int i = 0; i < 5; ++i) {
    output.emit("readiness", R"({"msg":"readiness check failed"})"
                             "\n");
  }
  output.emit("other", R"({"msg":"other"})"
                       "\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{R"({"msg":"readiness check failed"})"
                                               "\n",
                                               R"({"msg":"other"})"
                                               "\n"}));
  // Once the interval has passed, the four left out are told.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (lines().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines()[2], R"({"msg":"readiness check failed","suppressed":4})"
                        "\n");
}

// Queued records: never left out as repeats, and a record emitted after them comes after them.
TEST(LogOutput, QueuedRecordsAreAllWrittenInOrderWithWhatFollowsThem) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    Output output(fds[1], record, {.queuedDelay = 50ms});
    const std::string request = R"({"msg":"request"})"
                                "\n";
    for (int i = 0; i < 3; ++i) {
      output.enqueue(request);
    }
    output.emit("after", R"({"msg":"after"})"
                         "\n");
    const std::string expected = request + request + request + R"({"msg":"after"})" + "\n";
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const std::string text = readUntil(fds[0], 5s, [&expected](const std::string& sofar) {
      return sofar.size() >= expected.size();
    });
    EXPECT_EQ(text, expected);
    EXPECT_EQ(output.dropped(), 0u);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace qora::log
