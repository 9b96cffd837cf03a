#include <gmock/gmock.h>

#include "pg_fixture.hpp"

namespace qora::pg::support {
namespace {

class Connect : public PgTest {
 protected:
  // The test URL's password, as libpq reads it.
  std::string password() const {
    const ConninfoHandle options(PQconninfoParse(url_.c_str(), nullptr));
    for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option) {
      if (std::string_view(option->keyword) == "password" && option->val != nullptr) {
        return option->val;
      }
    }
    return {};
  }
};

TEST_F(Connect, PingOpensAConnectionOnDemand) {
  open();
  const Error failed = ping();
  EXPECT_FALSE(failed) << failed.message();
}

TEST_F(Connect, LooksUpHostNamesOffTheLoop) {
  // "localhost" may list ::1 before 127.0.0.1; libpq tries every address it is given.
  const std::string numeric = "@127.0.0.1:";
  const std::size_t at = url_.find(numeric);
  ASSERT_NE(at, std::string::npos) << "the test URL is expected to name 127.0.0.1";
  url_.replace(at, numeric.size(), "@localhost:");
  open();
  const Error failed = ping();
  EXPECT_FALSE(failed) << failed.message();
}

TEST_F(Connect, FailuresAreOrdinaryErrorsWithoutThePassword) {
  ASSERT_FALSE(password().empty()) << "the test URL is expected to carry a password";
  const struct {
    std::string params;
    std::string messagePart;
  } cases[] = {
      {"port=1", "Connection refused"},
      {"user=qora_no_such_role", "qora_no_such_role"},
      {"dbname=qora_no_such_database", "qora_no_such_database"},
  };
  for (const auto& c : cases) {
    open(c.params);
    const Clock::time_point started = Clock::now();
    const Error failed = ping(5s);
    EXPECT_LT(Clock::now() - started, 2s) << c.params;
    ASSERT_TRUE(failed) << c.params;
    EXPECT_FALSE(failed.Is(ErrDeadlineExceeded())) << c.params;
    EXPECT_THAT(failed.message(), ::testing::HasSubstr(c.messagePart));
    EXPECT_THAT(failed.message(), ::testing::Not(::testing::HasSubstr(password())));
    close();
  }
}

TEST_F(Connect, ConnectEndsWithTheContext) {
  const SilentListener silent;
  open(silent.portParam());
  const Error failed = ping(200ms);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.Is(ErrDeadlineExceeded())) << failed.message();
  EXPECT_EQ(failed.message(), "connect: context deadline exceeded");
}

TEST_F(Connect, ConnectTimeoutFromTheURL) {
  const SilentListener silent;
  open("connect_timeout=2&" + silent.portParam());
  const Clock::time_point started = Clock::now();
  const Error failed = ping(10s);
  const Clock::duration took = Clock::now() - started;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message(), "connect: timeout expired");
}

}  // namespace
}  // namespace qora::pg::support
