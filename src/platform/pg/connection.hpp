#pragma once

#include <libpq-fe.h>

#include <deque>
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

// One server connection, driven by the loop that opened it. It runs in pipeline mode: a
// statement's prepare (on first use), execution and sync go out in one write, so every
// statement costs one round trip. Several callers may have statements on the wire at once; the
// answers come back in the order sent, and the first caller still waiting reads them for
// everyone behind it, handing each its own.
class Connection {
 public:
  using Clock = Context::Clock;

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
  // error leaves the connection usable. When `ctx` ends mid-statement the caller leaves at
  // once: its answer is read and dropped if others still wait on the connection, else the
  // statement is cancelled on the server and the connection is no longer reusable.
  Task<Result<Row>> queryRow(Context& ctx, const Statement& statement,
                             std::span<const std::string_view> params);
  // Sends every query at once, each with a sync of its own, and reads their first rows in
  // order: one round trip for all, and each ends as it would alone, so one failing leaves the
  // others be. When the connection fails or `ctx` ends, the queries not yet answered end with
  // that error, as for queryRow().
  Task<std::vector<Result<Row>>> queryRows(Context& ctx, std::span<const Query> queries);
  // One round trip with an empty statement.
  Task<Error> ping(Context& ctx);

  // False while statements are on the wire, and for good once the connection failed, was
  // abandoned mid-statement or was left inside a transaction: then it must not serve anyone
  // else.
  bool reusable() const;
  // False once the connection failed or was given up.
  bool healthy() const;
  // Whether more statements may go out behind those on the wire now: none is owed to a caller
  // who left, and the oldest has waited less than `patience` for its answer.
  bool takesMore(Clock::time_point now, Clock::duration patience) const;
  // Answers are owed for callers who left, and no caller is there to read them: drain().
  bool owesAbandoned() const { return abandoned_ > 0; }
  // Reads and drops the answers owed for callers who left; when `ctx` ends first, cancels the
  // statement running on the server and gives the connection up.
  Task<void> drain(Context& ctx);
  // For a connection lying idle in the pool: nothing may arrive on its socket, so input
  // waiting (a server's goodbye, say) or a hang-up means it is dead or out of step.
  bool quietWhileIdle() const;
  // True once the server went away under the connection or said that it is no longer the one
  // to use (shutting down, recovering, read-only): other connections to it are suspect too.
  bool lostServer() const { return lostServer_; }
  // The server this connection reached, "host:port".
  const std::string& server() const { return server_; }
  // Since when the first statement on the wire has been waiting for its answer; the end of time
  // while none is on the wire.
  Clock::time_point inFlightSince() const {
    return segments_.empty() ? Clock::time_point::max() : headSince_;
  }

  // Gives the connection up while callers may be using it: the pool no longer uses its server.
  // Every statement on the wire ends at once with `reason` (no cancel request: the server may
  // not answer one) and the connection never serves again.
  void sever(Error reason);
  bool severed() const { return static_cast<bool>(severed_); }

 private:
  // The outcome of one statement up to its sync point.
  struct Exchange {
    Row::ResultHandle result;  // of the command asked for
    Error error;               // the first failure
    int failedCommand = -1;    // index of the command that failed, -1 for none
    bool interrupted = false;  // the caller left, or the connection was given up, first
  };
  // A caller with statements on the wire: it waits for their answers, or for its turn to read.
  struct Caller {
    Caller(const Socket::executor_type& executor, std::size_t count)
        : wake(executor, Clock::time_point::max()), answers(count) {}
    asio::steady_timer wake;  // never expires: cancel() tells it something changed
    std::vector<Exchange> answers;
    std::size_t owed = 0;  // answers not in yet
  };
  // One statement and its sync on the wire, in the order sent.
  struct Segment {
    Caller* caller;       // null once the caller left: the answer is read and dropped
    std::size_t answer;   // the caller's answer it fills
    std::string prepare;  // the name prepared with it; empty when none was
  };
  // What has been read of the first segment's answer.
  struct Cursor {
    Exchange exchange;
    int command = 0;
    bool afterNull = false;
  };

  // Queues `statement` and its sync; `preparing` tells whether its prepare went with it.
  Error send(const Statement& statement, std::span<const std::string_view> params, bool& preparing);
  // Puts a statement sent for `caller` in line for its answer.
  void enqueue(Caller& caller, std::size_t answer, std::string prepare);
  // Waits until every answer of `caller` is in, reading them when its turn comes.
  Task<void> await(Context& ctx, Caller& caller);
  // Reads up to the next sync point and hands the answer to its caller. An error when `ctx`
  // ended first, or the connection failed (every caller then got the failure).
  Task<Error> readNext(Context& ctx);
  // The first segment's answer is complete.
  void complete();
  // The caller leaves with answers still owed, because its context ended.
  void leave(Caller& caller, const Error& ended);
  Caller* firstWaiting() const;
  // The connection answers nothing more: the first segment ends with `first`, every other one
  // with `rest`, and no caller waits any longer.
  void giveUp(Exchange first, const Error& rest);
  Task<Error> loadTextTypes(Context& ctx);
  Error bindParams(std::span<const std::string_view> params);
  std::uint64_t textColumnsOf(const PGresult* result) const;
  // The one row a statement answered, or why there is none.
  Result<Row> rowOf(const Statement& statement, Exchange exchange) const;
  // The connection failed: the error libpq reports, and no more reuse.
  Error failure();
  // Nobody waits for the statements on the wire: cancel them on the server, never reuse.
  void abandon();
  // Waits for the socket as readNext() needs; ends early with the reason of sever().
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
  std::deque<Segment> segments_;   // on the wire, the oldest first
  Clock::time_point headSince_{};  // when the first segment began to wait for its answer
  std::size_t abandoned_ = 0;      // segments whose callers left
  Caller* reader_ = nullptr;       // the caller reading the answers for everyone
  Cursor cursor_;
  bool unread_ = false;  // input may have arrived since the last read with nobody waiting for it
  bool broken_ = false;
  bool lostServer_ = false;
  Error severed_;  // why sever() gave the connection up
};

}  // namespace qora::pg
