#include "httpapi/client_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/server.hpp"
#include "support/loop_runner.hpp"
#include "support/raw_http.hpp"

namespace qora::httpapi {
namespace {

// Answers with the client that the request counts for, behind proxies `trusted`.
http::Handler namingClient(std::vector<IpRange> trusted) {
  return [trusted = std::move(trusted)](http::Response& w, http::Request& r) -> Task<void> {
    w.write(clientKey(r, trusted));
    co_return;
  };
}

std::string clientSeenBy(std::uint16_t port, const std::string& headerLines) {
  support::RawClient client(port);
  const auto answer = client.roundTrip(support::get("/", headerLines));
  return answer ? answer->body : "no answer";
}

TEST(ClientKey, RightmostEntryPastTheTrustedProxies) {
  const support::TestServer server(
      namingClient({*IpRange::parse("127.0.0.1"), *IpRange::parse("10.0.0.0/8")}));
  const struct {
    std::string headers;
    std::string client;
  } cases[] = {
      {"", "127.0.0.1"},
      {"X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
      {"X-Forwarded-For:  203.0.113.7 ,10.1.1.1\r\n", "203.0.113.7"},
      // What the client wrote itself comes first: only the rightmost entry is believed.
      {"X-Forwarded-For: 198.51.100.1, 203.0.113.7\r\n", "203.0.113.7"},
      {"X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
      {"X-Forwarded-For: 10.2.2.2, 10.1.1.1\r\n", "10.2.2.2"},
      {"X-Forwarded-For: 203.0.113.7, not-an-address\r\n", "127.0.0.1"},
      {"X-Forwarded-For: 203.0.113.7, [2001:db8::1]\r\n", "127.0.0.1"},
      {"X-Forwarded-For: 203.0.113.7,\r\n", "127.0.0.1"},
      {"X-Forwarded-For: 2001:db8:1:2:3:4:5:6\r\n", "2001:db8:1:2::/64"},
      {"X-Forwarded-For: ::ffff:203.0.113.9\r\n", "203.0.113.9"},
      {"X-Real-IP: 203.0.113.7\r\nTrue-Client-IP: 203.0.113.8\r\n", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientSeenBy(server.port(), c.headers), c.client) << c.headers;
  }
}

TEST(ClientKey, UntrustedPeerIsItsOwnClient) {
  const support::TestServer server(namingClient({*IpRange::parse("10.0.0.0/8")}));
  EXPECT_EQ(clientSeenBy(server.port(), "X-Forwarded-For: 203.0.113.7\r\n"), "127.0.0.1");
}

// An IPv6 listener sees an IPv4 client as an IPv4-mapped peer: it counts as the IPv4 address,
// and as a trusted proxy when that address is one.
TEST(ClientKey, MappedPeerCountsAsItsIPv4Address) {
  support::RunningLoops loops;
  http::Server server(loops.group(), namingClient({*IpRange::parse("127.0.0.1")}));
  if (const Error failed = server.listen("[::ffff:127.0.0.1]:0")) {
    GTEST_SKIP() << failed.message();
  }
  server.serve();
  EXPECT_EQ(clientSeenBy(server.port(), ""), "127.0.0.1");
  EXPECT_EQ(clientSeenBy(server.port(), "X-Forwarded-For: 203.0.113.7\r\n"), "203.0.113.7");
}

}  // namespace
}  // namespace qora::httpapi
