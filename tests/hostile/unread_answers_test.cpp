// A client that sends requests but never reads the answers: the server stops reading from it
// once its answers back up, cuts it at the write deadline, and serves everyone else meanwhile.

#include <gtest/gtest.h>
#include <poll.h>

#include <iostream>

#include "hostile/loopback_socket.hpp"
#include "support/raw_http.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST(UnreadAnswers, ClientThatNeverReadsIsCutAtTheWriteDeadline) {
  support::ServedApi server;
  std::string burst;
  for (int i = 0; i < 100; ++i) {
    burst += support::get("/v1/products");
  }
  const long before = server.residentKiB();
  support::LoopbackSocket deaf(server.port());
  const auto start = Clock::now();
  auto lastTaken = start;
  std::optional<Clock::time_point> closedAt;
  std::size_t offset = 0;
  std::size_t sent = 0;
  std::chrono::milliseconds slowestProbe{};
  auto nextProbe = start + 1s;
  while (!closedAt && Clock::now() < start + 45s) {
    const long taken = deaf.sendSome(std::string_view(burst).substr(offset));
    if (taken > 0) {
      offset = (offset + static_cast<std::size_t>(taken)) % burst.size();
      sent += static_cast<std::size_t>(taken);
      lastTaken = Clock::now();
    }
    // The peer's close shows without reading anything of what it sent.
    pollfd events{.fd = deaf.fd(), .events = POLLRDHUP | POLLOUT, .revents = 0};
    ::poll(&events, 1, 10);
    if (taken < 0 || (events.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      closedAt = Clock::now();
    }
    if (Clock::now() >= nextProbe) {
      const support::TimedAnswer answer = support::timedGet(server.port(), "/healthz");
      EXPECT_EQ(answer.status, 200);
      slowestProbe = std::max(slowestProbe, answer.took);
      nextProbe = Clock::now() + 1s;
    }
  }
  ASSERT_TRUE(closedAt) << "still open after taking " << sent << " bytes";
  const long during = server.residentKiB();
  std::cout << "took " << sent << " bytes in " << secondsBetween(start, lastTaken) << " s, closed "
            << secondsBetween(start, *closedAt) << " s after the start; resident " << before
            << " KiB before, " << during << " KiB at the end; slowest probe "
            << slowestProbe.count() << " ms\n";
  // Answers back up within a few seconds; the request whose answer stalls was read by then.
  EXPECT_GE(secondsBetween(start, *closedAt), 29.0);
  EXPECT_LE(secondsBetween(start, *closedAt), 40.0);
  EXPECT_LT(slowestProbe, 1000ms);
  if (support::kResidentMemoryTellsAboutTheServer) {
    EXPECT_LT(during - before, 16 * 1024) << "KiB";
  }
}

}  // namespace
}  // namespace qora
