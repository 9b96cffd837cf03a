// Many requests at once: thousands of quiet kept-alive connections, and requests pipelined
// on one connection.

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "hostile/loopback_socket.hpp"
#include "support/raw_http.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::ServedApi;

// The whole body of a healthy probe answer, newline included. The idle test waits for it as the
// sign that an answer has fully arrived; the pipelining tests match bodies against it.
const std::string kHealthy = "{\"status\":\"ok\"}\n";

TEST(Crowds, TenThousandIdleKeepAliveConnectionsLeaveTheServerServingAndSmall) {
  constexpr int kIdle = 10'000;
  // The idle sockets alone take 10,000 descriptors, so the limit goes up before the first is
  // opened, with 256 to spare for everything else.
  support::raiseDescriptorLimit(kIdle + 256);
  ServedApi server;
  const long before = server.residentKiB();

  // Each connection is served one request and then stays open, saying nothing.
  std::vector<support::LoopbackSocket> idle;
  idle.reserve(kIdle);
  const std::string request = support::get("/healthz");
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(server.port());
    // A request taken only in part would leave its header unfinished, and the connection would
    // never become an idle one.
    ASSERT_EQ(idle.back().sendSome(request), static_cast<long>(request.size()));
  }
  std::vector<std::string> received(kIdle);
  // One deadline for all connections together, not 60 s for each. Once it has passed the wait is
  // skipped, and a connection that has received nothing fails the status line check.
  const auto deadline = Clock::now() + 60s;
  for (int i = 0; i < kIdle; ++i) {
    while (!received[i].ends_with(kHealthy) && Clock::now() < deadline) {
      ASSERT_FALSE(idle[i].peerClosed(received[i])) << "connection " << i << " was closed";
      // peerClosed also collects what has arrived, so the answer may be complete by now. Sleeping
      // regardless would add at least 10 s over 10,000 connections.
      if (!received[i].ends_with(kHealthy)) {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_TRUE(received[i].starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << received[i];
  }
  // Long enough for every one of them to be put aside as quiet.
  std::this_thread::sleep_for(2s);

  std::chrono::milliseconds slowest{};
  for (int i = 0; i < 10; ++i) {
    const support::TimedAnswer answer =
        support::timedGet(server.port(), i % 2 == 0 ? "/healthz" : "/v1/products");
    EXPECT_EQ(answer.status, 200);
    EXPECT_LT(answer.took, 1000ms);
    slowest = std::max(slowest, answer.took);
  }
  const long after = server.residentKiB();
  std::cout << "resident " << before << " KiB before, " << after << " KiB with " << kIdle
            << " idle connections; slowest other request " << slowest.count() << " ms\n";
  // A few KiB a connection at most; a request buffer held by each would be far more.
  if (support::kResidentMemoryTellsAboutTheServer) {
    // 64 * 1024 KiB is 64 MiB, about 6.5 KiB for each of the 10,000 connections. A 16 KiB buffer
    // kept for each would come to 160,000 KiB and fail.
    EXPECT_LT(after - before, 64 * 1024) << "KiB";
  }

  std::string ignored;
  int closed = 0;
  for (support::LoopbackSocket& socket : idle) {
    closed += socket.peerClosed(ignored) ? 1 : 0;
  }
  EXPECT_EQ(closed, 0) << "idle connections closed before the idle timeout";
}

// Shutdown closes quiet kept-alive connections at once instead of waiting out its window.
TEST(Crowds, IdleKeepAliveConnectionsDoNotHoldUpShutdown) {
  constexpr int kIdle = 2'000;
  support::raiseDescriptorLimit(kIdle + 256);
  ServedApi server;
  std::vector<std::unique_ptr<support::RawClient>> clients;
  for (int i = 0; i < kIdle; ++i) {
    clients.push_back(std::make_unique<support::RawClient>(server.port()));
    // Each answer is read before the next client connects, so all 2,000 connections are idle when
    // the signal is sent.
    const auto answer = clients.back()->roundTrip(support::get("/healthz"));
    ASSERT_TRUE(answer && answer->status == 200) << i;
  }
  const auto signalled = Clock::now();
  server.process().signal(SIGTERM);
  // 15 s only bounds the wait. The limit that matters is the 3 s below, checked after the measured
  // time has been printed.
  ASSERT_EQ(server.process().waitExit(15s), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  std::cout << "stopped " << took.count() << " ms after SIGTERM with " << kIdle
            << " idle connections\n";
  EXPECT_LT(took, 3000ms);
  EXPECT_EQ(server.process().output().find("graceful shutdown"), std::string::npos);
  int closed = 0;
  for (const auto& client : clients) {
    closed += client->closedByServer() ? 1 : 0;
  }
  EXPECT_EQ(closed, kIdle);
}

TEST(Crowds, PipelinedRequestsAreAllAnsweredInOrder) {
  ServedApi server;
  support::RawClient client(server.port());
  // Eight requests in one send, seven answers expected. The server must consume the body "abc"
  // even though it answers 405, or those bytes would run into the OPTIONS line and spoil the 204
  // that follows.
  client.send(support::get("/healthz") + support::get("/v1/products") + support::get("/nope") +
              "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" +
              "OPTIONS /v1/products HTTP/1.1\r\nHost: a\r\n\r\n" +
              "POST /v1/auth/login HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}" +
              support::get("/v1/vpn/status", "Connection: close\r\n") + support::get("/healthz"));
  const struct {
    int status;
    std::string bodyStart;
  } expected[] = {{200, kHealthy}, {200, "{\"data\":[{"}, {404, "404 page not found\n"}, {405, ""},
                  {204, ""},       {400, "{\"error\":"},  {200, "{\"data\":{"}};
  for (const auto& e : expected) {
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, e.status);
    // The prefix tells apart answers of equal status: the catalogue's data is an array, the VPN
    // status's an object.
    EXPECT_TRUE(response->body.starts_with(e.bodyStart)) << response->body;
  }
  // The request after "Connection: close" is not answered.
  EXPECT_EQ(client.readUntilClose(), "");
}

TEST(Crowds, AThousandPipelinedRequestsInOneBurstAreAnsweredInOrder) {
  constexpr int kRequests = 1000;
  ServedApi server;
  const std::string paths[] = {"/healthz", "/v1/products", "/nope"};
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    // Neighbouring requests have different answers, so a lost one shows: without answer 4, the 404
    // for request 5 would be checked as a catalogue and fail.
    burst += support::get(paths[i % 3]);
  }
  support::RawClient client(server.port());
  // Written while the answers are read: neither side may wait for the other to finish.
  std::thread writer([&client, &burst] { client.send(burst); });
  int inOrder = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto response = client.read();
    // Leaves the loop rather than the test: returning here would destroy a thread not yet joined,
    // which ends the whole process. The missing answers still fail the final count.
    if (!response) {
      break;
    }
    const bool expected = i % 3 == 0   ? response->body == kHealthy
                          : i % 3 == 1 ? response->body.starts_with("{\"data\":[")
                                       : response->status == 404;
    inOrder += expected ? 1 : 0;
  }
  // The writer uses client and burst by reference, so it must finish before they go out of scope.
  writer.join();
  EXPECT_EQ(inOrder, kRequests);
}

}  // namespace
}  // namespace qora
