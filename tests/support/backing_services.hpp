#pragma once

#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct redisContext;

namespace qora::support {

// A variable the test command sets; its absence fails the test.
std::string testEnv(const char* name);

// Runs `$QORA_TEST_SERVICES <action> <service>` ("stop postgres", "start redis").
void services(const std::string& action, const std::string& service);

// A blocking PostgreSQL session on the test's own thread, for setting rows up and looking at
// them from the side.
class SqlSession {
 public:
  SqlSession();  // on QORA_TEST_DATABASE_URL
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;
  ~SqlSession();

  // Runs `sql` with text parameters; the first column of the first row, "" when there is none.
  // A failure fails the test.
  std::string exec(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  pg_conn* conn_;
};

// A blocking Redis session with the test password.
class RedisSession {
 public:
  RedisSession();  // on QORA_TEST_REDIS_ADDR
  RedisSession(const RedisSession&) = delete;
  RedisSession& operator=(const RedisSession&) = delete;
  ~RedisSession();

  // The reply as text: a string, a status, an integer in decimal, or "(nil)".
  std::string command(const std::vector<std::string>& args);

 private:
  redisContext* context_;
};

// A name no other test (or earlier run) uses.
std::string unique(const std::string& prefix);

}  // namespace qora::support
