#include "httpapi/client_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/raw_http.hpp"

namespace qora::httpapi {
namespace {

using support::TestServer;

// Answers with the client that the request counts for, behind proxies `trusted`.
http::Handler namingClient(std::vector<IpRange> trusted) {
  return [trusted = std::move(trusted)](http::Response& w, http::Request& r) -> Task<void> {
    w.write(clientKey(r, trusted));
    co_return;
  };
}

std::string clientSeenBy(const TestServer& server, const std::string& headerLines) {
  support::RawClient client(server.port());
  const auto answer = client.roundTrip(support::get("/", headerLines));
  return answer ? answer->body : "no answer";
}

TEST(ClientKey, RightmostEntryPastTheTrustedProxies) {
  const TestServer server(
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
    EXPECT_EQ(clientSeenBy(server, c.headers), c.client) << c.headers;
  }
}

TEST(ClientKey, UntrustedPeerIsItsOwnClient) {
  const TestServer server(namingClient({*IpRange::parse("10.0.0.0/8")}));
  EXPECT_EQ(clientSeenBy(server, "X-Forwarded-For: 203.0.113.7\r\n"), "127.0.0.1");
}

}  // namespace
}  // namespace qora::httpapi
