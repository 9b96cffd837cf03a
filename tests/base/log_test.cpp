#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qora::log {
namespace {

// Keeps each line for as long as it lives. The sink holds a pointer to this object, so the
// destructor removes it before the members are gone.
class LogCapture {
 public:
  LogCapture() {
    setSink([this](std::string_view line) {
      // Writers may call the sink from their own threads, hence the lock here and in lines().
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setSink(nullptr); }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(Log, LineFormatKeyOrderAndAttributes) {
  LogCapture capture;
  error("load configuration",
        {{"error", Error::New("QORA_PUBLIC_URL must use http or https")}, {"n", 42}});
  warn("readiness check failed", {{"error", "database: <down> & \"out\""}});
  info("QORA API listening", {{"address", ":8080"}, {"environment", "development"}});

  const auto lines = capture.lines();
  // Stops the test here on a wrong count, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  // The fraction is left out or has up to nine digits, the last not zero: .5 passes, .50 does not.
  const std::string time =
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)",)re";
  // regex_match needs the whole line to fit, so this also fixes the key order and the single
  // newline at the end.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          time +
          R"("level":"ERROR","msg":"load configuration","error":"QORA_PUBLIC_URL must use http or https","n":42\}\n)")))
      << lines[0];
  // Quotes are escaped, but <, > and & stay as they are.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          time +
          R"("level":"WARN","msg":"readiness check failed","error":"database: <down> & \\"out\\""\}\n)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(
          time +
          R"("level":"INFO","msg":"QORA API listening","address":":8080","environment":"development"\}\n)")))
      << lines[2];
}

TEST(Log, ConcurrentWritersProduceWholeLines) {
  LogCapture capture;
  const std::string payload(2000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        info("record", {{"payload", payload}, {"writer", t}, {"n", i}});
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::HasSubstr("\"payload\":\"" + payload + "\",\"writer\":"));
    EXPECT_THAT(line, ::testing::EndsWith("}\n"));
  }
}

}  // namespace
}  // namespace qora::log
