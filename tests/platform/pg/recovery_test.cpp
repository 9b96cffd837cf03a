#include <cstdlib>
#include <thread>

#include "pg_fixture.hpp"

namespace qora::pg::support {
namespace {

// Stops the test server and makes sure it runs again when the test ends, whatever happens.
class ServerOutage {
 public:
  explicit ServerOutage(std::string services) : services_(std::move(services)) {
    stopped_ = run("stop") == 0;
  }
  ServerOutage(const ServerOutage&) = delete;
  ServerOutage& operator=(const ServerOutage&) = delete;
  ~ServerOutage() {
    if (stopped_) {
      run("start");
    }
  }

  bool stopped() const { return stopped_; }
  bool restart() {
    stopped_ = run("start") != 0;
    return !stopped_;
  }

 private:
  int run(const std::string& action) const {
    return std::system((services_ + " " + action + " postgres").c_str());
  }

  std::string services_;
  bool stopped_ = false;
};

class Recovery : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    const char* services = std::getenv("QORA_TEST_SERVICES");
    ASSERT_NE(services, nullptr) << "QORA_TEST_SERVICES is not set: run the pg tests through "
                                    "the project's test command";
    services_ = services;
  }

  std::string services_;
};

TEST_F(Recovery, PoolServesAgainAfterTheServerRestarts) {
  open("pool_max_conns=2");
  const OwnedStatement answer("answer", "SELECT 42::int8");
  ASSERT_TRUE(query(answer.view()));
  ASSERT_FALSE(ping());

  ServerOutage outage(services_);
  ASSERT_TRUE(outage.stopped());
  const Error down = ping(2s);
  ASSERT_TRUE(down);
  EXPECT_FALSE(down.Is(ErrDeadlineExceeded())) << down.message();

  ASSERT_TRUE(outage.restart());
  // The first call may still meet a dead connection; soon after, calls succeed again.
  const Clock::time_point restarted = Clock::now();
  Error failed = ping(2s);
  while (failed && Clock::now() - restarted < 10s) {
    std::this_thread::sleep_for(100ms);
    failed = ping(2s);
  }
  EXPECT_FALSE(failed) << failed.message();
  EXPECT_LT(Clock::now() - restarted, 5s);
  // Statements are prepared anew on the new connections.
  const auto row = query(answer.view());
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row->int64(0), 42);
}

}  // namespace
}  // namespace qora::pg::support
