#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "platform/pg/pool_metrics.hpp"
#include "platform/pg/row.hpp"
#include "platform/pg/statement.hpp"

namespace qora::pg {

class Shard;

// The error of calls made after close().
const Error& ErrClosed();
// The kind of the server's refusals of a value as data (SQLSTATE class 22: a parameter that
// is no valid text of its type, say).
const Error& ErrInvalidData();

// The process's PostgreSQL pool: one share of connections (a shard) per loop of the group,
// each used only on its loop. A caller whose own shard has nothing free runs its statement on
// another loop's shard that has, so no statement waits while a connection of the process is
// idle or may still be opened; when none is, quick statements go behind others' on a connection
// in use (see Shard). Safe to call from every loop at once.
class Database {
 public:
  // Parses and checks the URL; opens no connection, except the minimum the URL may ask for,
  // which the loops open in the background once they run. Pool settings are read from the
  // URL's query (pool_max_conns, pool_min_conns, pool_max_conn_lifetime,
  // pool_max_conn_idle_time, pool_health_check_period, pool_max_conn_lifetime_jitter,
  // pool_statement_cache, pool_pipeline_depth); the rest goes to libpq. Error messages never
  // contain the password.
  static Result<std::unique_ptr<Database>> Open(LoopGroup& loops, std::string_view url,
                                                PoolMetrics metrics = {});

  struct PrivateTag {};
  Database(PrivateTag, std::vector<std::shared_ptr<Shard>> shards);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Posts nothing to the loops and waits for none: call close() first, while they run.
  ~Database();

  // Runs `statement` with text parameters (types inferred by the server) and returns the first
  // row, or exactly ErrNoRows() when there is none. Call on a thread of one of the group's
  // loops. When `ctx` ends first, the error Is() the context's error.
  Task<Result<Row>> queryRow(Context& ctx, const Statement& statement,
                             std::span<const std::string_view> params);
  // Runs `queries` on one connection in one round trip, as if each ran alone, and returns
  // their first rows in order: one failing, or finding no row, leaves the others be. For reads
  // only: all are sent before any answer is seen. When `ctx` ends first, the queries not yet
  // answered end with the context's error.
  Task<std::vector<Result<Row>>> queryRows(Context& ctx, std::span<const Query> queries);
  // One round trip on a pooled connection, opened if needed; while every connection is busy
  // and the server answered one of them within the last second, none.
  Task<Error> ping(Context& ctx);

  // The connections the pool opens at most, with one probe beside them on each loop.
  std::size_t maxConnections() const;

  // From a thread that is not one of the loops, while they run: stops every shard on its own
  // loop and returns once all connections are finished. Later calls fail with ErrClosed().
  void close();

 private:
  std::shared_ptr<Shard> shardOfThisLoop() const;
  // The shard of another loop with the most idle connections and free slots, if any has one;
  // else, for a `quick` caller that home has no room for either, the one whose connections in
  // use take the most more callers.
  std::shared_ptr<Shard> lenderFor(const Shard& home, bool quick) const;
  // Runs `operation(shard, ctx, offered)` on `home`, or on a lender when home has nothing free
  // or a peer offers a connection while the caller waits.
  template <class R, class Operation>
  Task<R> run(Shard& home, Context& ctx, bool quick, Operation operation);

  std::vector<std::shared_ptr<Shard>> shards_;
  std::atomic<bool> closed_{false};
};

}  // namespace qora::pg
