/*
 * Builds, probes and closes the PostgreSQL and Redis clients, PostgreSQL first each time. With a
 * registry, Connect has both clients' metrics defined there, so it must run before that registry
 * is sealed; without one, default-made metrics are passed instead.
 */
#include "platform/dependencies.hpp"

#include <chrono>

namespace qora::platform {

namespace {
constexpr std::chrono::seconds kReadyTimeout{2};
}  // namespace

Result<std::unique_ptr<Dependencies>> Dependencies::Connect(
    LoopGroup& loops, std::string_view databaseURL, std::string redisAddr,
    std::string redisPassword, std::optional<redis::SentinelSettings> sentinel,
    metrics::Registry* registry) {
  const pg::PoolMetrics poolMetrics =
      registry != nullptr ? pg::PoolMetrics::define(*registry) : pg::PoolMetrics{};
  Result<std::unique_ptr<pg::Database>> database =
      pg::Database::Open(loops, databaseURL, poolMetrics);
  // Returning here means that no Redis client is created when the database settings are refused.
  if (!database) {
    return Error::Wrap("configure database pool: ", database.error());
  }
  const redis::ClientMetrics redisMetrics =
      registry != nullptr ? redis::ClientMetrics::define(*registry) : redis::ClientMetrics{};
  auto redis = redis::Client::Create(loops, std::move(redisAddr), std::move(redisPassword), {},
                                     std::move(sentinel), redisMetrics);
  return std::make_unique<Dependencies>(std::move(*database), std::move(redis));
}

// The Redis pointer must not be null: loginCounters_ is initialized from *redis_, which works
// because redis_ is declared before it.
Dependencies::Dependencies(std::unique_ptr<pg::Database> database,
                           std::unique_ptr<redis::Client> redis)
    : database_(std::move(database)), redis_(std::move(redis)) {}

Dependencies::~Dependencies() = default;

Task<Error> Dependencies::Ready(Context& ctx) {
  // One deadline covers both pings: if PostgreSQL answers after 1.5 s, Redis has 0.5 s left.
  Context probe(ctx, Context::Clock::now() + kReadyTimeout);
  const Error database = co_await database_->ping(probe);
  if (database) {
    co_return Error::Wrap("database: ", database);
  }
  const Error redis = co_await redis_->ping(probe);
  if (redis) {
    co_return Error::Wrap("redis: ", redis);
  }
  co_return Error();
}

std::size_t Dependencies::connectionsNeeded() const {
  return database_->maxConnections() + redis_->maxConnections();
}

void Dependencies::Close() {
  database_->close();
  redis_->close();
}

}  // namespace qora::platform
