#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/loop.hpp"
#include "platform/pg/cancel_worker.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/database_settings.hpp"
#include "platform/pg/pool_metrics.hpp"
#include "platform/pg/row.hpp"
#include "platform/pg/statement.hpp"

namespace qora::pg {

// The pool of one loop: its connections live and are used only on that loop's thread.
// Callers take an idle connection, open one while under the limit, or wait in line.
class Shard : public std::enable_shared_from_this<Shard> {
 public:
  using Clock = Context::Clock;

  Shard(Loop& loop, ShardLimits limits, std::shared_ptr<const DatabaseSettings> settings,
        std::shared_ptr<CancelWorker> canceller, PoolMetrics metrics = {});
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard();

  Loop& loop() const { return loop_; }

  // Starts the upkeep on the loop: opening the minimum of connections, then the periodic
  // health check. Call once, from any thread.
  void start();

  // Call on the shard's loop.
  Task<Result<Row>> queryRow(Context& ctx, const Statement& statement,
                             std::span<const std::string_view> params);
  Task<Error> ping(Context& ctx);

  // On the loop: refuses new work, fails the waiting callers, interrupts the statements and
  // connects under way, finishes every connection and then calls `done`.
  void close(std::function<void()> done);

 private:
  struct Pooled {
    std::unique_ptr<Connection> connection;
    Clock::time_point expiresAt;
    Clock::time_point idleSince;
  };
  struct Waiter;
  class Lease;
  class Scope;

  Task<Result<Lease>> acquire(Context& op);
  Task<Result<Lease>> openInSlot(Context& op);
  Pooled admit(std::unique_ptr<Connection> connection);
  bool fresh(const Pooled& pooled, Clock::time_point now) const;
  void release(Pooled pooled);
  void retire(Pooled pooled);
  void slotFreed();
  void enqueue(Waiter& waiter);
  void dequeue(Waiter& waiter);
  Error explain(const Context& ctx, const Error& error) const;
  Task<void> maintain(std::shared_ptr<Shard> self);
  Task<void> topUp();
  void pruneIdle();
  void retireIdleOn(const std::string& server);
  void finishIfClosed();
  // Brings the pool's gauges up to date with the state now.
  void report();
  // Counts an operation that failed with `error`; `connectionFailed` when it had no usable
  // connection.
  void countFailure(const Error& error, bool connectionFailed);
  // A connection was opened; one that replaces a failed one is a reconnect.
  void countOpened();

  Loop& loop_;
  const ShardLimits limits_;
  const std::size_t waiterCap_;
  const std::shared_ptr<const DatabaseSettings> settings_;
  const std::shared_ptr<CancelWorker> canceller_;
  Context lifetime_;          // ends at close(); every wait of the shard ends with it
  std::vector<Pooled> idle_;  // the most recently used last
  int open_ = 0;              // connections that exist or are being opened
  Waiter* firstWaiter_ = nullptr;
  Waiter* lastWaiter_ = nullptr;
  std::size_t waiting_ = 0;
  bool closed_ = false;
  bool maintaining_ = false;
  std::function<void()> closeDone_;
  std::minstd_rand jitter_;
  const PoolMetrics metrics_;
  // What the gauges were last told.
  struct Reported {
    std::int64_t idle = 0;
    std::int64_t inUse = 0;
    std::int64_t waiters = 0;
  } reported_;
  std::int64_t leased_ = 0;     // connections lent out now
  std::size_t unreplaced_ = 0;  // failed connections dropped and not opened again yet
};

}  // namespace qora::pg
