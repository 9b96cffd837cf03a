// Standard output into a pipe whose reader stopped: the server goes on serving, and what it
// logged meanwhile arrives whole once the reader goes on.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "support/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/load_client.hpp"
#include "support/served_api.hpp"
#include "support/temp_directory.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;

// What the pipe holds so far, read without waiting.
std::string drain(int fd, std::chrono::milliseconds patience) {
  std::string text;
  char chunk[65536];
  for (;;) {
    pollfd readable{fd, POLLIN, static_cast<short>(0)};
    if (::poll(&readable, 1, static_cast<int>(patience.count())) <= 0) {
      return text;
    }
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

TEST(StalledLog, AReaderThatStoppedHoldsUpNoRequest) {
  const support::TempDirectory folder("qora-stalled-log-");
  const std::string fifo = (folder.path() / "stdout").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto port = static_cast<std::uint16_t>(support::freePort());
  support::ChildProcess api("/bin/sh", support::servedEnvironment(port),
                            {"-c", "exec \"$0\" >\"$1\"", support::apiBinary(), fifo});
  std::string logged;
  for (int i = 0; i < 100 && logged.find("QORA API listening") == std::string::npos; ++i) {
    logged += drain(reader, 100ms);
  }
  ASSERT_THAT(logged, ::testing::HasSubstr("QORA API listening"));
  while (support::timedGet(port, "/healthz").status != 200) {
    std::this_thread::sleep_for(20ms);
  }

  // The reader stops, and the pipe is full.
  const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '\n');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  // Requests on every loop that each log a failure, while the database is away.
  support::services("stop", "postgres");
  std::vector<support::Script> scripts;
  for (int i = 0; i < 64; ++i) {
    scripts.emplace_back(
        [i](const support::Exchange* previous) -> std::optional<support::NextRequest> {
          if (previous != nullptr) {
            return std::nullopt;
          }
          return support::NextRequest{
              support::login("stalled-" + std::to_string(i) + "@example.com")};
        });
  }
  support::LoadClient logins({.port = port, .exchangeTimeout = 10s}, std::move(scripts));
  logins.wait();
  int answeredLogins = 0;
  for (const support::Exchange& exchange : logins.exchanges()) {
    answeredLogins += exchange.response && exchange.response->status == 500 ? 1 : 0;
  }
  int probes = 0;
  for (int i = 0; i < 20; ++i) {
    probes += support::timedGet(port, "/healthz").status == 200 ? 1 : 0;
  }
  support::services("start", "postgres");
  std::cout << "[ stalled log ] " << answeredLogins << " of 64 logins and " << probes
            << " of 20 probes answered with the log's reader stopped\n";
  EXPECT_EQ(answeredLogins, 64);
  EXPECT_EQ(probes, 20);

  // The reader goes on: the failures are there, whole.
  ::close(filler);
  std::string later = drain(reader, 2s);
  const std::size_t start = later.find('{');
  ASSERT_NE(start, std::string::npos);
  later.erase(0, start);
  EXPECT_THAT(later, ::testing::HasSubstr(R"("msg":"find account for login")"));
  for (std::size_t at = 0; at < later.size();) {
    const std::size_t end = later.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    if (end > at) {
      const std::string line = later.substr(at, end - at);
      EXPECT_TRUE(line.starts_with("{\"time\":") && line.ends_with("}")) << line;
    }
    at = end + 1;
  }
  api.signal(SIGTERM);
  drain(reader, 500ms);
  EXPECT_EQ(api.waitExit(12s), 0);
  ::close(reader);
}

}  // namespace
}  // namespace qora
