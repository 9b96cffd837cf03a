#pragma once

#include <libpq-fe.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "platform/pg/cancel_worker.hpp"
#include "platform/pg/database_settings.hpp"
#include "platform/pg/row.hpp"
#include "platform/pg/socket_wait.hpp"
#include "platform/pg/statement.hpp"

namespace qora::pg {

// One server connection, driven by the loop that opened it and used by one caller at a time.
// It runs in pipeline mode: a statement's prepare (on first use), execution and sync go out
// in one write, so every statement costs one round trip.
class Connection {
 public:
  // Connects without blocking (see dial()) and readies the connection.
  static Task<Result<std::unique_ptr<Connection>>> open(Context& ctx, asio::io_context& io,
                                                        const DatabaseSettings& settings,
                                                        CancelWorker& canceller);

  Connection(ConnHandle conn, Socket socket, const DatabaseSettings& settings,
             CancelWorker& canceller);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // Runs `statement` (prepared here on its first use) and returns its first row. A server
  // error leaves the connection usable; when `ctx` ends mid-statement the statement is
  // cancelled on the server and the connection is no longer reusable.
  Task<Result<Row>> queryRow(Context& ctx, const Statement& statement,
                             std::span<const std::string_view> params);
  // Sends every query at once, each with a sync of its own, and reads their first rows in
  // order: one round trip for all, and each ends as it would alone, so one failing leaves the
  // others be. When the connection fails or `ctx` ends, the queries not yet answered end with
  // that error and the connection is no longer reusable.
  Task<std::vector<Result<Row>>> queryRows(Context& ctx, std::span<const Query> queries);
  // One round trip with an empty statement.
  Task<Error> ping(Context& ctx);

  // False once the connection failed, was abandoned mid-statement or was left inside a
  // transaction: then it must not serve anyone else.
  bool reusable() const;
  // For a connection lying idle in the pool: nothing may arrive on its socket, so input
  // waiting (a server's goodbye, say) or a hang-up means it is dead or out of step.
  bool quietWhileIdle() const;
  // True once the server went away under the connection or said that it is no longer the one
  // to use (shutting down, recovering, read-only): other connections to it are suspect too.
  bool lostServer() const { return lostServer_; }
  // The server this connection reached, "host:port".
  const std::string& server() const { return server_; }
  // When the statement under way was sent; the end of time while none is.
  Context::Clock::time_point inFlightSince() const {
    return inFlight_ ? inFlightSince_ : Context::Clock::time_point::max();
  }

  // Gives the connection up while a caller may be using it: the pool no longer uses its server.
  // A statement under way ends at once with `reason` (no cancel request: the server may not
  // answer one) and the connection never serves again.
  void sever(Error reason);
  bool severed() const { return static_cast<bool>(severed_); }

 private:
  // The outcome of one pipeline up to its sync point.
  struct Exchange {
    Row::ResultHandle result;  // of the command asked for
    Error error;               // the first failure
    int failedCommand = -1;    // index of the command that failed, -1 for none
    bool interrupted = false;  // the caller's context ended first
  };

  // Queues `statement` and its sync; `preparing` tells whether its prepare went with it.
  Error send(const Statement& statement, std::span<const std::string_view> params, bool& preparing);
  // Reads the results of the statement sent first of those not yet read, up to its sync.
  Result<Row> received(const Statement& statement, bool preparing, Exchange exchange);
  Task<Exchange> roundTrip(Context& ctx, int wantedCommand);
  Task<Error> loadTextTypes(Context& ctx);
  Error bindParams(std::span<const std::string_view> params);
  std::uint64_t textColumnsOf(const PGresult* result) const;
  // The one row a statement answered, or why there is none.
  Result<Row> rowOf(const Statement& statement, Exchange exchange) const;
  // The connection failed: the error libpq reports, and no more reuse.
  Error failure();
  // The caller's context ended mid-statement: cancel it on the server, never reuse.
  Error abandon(const Error& ended);
  // Waits for the socket as roundTrip() needs; ends early with the reason of sever().
  Task<Error> awaitSocket(Context& ctx, WaitType what);

  ConnHandle conn_;
  Socket socket_;  // after conn_: closed before libpq finishes the connection
  const DatabaseSettings& settings_;
  CancelWorker& canceller_;
  CancelHandle cancel_;
  const std::string server_;
  std::vector<std::string> prepared_;  // statement names prepared on this connection
  std::vector<Oid> textTypes_;         // the database's own types sent as plain text, sorted
  std::string paramText_;              // parameters, each followed by a NUL, reused
  std::vector<const char*> paramValues_;
  bool inFlight_ = false;  // a statement is on the wire
  Context::Clock::time_point inFlightSince_{};
  bool broken_ = false;
  bool lostServer_ = false;
  Error severed_;  // why sever() gave the connection up
};

}  // namespace qora::pg
