#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "httpapi/account_store.hpp"
#include "platform/known_admins.hpp"
#include "platform/login_counters.hpp"
#include "platform/pg/database.hpp"
#include "platform/redis/client.hpp"

namespace qora::platform {

// The two backing services, made once per process and shared by every request, and the account
// store built on them: accounts in PostgreSQL, sessions in Redis.
class Dependencies final : public httpapi::AccountStore {
 public:
  // Builds the PostgreSQL pool and the Redis client without touching the network. Fails only
  // when the database URL or its settings are refused ("configure database pool: …").
  // With `sentinel`, the Redis master is found through Sentinels and `redisAddr` is not used.
  // With `registry`, both clients record into it.
  static Result<std::unique_ptr<Dependencies>> Connect(
      LoopGroup& loops, std::string_view databaseURL, std::string redisAddr,
      std::string redisPassword, std::optional<redis::SentinelSettings> sentinel = std::nullopt,
      metrics::Registry* registry = nullptr);

  Dependencies(std::unique_ptr<pg::Database> database, std::unique_ptr<redis::Client> redis);
  Dependencies(const Dependencies&) = delete;
  Dependencies& operator=(const Dependencies&) = delete;
  ~Dependencies();

  // Pings PostgreSQL, then Redis, within 2 s at most: "database: …" or "redis: …" on failure.
  Task<Error> Ready(Context& ctx);
  // Closes the pool, then the Redis client. Call while the loops run, from outside them.
  void Close();
  // The most connections to PostgreSQL and Redis that the clients open at once.
  std::size_t connectionsNeeded() const;

  // Accounts (PostgreSQL).
  Task<Result<domain::Account>> CreateAccount(Context& ctx, std::string_view email,
                                              std::string_view passwordHash) override;
  Task<Result<domain::LoginAccount>> AccountForLogin(Context& ctx, std::string_view email) override;
  Task<Result<domain::AccountOverview>> AccountOverview(Context& ctx,
                                                        std::string_view accountID) override;
  Task<Result<domain::AdminOverview>> AdminOverview(Context& ctx) override;

  // Sessions (Redis, and the account's row in PostgreSQL).
  Task<Error> CreateSession(Context& ctx, std::string_view token, std::string_view accountID,
                            std::chrono::seconds lifetime) override;
  Task<Result<domain::Account>> AccountBySession(Context& ctx, std::string_view token) override;
  Task<httpapi::SessionRead<domain::AccountOverview>> OverviewBySession(
      Context& ctx, std::string_view token) override;
  Task<httpapi::SessionRead<domain::AdminOverview>> AdminOverviewBySession(
      Context& ctx, std::string_view token) override;
  Task<Error> DeleteSession(Context& ctx, std::string_view token) override;

  // The login throttle's counters, in the sessions' Redis.
  httpapi::ThrottleCounters& loginCounters() { return loginCounters_; }

 private:
  // The account id that the session's key holds; ErrNil() when there is none.
  Task<Result<std::string>> SessionAccountID(Context& ctx, std::string_view token);

  std::unique_ptr<pg::Database> database_;
  std::unique_ptr<redis::Client> redis_;
  LoginCounters loginCounters_{*redis_};
  KnownAdmins knownAdmins_;
};

}  // namespace qora::platform
