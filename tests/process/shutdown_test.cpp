// What a shutdown does with requests that have reached the process but not been read yet: on a
// kept-alive connection, on a connection taken in moments ago, and in the listen queue. Each is
// answered, and its connection closed after the answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "process/api_binary.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using support::RawClient;

TEST(Shutdown, NewConnectionGetsItsFirstRequestAnswered) {
  const auto port = static_cast<std::uint16_t>(support::freePort());
  support::ChildProcess process(QORA_API_BINARY, support::baseEnvironment(port));
  ASSERT_TRUE(process.waitForOutput("QORA API listening", 5s));
  ASSERT_TRUE(support::answers(port));
  RawClient client(port);
  std::this_thread::sleep_for(200ms);  // accepted, not a byte sent yet
  process.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  const auto answer = client.roundTrip(support::get("/v1/products"));
  ASSERT_TRUE(answer) << "closed unanswered";
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(process.waitExit(5s), 0);
}

// The process is stopped while the requests arrive, so that the signal meets them unread: on
// kept-alive connections that were idle, and on connections the kernel queued for the listener.
TEST(Shutdown, RequestsWaitingUnreadAreAnswered) {
  constexpr int kKeptAlive = 300;
  constexpr int kQueued = 100;
  const auto port = static_cast<std::uint16_t>(support::freePort());
  support::ChildProcess process(QORA_API_BINARY, support::baseEnvironment(port));
  ASSERT_TRUE(process.waitForOutput("QORA API listening", 5s));
  ASSERT_TRUE(support::answers(port));

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kKeptAlive; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    const auto answer = clients.back()->roundTrip(support::get("/healthz"));
    ASSERT_TRUE(answer && answer->status == 200) << i;
  }
  process.signal(SIGSTOP);
  for (const auto& client : clients) {
    client->send(support::get("/v1/products"));
  }
  for (int i = 0; i < kQueued; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send(support::get("/v1/products"));
  }
  process.signal(SIGTERM);
  process.signal(SIGCONT);

  std::vector<std::size_t> unanswered;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto answer = clients[i]->read();
    if (!answer || answer->status != 200 || !clients[i]->closedByServer()) {
      unanswered.push_back(i);
    }
  }
  // The first kKeptAlive were kept-alive, the rest were queued.
  EXPECT_THAT(unanswered, ::testing::IsEmpty());
  EXPECT_EQ(process.waitExit(5s), 0);
  EXPECT_EQ(process.output().find("graceful shutdown"), std::string::npos);
}

}  // namespace
}  // namespace qora
