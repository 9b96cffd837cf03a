// Nothing secret may reach the log stream or standard error: not the passwords users send, not
// their hashes, not session tokens, not the passwords of PostgreSQL and Redis, whether things go
// well or fail. Every ChildProcess checks its own output when it ends; this test drives the
// binary through the paths that handle secrets and checks that the scan had output to look at.

#include "support/secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostile/account_requests.hpp"
#include "support/backing_services.hpp"
#include "support/served_api.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What a process wrote, checked for every recorded secret.
void expectNoSecrets(support::ChildProcess& process, const std::string& name) {
  const std::string written = process.output() + process.errors();
  for (const std::string& leaked : support::secretsIn(written)) {
    ADD_FAILURE() << name << " wrote a secret: " << support::masked(leaked);
  }
}

// "host:port" of the test database.
std::string databaseHostPort() {
  const std::string url = support::testEnv("QORA_TEST_DATABASE_URL");
  const std::size_t at = url.rfind('@');
  return url.substr(at + 1, url.find('/', at) - at - 1);
}

std::string percentEncodedEveryByte(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
  }
  return out;
}

TEST(Secrets, ScanFindsEveryFormOfARecordedSecret) {
  support::recordSecret("sc%41n-me \"quoted\"");
  for (const std::string text : {"...sc%41n-me \"quoted\"...", "...scAn-me \"quoted\"...",
                                 R"({"error":"scAn-me \"quoted\""})"}) {
    EXPECT_THAT(support::secretsIn(text), ::testing::Not(::testing::IsEmpty())) << text;
  }
  EXPECT_THAT(support::secretsIn("scAn-me quoted"), ::testing::IsEmpty());
}

TEST(Secrets, NoPasswordHashTokenOrServicePasswordIsWritten) {
  // Characters that JSON escapes and that URLs encode.
  const std::string password = "Tr0ub4dor&3 \"quoted\" \\ /%41 <ü>";
  const std::string wrongPassword = "not-the-password-%21-&";
  const std::string tooShort = "short%21";
  const std::string email = support::unique("secret-") + "@example.com";
  for (const std::string& secret : {password, wrongPassword, tooShort}) {
    support::recordSecret(secret);
  }

  {
    support::ServedApi server;
    const auto send = [&server](const std::string& request) {
      return support::exchange(server.port(), request);
    };
    const support::ParsedResponse registered =
        send(support::credentialsPost("/v1/auth/register", email, password));
    ASSERT_EQ(registered.status, 201) << registered.body;
    const std::string hash =
        support::SqlSession().exec("SELECT password_hash FROM users WHERE email = $1", {email});
    ASSERT_THAT(hash, ::testing::StartsWith("$2a$"));
    support::recordSecret(hash);
    support::recordSecret(hash.substr(7));  // salt and digest without the cost prefix
    support::recordSecret(support::sessionToken(registered));

    const support::ParsedResponse loggedIn =
        send(support::credentialsPost("/v1/auth/login", email, password));
    ASSERT_EQ(loggedIn.status, 200) << loggedIn.body;
    const std::string token = support::sessionToken(loggedIn);
    support::recordSecret(token);
    const std::string forged = "forged-session-token-0123456789abcdefghijklmnop";
    support::recordSecret(forged);

    const struct {
      std::string request;
      int status;
    } steps[] = {
        {support::credentialsPost("/v1/auth/login", email, wrongPassword), 401},
        {support::credentialsPost("/v1/auth/login", "nobody-" + email, password), 401},
        {support::credentialsPost("/v1/auth/register", email, password), 409},
        {support::credentialsPost("/v1/auth/register", "other-" + email, tooShort), 400},
        {support::getWithSession("/v1/me", token), 200},
        {support::getWithSession("/v1/admin/overview", token), 403},
        {support::getWithSession("/v1/me", forged), 401},
        {"POST /v1/auth/logout HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nCookie: qora_session=" +
             token + "\r\n\r\n",
         204},
        {support::getWithSession("/v1/me", token), 401},
        {support::get("/readyz"), 200},
    };
    for (const auto& step : steps) {
      EXPECT_EQ(send(step.request).status, step.status) << step.request;
    }
    expectNoSecrets(server.process(), "the server");
    EXPECT_THAT(server.process().output(), HasSubstr("QORA API listening"));
  }

  // Starts that fail, or that fail later, each with a secret in its settings.
  const struct {
    std::string name;
    support::Environment overrides;
    std::string logged;  // proves there was output to scan
  } starts[] = {
      {"wrong Redis password",
       {{"QORA_REDIS_PASSWORD", "wrong redis pässword%21"}},
       R"("msg":"readiness check failed","error":"redis: WRONGPASS)"},
      {"wrong database password",
       {{"QORA_DATABASE_URL", "postgres://qora:n0t%2Fthe%40pass%20word@" + databaseHostPort() +
                                  "/qora?sslmode=disable"}},
       R"("msg":"readiness check failed","error":"database: )"},
  };
  for (const auto& start : starts) {
    support::ServedApi server(start.overrides);
    EXPECT_EQ(support::exchange(server.port(), support::get("/readyz")).status, 503);
    // Account requests that hit the failing service, with secrets of their own.
    support::exchange(server.port(),
                      support::credentialsPost("/v1/auth/register", "x-" + email, password));
    support::exchange(server.port(), support::credentialsPost("/v1/auth/login", email, password));
    EXPECT_THAT(server.process().output(), HasSubstr(start.logged)) << start.name;
    expectNoSecrets(server.process(), start.name);
  }
}

TEST(Secrets, RefusedDatabaseUrlsDoNotShowTheRealPassword) {
  const std::string url = support::testEnv("QORA_TEST_DATABASE_URL");
  const std::size_t colon = url.find(':', url.find("://") + 3);
  const std::size_t at = url.rfind('@');
  const std::string password = url.substr(colon + 1, at - colon - 1);
  ASSERT_GE(password.size(), 6u);
  for (const std::string& refused :
       {"postgres://qora:" + password + "@" + databaseHostPort() + "/qora?sslmode=sometimes",
        "postgres://qora:" + percentEncodedEveryByte(password) + "@" + databaseHostPort() +
            "/qora?no_such_option=1"}) {
    support::Environment environment = support::servedEnvironment(support::freePort());
    environment["QORA_DATABASE_URL"] = refused;
    support::ChildProcess process(support::apiBinary(), environment);
    ASSERT_EQ(process.waitExit(5s), 1);
    EXPECT_THAT(process.output(), HasSubstr(R"("msg":"configure dependencies")"));
    expectNoSecrets(process, refused.substr(refused.find('?')));
  }
}

}  // namespace
}  // namespace qora
