// Request bodies that never end, to a route that reads its body (login) and to routes that do
// not (a probe, the catalogue), framed by a declared length or in chunks. Sent slowly, they end
// at the request deadline; sent fast, at the handler's body cap or the server's drain bound,
// without the server holding on to what it read.

#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "hostile/loopback_socket.hpp"
#include "hostile/trickle.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using support::LoopbackSocket;
using support::Trickle;

struct EndlessBody {
  std::string name;
  std::string head;  // the header and the start of a body far longer than anyone sends
};

// The login body is the start of valid JSON, so that its handler reads on up to its cap.
const EndlessBody kEndlessBodies[] = {
    {"login, declared length",
     "POST /v1/auth/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
     "Content-Length: 1000000000\r\n\r\n{\"email\":\""},
    {"login, chunked",
     "POST /v1/auth/login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
     "40000000\r\n{\"email\":\""},
    {"probe, declared length",
     "POST /healthz HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000\r\n\r\n"},
    {"catalogue, chunked",
     "GET /v1/products HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n"},
};

std::string statusLine(const std::string& received) {
  return received.substr(0, received.find("\r\n"));
}

TEST(EndlessBodies, TrickledBodiesEndAtTheRequestDeadline) {
  support::ServedApi server;
  std::vector<Trickle> trickles;
  for (const EndlessBody& body : kEndlessBodies) {
    Trickle trickle(LoopbackSocket(server.port()), "a");
    // The header goes at once; only the body trickles.
    ASSERT_EQ(trickle.socket.sendSome(body.head), static_cast<long>(body.head.size()));
    trickles.push_back(std::move(trickle));
  }
  support::trickleUntilClosed(trickles, 500ms, 40s);
  for (std::size_t i = 0; i < trickles.size(); ++i) {
    const Trickle& trickle = trickles[i];
    const std::string& name = kEndlessBodies[i].name;
    ASSERT_TRUE(trickle.closedAt) << name;
    std::cout << name << ": closed after " << trickle.secondsOpen() << " s, answer \""
              << statusLine(trickle.received) << "\"\n";
    EXPECT_GE(trickle.secondsOpen(), 29.0) << name;
    EXPECT_LE(trickle.secondsOpen(), 33.0) << name;
  }
}

TEST(EndlessBodies, PouredBodiesEndAtTheBodyCapOrDrainBoundWithoutGrowingTheServer) {
  support::ServedApi server;
  // Warm the server up first: its first requests allocate what it keeps for good.
  for (const EndlessBody& body : kEndlessBodies) {
    LoopbackSocket socket(server.port());
    support::pour(socket, body.head, 'a', 1 << 20, "", 10, 0);
  }
  const long before = server.residentKiB();
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    for (const EndlessBody& body : kEndlessBodies) {
      LoopbackSocket socket(server.port());
      const support::Poured poured = support::pour(socket, body.head, 'a', 1UL << 40, "", 20, 0);
      if (round == 0) {
        std::cout << body.name << ": \"" << statusLine(poured.received) << "\", closed after "
                  << poured.sent << " bytes in " << poured.seconds << " s\n";
      }
      ASSERT_TRUE(poured.closed) << body.name << ": still reading after " << poured.sent
                                 << " bytes";
      // Far from the 30 s request deadline: the server stopped reading by itself.
      EXPECT_LT(poured.seconds, 10.0) << body.name;
      // Its own bounds plus what the loopback socket buffers hold.
      EXPECT_LT(poured.sent, 64UL << 20) << body.name;
    }
  }
  const long after = server.residentKiB();
  std::cout << "resident " << before << " KiB before, " << after << " KiB after " << kRounds
            << " rounds\n";
  if (support::kResidentMemoryTellsAboutTheServer) {
    EXPECT_LT(after - before, 16 * 1024) << "KiB";
  }
  EXPECT_EQ(support::timedGet(server.port(), "/healthz").status, 200);
}

}  // namespace
}  // namespace qora
