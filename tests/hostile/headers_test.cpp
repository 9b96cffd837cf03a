// Hostile request headers: trickled a byte at a time, or too big. Each must cost the server a
// connection for a bounded time only, and nobody else's latency.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "hostile/loopback_socket.hpp"
#include "hostile/trickle.hpp"
#include "support/raw_http.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::LoopbackSocket;
using support::ServedApi;
using support::TimedAnswer;
using support::Trickle;

// GETs of the probe and the catalogue on fresh connections, `gap` apart.
std::vector<TimedAnswer> probeWhile(std::uint16_t port, int count, Clock::duration gap) {
  std::vector<TimedAnswer> answers;
  for (int i = 0; i < count; ++i) {
    answers.push_back(support::timedGet(port, i % 2 == 0 ? "/healthz" : "/v1/products"));
    std::this_thread::sleep_for(gap);
  }
  return answers;
}

// Generous: a stalled server keeps such a request waiting for seconds, a busy machine for a few
// dozen milliseconds.
constexpr auto kServedPromptly = 1000ms;

TEST(HostileHeaders, ThousandTricklingHeadersAreCutAtTheHeaderDeadlineWhileOthersAreServed) {
  constexpr int kTricklers = 1000;
  support::raiseDescriptorLimit(kTricklers + 256);
  ServedApi server;
  const std::string header = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Slow: ";

  std::vector<Trickle> trickles;
  trickles.reserve(kTricklers);
  for (int i = 0; i < kTricklers; ++i) {
    trickles.emplace_back(LoopbackSocket(server.port()), header + "abcdefgh", header.size());
  }
  auto probes = std::async(std::launch::async, probeWhile, server.port(), 12, 300ms);
  support::trickleUntilClosed(trickles, 100ms, 15s);

  double earliest = 1e9;
  double latest = 0;
  for (const Trickle& trickle : trickles) {
    ASSERT_TRUE(trickle.closedAt) << "a trickling connection is still open after "
                                  << trickle.secondsOpen() << " s";
    earliest = std::min(earliest, trickle.secondsOpen());
    latest = std::max(latest, trickle.secondsOpen());
    EXPECT_EQ(trickle.received, "") << "a cut header gets no answer";
  }
  RecordProperty("earliest_cut_ms", static_cast<int>(earliest * 1000));
  RecordProperty("latest_cut_ms", static_cast<int>(latest * 1000));
  EXPECT_GE(earliest, 4.5);
  EXPECT_LE(latest, 8.0);

  std::chrono::milliseconds slowest{};
  for (const TimedAnswer& answer : probes.get()) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_LT(answer.took, kServedPromptly);
    slowest = std::max(slowest, answer.took);
  }
  RecordProperty("slowest_probe_ms", static_cast<int>(slowest.count()));
  std::cout << "cut after " << earliest << " to " << latest << " s; slowest probe "
            << slowest.count() << " ms\n";
}

