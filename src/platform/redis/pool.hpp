#pragma once

#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/loop.hpp"
#include "platform/redis/connection.hpp"

namespace qora::redis {

class Pool;

// A connection taken from the pool for one command's round trip; given back when the lease ends.
// A connection that is not open yet stands for room in the pool to open one.
class Lease {
 public:
  Lease(Lease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& connection() { return *connection_; }

 private:
  friend class Pool;
  Lease(Pool& pool, std::unique_ptr<Connection> connection)
      : pool_(&pool), connection_(std::move(connection)) {}

  Pool* pool_;  // null once moved from
  std::unique_ptr<Connection> connection_;
};

// The connections of one loop. Used only on that loop's thread.
class Pool {
 public:
  Pool(Loop& loop, std::shared_ptr<const Settings> settings);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  Loop& loop() { return loop_; }
  const Options& options() const { return settings_->options; }
  bool followsSentinels() const { return settings_->sentinel.has_value(); }

  // A connection of this pool was opened to `server`. When that is not the server the others
  // were opened to (the Sentinels named a new master), the idle ones are dropped, and those in
  // use are dropped when they come back.
  void opened(const Address& server);

  // An idle connection, else a new unopened one while the pool has room, else the first one
  // given back to the pool after the commands already waiting.
  Task<Result<Lease>> acquire(Context& ctx);
  // Fails the waiting commands and closes the idle connections; connections in use are closed
  // when they come back. Later commands fail with ErrClosed().
  void close();

 private:
  friend class Lease;
  struct Waiter;
  using WaiterHook = boost::intrusive::list_base_hook<>;
  // Commands waiting for a connection, first come first served.
  using Waiters = boost::intrusive::list<Waiter, boost::intrusive::base_hook<WaiterHook>>;

  std::optional<Lease> take();
  void release(std::unique_ptr<Connection> connection);
  void dropIdle();
  Waiter* popWaiter();

  Loop& loop_;
  const std::shared_ptr<const Settings> settings_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::optional<Address> server_;  // of the latest connection opened
  std::size_t open_ = 0;           // idle and leased
  Waiters waiters_;
  std::size_t unreplaced_ = 0;  // connections dropped for a failure or a new master
  bool closed_ = false;
};

}  // namespace qora::redis
