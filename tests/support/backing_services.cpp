/*
 * Gives tests direct access to the PostgreSQL and Redis servers behind the API, and a way to stop
 * and start them. Addresses and the Redis password come from the environment through testEnv.
 * Failed connections, statements and commands are reported as test failures and not thrown, so
 * callers go on with an empty result. Each session owns one connection from construction to
 * destruction.
 */
#include "support/backing_services.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace qora::support {

std::string testEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test.sh";
    return {};
  }
  return value;
}

void services(const std::string& action, const std::string& service) {
  const std::string command = testEnv("QORA_TEST_SERVICES") + " " + action + " " + service;
  // ASSERT_EQ returns from this function only; the calling test goes on unless it checks for a
  // fatal failure itself.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

SqlSession::SqlSession() : conn_(PQconnectdb(testEnv("QORA_TEST_DATABASE_URL").c_str())) {
  EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
}

SqlSession::~SqlSession() {
  PQfinish(conn_);
}

std::string SqlSession::exec(const std::string& sql, const std::vector<std::string>& params) {
  // These pointers borrow from params, which outlives the call. With no parameter types passed,
  // the server infers them, so a statement may need a cast such as $1::text[].
  std::vector<const char*> values;
  for (const std::string& param : params) {
    values.push_back(param.c_str());
  }
  PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      << sql << ": " << PQresultErrorMessage(result);
  std::string first;
  // The value belongs to the result, so it is copied before PQclear. An SQL NULL also reads as "",
  // just like no row.
  if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) {
    first = PQgetvalue(result, 0, 0);
  }
  PQclear(result);
  return first;
}

RedisSession::RedisSession() {
  const std::string address = testEnv("QORA_TEST_REDIS_ADDR");
  const std::size_t colon = address.rfind(':');
  context_ = redisConnect(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1)));
  EXPECT_TRUE(context_ != nullptr && context_->err == 0);
  // Authentication comes first so that later commands run on an authenticated connection.
  command({"auth", testEnv("QORA_TEST_REDIS_PASSWORD")});
}

RedisSession::~RedisSession() {
  redisFree(context_);
}

std::string RedisSession::command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  // Explicit lengths let arguments hold spaces or zero bytes and still arrive whole.
  std::vector<std::size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  // A null reply means the exchange itself failed. An error sent by the server is an ordinary
  // reply and comes back as its text through the default branch.
  if (reply == nullptr) {
    ADD_FAILURE() << "redis: " << context_->errstr;
    return {};
  }
  std::string text;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      text = std::to_string(reply->integer);
      break;
    case REDIS_REPLY_NIL:
      text = "(nil)";
      break;
    default:
      text.assign(reply->str == nullptr ? "" : reply->str, reply->len);
      break;
  }
  freeReplyObject(reply);
  return text;
}

std::string unique(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The clock separates this run from earlier ones, and the atomic counter separates calls within
  // one clock tick, also across threads: "scale-" becomes "scale-<ticks>-0", then
  // "scale-<ticks>-1".
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return prefix + std::to_string(now) + "-" + std::to_string(counter++);
}

}  // namespace qora::support