TEST(HostileHeaders, HeaderDeadlineOfALaterRequestRunsFromItsFirstByte) {
  ServedApi server;
  std::vector<Trickle> trickles;
  trickles.emplace_back(LoopbackSocket(server.port()), support::get("/healthz"));
  // The first request arrives whole, its answer is read, then the connection idles.
  std::string answer;
  Trickle& trickle = trickles.front();
  ASSERT_EQ(trickle.socket.sendSome(trickle.bytes), static_cast<long>(trickle.bytes.size()));
  const auto answered = Clock::now() + 5s;
  while (answer.find("{\"status\":\"ok\"}") == std::string::npos && Clock::now() < answered) {
    ASSERT_FALSE(trickle.socket.peerClosed(answer));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  // Longer than the server's own quiet time before it gives back the connection's buffers.
  std::this_thread::sleep_for(3s);
  ASSERT_FALSE(trickle.socket.peerClosed(answer)) << "an idle keep-alive connection was cut";

  const std::string header = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Slow: ";
  trickle.bytes = header + "abcdefgh";
  trickle.repeatFrom = header.size();
  trickle.sent = 0;
  trickle.startedAt = Clock::now();
  support::trickleUntilClosed(trickles, 200ms, 12s);
  ASSERT_TRUE(trickle.closedAt);
  std::cout << "second header cut " << trickle.secondsOpen() << " s after its first byte\n";
  EXPECT_GE(trickle.secondsOpen(), 4.5);
  EXPECT_LE(trickle.secondsOpen(), 8.0);
}

// The limit counts the whole header, request line included; past it the answer is 431 and the
// connection closes, whether the header ever ends or not.
TEST(HostileHeaders, HeaderOverOneMebibyteGets431AndTheConnectionCloses) {
  constexpr std::size_t kLimit = 1 << 20;
  ServedApi server;
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: a\r\n";
  std::string manyLines = head;
  while (manyLines.size() < kLimit + 1024) {
    manyLines += "X-Many: aaaaaaaaaa\r\n";
  }
  const struct {
    std::string name;
    std::string start;
    std::size_t fillBytes;  // of "a", after `start`
    std::string tail;
    int status;
  } cases[] = {
      {"one long line, just under", head + "X-Big: ", kLimit - 1024, "\r\n\r\n", 200},
      {"one long line, over", head + "X-Big: ", kLimit + 1024, "\r\n\r\n", 431},
      {"many short lines, over", manyLines, 0, "\r\n", 431},
      {"a line that never ends", head + "X-Endless: ", 64 * kLimit, "", 431},
  };
  for (const auto& c : cases) {
    support::LoopbackSocket socket(server.port());
    const support::Poured poured =
        support::pour(socket, c.start, 'a', c.fillBytes, c.tail, 20, c.status == 200 ? 1 : 10);
    const std::string statusLine = poured.received.substr(0, poured.received.find("\r\n"));
    std::cout << c.name << ": " << statusLine << " after " << poured.sent << " bytes, "
              << (poured.closed ? "closed" : "open") << " at " << poured.seconds << " s\n";
    EXPECT_EQ(statusLine.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name;
    EXPECT_EQ(poured.closed, c.status == 431) << c.name;
    EXPECT_LT(poured.seconds, 10.0) << c.name;
    if (c.status == 431) {
      EXPECT_LT(poured.sent, 32 * kLimit) << c.name << ": the server kept reading";
    }
  }
}

// Headers just under the limit that are costly to look through: each is answered at once.
TEST(HostileHeaders, HeadersBuiltToBeSlowToReadAreAnsweredPromptly) {
  constexpr std::size_t kBudget = 1000 * 1000;
  ServedApi server;
  const auto repeated = [](const std::string& piece, std::size_t bytes) {
    std::string out;
    while (out.size() + piece.size() < bytes) {
      out += piece;
    }
    return out;
  };
  const struct {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"one cookie line of many pairs",
       support::get("/v1/me", "Cookie: " + repeated("a=1; ", kBudget) + "\r\n"), 401},
      {"many cookie lines", support::get("/v1/me", repeated("Cookie: a=1\r\n", kBudget)), 401},
      {"many forwarded addresses",
       support::get("/healthz", "X-Forwarded-For: " + repeated("10.0.0.1, ", kBudget) + "\r\n"),
       200},
      {"many header lines of one name", support::get("/healthz", repeated("X-A: b\r\n", kBudget)),
       200},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    support::RawClient client(server.port());
    const auto response = client.roundTrip(c.request);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << c.name << ": " << (response ? response->status : 0) << " in " << took.count()
              << " ms\n";
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_LT(took, 2000ms) << c.name;
  }
}

TEST(HostileHeaders, ManyUnfinishedHeadersOfAMebibyteHoldBoundedMemory) {
  constexpr int kConnections = 2000;
  constexpr std::size_t kHeaderBytes = (1 << 20) - 64;  // each just under the limit of one
  support::raiseDescriptorLimit(kConnections + 200);
  ServedApi server;
  const long before = server.residentKiB();
  std::vector<LoopbackSocket> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.emplace_back(server.port());
  }
  const std::string head = "GET /v1/products HTTP/1.1\r\nHost: a\r\nX-Fill: ";
  const std::string chunk(16 << 10, 'a');
  std::vector<std::size_t> sent(kConnections, 0);
  std::vector<bool> closed(kConnections, false);
  long peak = before;
  int refused = 0;
  // Round after round, a chunk to every connection still open, for less than the 5 s header
  // limit: the server is to hold them all at once if it would.
  const auto until = Clock::now() + 4s;
  bool more = true;
  for (int round = 0; more && Clock::now() < until; ++round) {
    more = false;
    for (int i = 0; i < kConnections; ++i) {
      if (closed[i] || sent[i] >= kHeaderBytes) {
        continue;
      }
      const std::string_view piece =
          sent[i] == 0
              ? std::string_view(head)
              : std::string_view(chunk).substr(0, std::min(chunk.size(), kHeaderBytes - sent[i]));
      const long taken = sockets[i].sendSome(piece);
      std::string answer;
      if (taken < 0 || sockets[i].peerClosed(answer)) {
        closed[i] = true;
        refused += answer.starts_with("HTTP/1.1 431") ? 1 : 0;
        continue;
      }
      sent[i] += static_cast<std::size_t>(taken);
      more = true;
    }
    if (round % 8 == 0) {
      peak = std::max(peak, server.residentKiB());
    }
  }
  peak = std::max(peak, server.residentKiB());
  std::size_t offered = 0;
  for (const std::size_t bytes : sent) {
    offered += bytes;
  }
  std::cout << "[ headers ] " << offered / (1 << 20) << " MiB of unfinished headers sent on "
            << kConnections << " connections, " << refused << " refused with 431; resident "
            << before / 1024 << " MiB before, at most " << peak / 1024 << " MiB meanwhile\n";
  EXPECT_GT(refused, 0);
  // Still serving.
  EXPECT_EQ(support::timedGet(server.port(), "/healthz").status, 200);
  if (support::kResidentMemoryTellsAboutTheServer) {
    // 16 MiB of headers per loop, a few hundred MiB on the largest machine: not the 2 GiB the
    // connections would hold without a total.
    EXPECT_LT(peak - before, 600L * 1024);
  }
}

}  // namespace
}  // namespace qora
