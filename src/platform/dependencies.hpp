#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "platform/pg/database.hpp"
#include "platform/redis/client.hpp"

namespace qora::platform {

// The two backing services, made once per process and shared by every request.
class Dependencies {
 public:
  // Builds the PostgreSQL pool and the Redis client without touching the network. Fails only
  // when the database URL or its settings are refused ("configure database pool: …").
  static Result<std::unique_ptr<Dependencies>> Connect(LoopGroup& loops,
                                                       std::string_view databaseURL,
                                                       std::string redisAddr,
                                                       std::string redisPassword);

  Dependencies(std::unique_ptr<pg::Database> database, std::unique_ptr<redis::Client> redis);
  Dependencies(const Dependencies&) = delete;
  Dependencies& operator=(const Dependencies&) = delete;
  ~Dependencies();

  // Pings PostgreSQL, then Redis, within 2 s at most: "database: …" or "redis: …" on failure.
  Task<Error> Ready(Context& ctx);
  // Closes the pool, then the Redis client. Call while the loops run, from outside them.
  void Close();

 protected:
  pg::Database& database() { return *database_; }
  redis::Client& redis() { return *redis_; }

 private:
  std::unique_ptr<pg::Database> database_;
  std::unique_ptr<redis::Client> redis_;
};

}  // namespace qora::platform
