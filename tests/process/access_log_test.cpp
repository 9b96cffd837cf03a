// The binary's access log: one record per answered request, after it is sent.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <regex>
#include <string>

#include "process/api_binary.hpp"
#include "support/account_requests.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using support::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// The client's own address, as the server sees its peer.
std::string localAddress(const support::RawClient& client) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Escapes a text for a regular expression.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)");
}

class AccessLog : public ::testing::Test {
 protected:
  // The server, with its database and Redis nowhere: the account routes fail as the store.
  // With `metrics`, the request metrics work out each request's route before the log does.
  ChildProcess& start(bool accessLog, bool metrics = false) {
    port_ = support::freePort();
    support::Environment environment = support::baseEnvironment(port_);
    environment["QORA_ACCESS_LOG"] = accessLog ? "on" : "off";
    if (metrics) {
      environment["QORA_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(support::freePort());
    }
    process_.emplace(QORA_API_BINARY, environment);
    EXPECT_TRUE(process_->waitForOutput("QORA API listening", 5s));
    EXPECT_TRUE(support::answers(static_cast<std::uint16_t>(port_)));
    return *process_;
  }

  // Sends `request` on a connection of its own; returns every byte of the answer and the
  // client's address.
  std::pair<std::string, std::string> exchange(const std::string& request) const {
    support::RawClient client(static_cast<std::uint16_t>(port_));
    const std::string peer = localAddress(client);
    client.send(request);
    return {client.readUntilClose(), peer};
  }

  int port_ = 0;
  std::optional<ChildProcess> process_;
};

TEST_F(AccessLog, OneRecordPerAnswerWithTheRouteNeverTheRawPath) {
  const struct {
    std::string target;
    std::string route;
    int status;
  } cases[] = {
      {"/v1/products", "/v1/products", 200},
      {"/v1/products?ref=mail&token=secret-in-query", "/v1/products", 200},
      {"/v1/%70roducts", "unmatched", 404},
      {"/healthz", "/healthz", 200},
      {"/v1/no/such/path/42", "unmatched", 404},
  };
  for (const bool metrics : {false, true}) {
    SCOPED_TRACE(metrics ? "with the request metrics" : "without them");
    ChildProcess& process = start(true, metrics);
    for (const auto& c : cases) {
      const std::string id = "access-" + std::to_string(&c - cases);
      const auto [answer, peer] =
          exchange(support::get(c.target, "X-Request-Id: " + id + "\r\nConnection: close\r\n"));
      ASSERT_THAT(answer, HasSubstr(" " + std::to_string(c.status) + " ")) << c.target;
      ASSERT_TRUE(process.waitForOutput(R"("request_id":")" + id + "\"", 5s)) << c.target;
      const std::regex record(
          R"(\{"time":"[^"]+","level":"INFO","msg":"request","method":"GET","route":")" +
          literal(c.route) + R"(","status":)" + std::to_string(c.status) +
          R"(,"duration_ms":[0-9]+\.[0-9]{3},"bytes_out":)" + std::to_string(answer.size()) +
          R"(,"request_id":")" + id + R"(","peer":")" + literal(peer) + R"("\}\n)");
      EXPECT_TRUE(std::regex_search(process.output(), record)) << c.target << "\n"
                                                               << process.output();
    }
    const std::string output = process.output();
    EXPECT_THAT(output, Not(HasSubstr("secret-in-query")));
    EXPECT_THAT(output, Not(HasSubstr("%70")));
    EXPECT_THAT(output, Not(HasSubstr("/no/such")));
    // One record each: the probes of the start among them.
    const std::regex recordMessage(R"("msg":"request")");
    const std::ptrdiff_t records = std::distance(
        std::sregex_iterator(output.begin(), output.end(), recordMessage), std::sregex_iterator());
    EXPECT_GE(records, static_cast<std::ptrdiff_t>(std::size(cases)));
    EXPECT_LE(records, static_cast<std::ptrdiff_t>(std::size(cases)) + 50);
    process.signal(SIGTERM);
    EXPECT_EQ(process.waitExit(5s), 0);
  }
}

// A generated ID is the one the record names, and the store's ERROR record of the request
// names it too; with the access log off, neither record changes from what it was.
TEST_F(AccessLog, ErrorRecordsOfARequestCarryItsIdOnlyWhenOn) {
  for (const bool on : {true, false}) {
    ChildProcess& process = start(on);
    const auto [answer, peer] =
        exchange(support::post("/v1/auth/login", support::credentials("someone@example.com"),
                               "Content-Type: application/json\r\nOrigin: "
                               "http://localhost:3000\r\nConnection: close\r\n"));
    ASSERT_THAT(answer, HasSubstr(" 500 ")) << on;
    ASSERT_TRUE(process.waitForOutput(R"("msg":"find account for login")", 10s)) << on;
    process.signal(SIGTERM);
    EXPECT_EQ(process.waitExit(10s), 0);
    const std::string output = process.output();
    std::smatch error;
    ASSERT_TRUE(std::regex_search(
        output, error,
        std::regex(
            R"("level":"ERROR","msg":"find account for login","error":"(?:[^"\\]|\\.)*"(.*)\}\n)")))
        << output;
    if (!on) {
      EXPECT_EQ(error[1].str(), "");
      EXPECT_THAT(output, Not(HasSubstr(R"("msg":"request")")));
      continue;
    }
    const std::string rest = error[1].str();
    std::smatch id;
    ASSERT_TRUE(std::regex_match(rest, id, std::regex(R"x(,"request_id":"([^"]+)")x"))) << rest;
    EXPECT_THAT(output, HasSubstr(R"("msg":"request","method":"POST","route":"/v1/auth/login",)"
                                  R"("status":500,)"));
    EXPECT_THAT(output,
                HasSubstr(R"(,"request_id":")" + id[1].str() + R"(","peer":")" + peer + "\"}"));
  }
}

}  // namespace
}  // namespace qora
