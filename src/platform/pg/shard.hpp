#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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
// Callers take an idle connection, open one while under the limit, or wait in line. A caller
// whose statements are all quick (Statement::quick) does not wait while a connection in use
// carries only quick statements of fewer callers than the pipeline depth, none of them waiting
// long: it sends its statements behind theirs. Nothing goes behind a statement that may wait on a
// lock or run long, and such a statement goes only to a connection of its own.
//
// With several servers in the URL the pool follows the one that new connections reach: once a
// new connection, on any loop, reaches another server than the one before (the old primary
// failed, was passed over or refused writes), every connection to the old server is let go,
// statements under way included, and its slot goes to the callers waiting. A server frozen
// mid-statement would otherwise hold its connections until the callers' deadlines, with nobody
// left to open a new one; so while callers wait and no connection has come back for a connect
// timeout, the pool opens one more connection through the host list to learn where the primary
// is.
//
// The shards of one database lend to each other: a caller whose own shard has neither an idle
// connection nor a free slot runs its statement on a shard that has (see Database), and a shard
// whose connection comes back with nobody of its own waiting offers it to the first caller
// waiting on another loop. So no caller waits behind a busy connection while another is free.
class Shard : public std::enable_shared_from_this<Shard> {
 public:
  using Clock = Context::Clock;

  Shard(Loop& loop, ShardLimits limits, std::shared_ptr<const DatabaseSettings> settings,
        std::shared_ptr<CancelWorker> canceller, PoolMetrics metrics = {});
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard();

  Loop& loop() const { return loop_; }
  int maxConns() const { return limits_.maxConns; }

  // What the shards of one database share.
  struct Common {
    // Where the newest connection of any shard went.
    std::mutex newestMutex;
    std::string newestServer;
    // Callers waiting in the lines of all the shards.
    alignas(64) std::atomic<int> waiters{0};
    // The server has answered nothing for a while, and a connection of its own did not get
    // through either: callers fail at once until a probe gets an answer.
    alignas(64) std::atomic<bool> silent{false};
    std::atomic<bool> probing{false};  // a shard is asking the server whether it answers
  };
  // The shards of the other loops of the same database, told when a new connection reaches
  // another server than the newest before, offered connections that come back while callers
  // wait in their lines, and read for what they last heard from the server. Call before start().
  void join(std::vector<std::weak_ptr<Shard>> peers, std::shared_ptr<Common> common);

  // Starts the upkeep on the loop: opening the minimum of connections, then the periodic
  // health check. Call once, from any thread.
  void start();

  // Call on the shard's loop. A caller that passes `offered` may be woken while it waits for
  // a connection by a peer that has one: the call then fails with ErrOffered() and `offered`
  // names that peer.
  Task<Result<Row>> queryRow(Context& ctx, const Statement& statement,
                             std::span<const std::string_view> params,
                             std::shared_ptr<Shard>* offered = nullptr);
  // Runs `queries` together on one connection (see Connection::queryRows).
  Task<std::vector<Result<Row>>> queryRows(Context& ctx, std::span<const Query> queries,
                                           std::shared_ptr<Shard>* offered = nullptr);
  Task<Error> ping(Context& ctx, std::shared_ptr<Shard>* offered = nullptr);

  // On the shard's loop: an idle connection or a free slot is there for the next caller.
  bool hasSpare() const;
  // On the shard's loop: a quick caller would go behind others on a connection in use.
  bool hasRoom() const;
  // From any thread, a moment's view: idle connections plus free slots, and callers waiting.
  int spareHint() const { return spare_.load(std::memory_order_relaxed); }
  // From any thread, a moment's view: how many more quick callers the connections in use take.
  int roomHint() const { return room_.load(std::memory_order_relaxed); }
  int waitingHint() const { return waitingHint_.load(std::memory_order_relaxed); }
  Clock::time_point lastHeard() const {
    return Clock::time_point(Clock::duration(heard_.load(std::memory_order_relaxed)));
  }
  // The newest of every shard's lastHeard().
  Clock::time_point heardAnywhere() const;

  // On the loop: refuses new work, fails the waiting callers, interrupts the statements and
  // connects under way, finishes every connection and then calls `done`.
  void close(std::function<void()> done);

 private:
  struct Pooled {
    std::unique_ptr<Connection> connection;
    Clock::time_point expiresAt;
    Clock::time_point idleSince;
  };
  // A connection in use, with the callers on it (those handed it and not yet back included).
  struct Lent {
    Pooled pooled;
    int callers = 0;
    int slow = 0;  // callers with a statement that is not quick: then nobody else joins
  };
  struct Waiter;
  using WaiterHook = boost::intrusive::list_base_hook<>;
  // Callers waiting for a connection, first come first served.
  using Waiters = boost::intrusive::list<Waiter, boost::intrusive::base_hook<WaiterHook>>;
  class Lease;

  class Scope;

  // Why a caller gets nothing at once: the pool is closed, or the server is silent.
  Error refusal() const;
  // acquire() for the caller's `ctx`, its wait measured and its failure counted.
  Task<Result<Lease>> take(const Context& ctx, Context& op, std::shared_ptr<Shard>* offered,
                           bool quick);
  // Records how a use of `connection` ended: `failed` empty when the server answered.
  void settle(const Error& failed, const Connection& connection);
  Task<Result<Lease>> acquire(Context& op, std::shared_ptr<Shard>* offered, bool quick);
  // On the loop, posted by `peer`: wakes the first caller waiting here that takes offers.
  void offer(std::shared_ptr<Shard> peer);
  // A connection or a slot came free with nobody waiting here: tells a peer whose callers wait.
  void offerToPeers();
  Task<Result<Lease>> openInSlot(Context& op, bool quick);
  Lease lend(Pooled pooled, bool quick);
  // Counts one more caller on `lent`, whose lease (or hand-over) follows.
  void addCaller(Lent& lent, bool quick);
  // The connection in use with the fewest callers that a quick caller may join now, if any.
  Lent* joinable(Clock::time_point now);
  bool takesMore(const Lent& lent, Clock::time_point now) const;
  // A caller is done with `connection`: the last one gives it back, after reading what callers
  // who left are still owed; until then the callers first in line may take the room freed.
  void leave(Connection& connection, bool quick);
  std::vector<Lent>::iterator lentOf(const Connection& connection);
  void admitWaiters(Lent& lent);
  Task<void> drain(std::shared_ptr<Shard> self, Connection* connection);
  // Takes `connection` back from lent_ and releases it.
  void giveBack(const Connection& connection);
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
  // Brings the pool's gauges, and what peers read of the shard, up to date with the state now.
  void report();
  // Counts an operation that failed with `error`; `connectionFailed` when it had no usable
  // connection.
  void countFailure(const Error& error, bool connectionFailed);
  // A connection was opened; one that replaces a failed one is a reconnect.
  void countOpened();

  // Following the primary (shard_failover.cpp).
  // A new connection reached `server`: tells the peers if that is another server than the
  // newest before, then followServer().
  int reached(const std::string& server);
  // Lets go of every connection to another server than `server`, idle or lent; returns the
  // slots that freed, for freeSlots() once the caller has placed its own connection.
  int followServer(const std::string& server);
  // On the loop, when a peer found the primary on `server`.
  void follow(const std::string& server);
  void freeSlots(int slots);
  void watchForStall();
  Task<void> stallWatch(std::shared_ptr<Shard> self);
  // Opens one more connection, through the host list, by `deadline`, and keeps it if there is
  // room; returns why none opened.
  Task<Error> probe(Clock::time_point deadline);

  // Telling a silent server (shard_silence.cpp).
  Task<void> silenceWatch(std::shared_ptr<Shard> self);
  // Whether the oldest statement under way, or the first caller in line, has waited for the
  // server's patience while no shard heard anything from it.
  bool suspectsSilence(Clock::time_point now) const;
  Task<void> probeSilence(std::shared_ptr<Shard> self);
  // Gives up the statements under way: the server does not answer them.
  void severUnanswered();
  // Lets go of the lent connections that `which` picks, ending their statements with `reason`;
  // returns the slots that freed.
  int severLent(const std::function<bool(const Connection&)>& which, const Error& reason);
  void heard(Clock::time_point now);

  Loop& loop_;
  const ShardLimits limits_;
  const std::size_t waiterCap_;
  const std::shared_ptr<const DatabaseSettings> settings_;
  const std::shared_ptr<CancelWorker> canceller_;
  Context lifetime_;          // ends at close(); every wait of the shard ends with it
  std::vector<Pooled> idle_;  // the most recently used last
  int open_ = 0;              // connections that exist or are being opened
  Waiters waiters_;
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
  std::size_t unreplaced_ = 0;  // failed connections dropped and not opened again yet

  // Following the primary and lending.
  std::vector<std::weak_ptr<Shard>> peers_;
  std::shared_ptr<Common> common_ = std::make_shared<Common>();
  std::vector<Lent> lent_;  // in use by callers, or handed to a waiter
  // Connects of callers under way: when each began, and its context, to end it early.
  struct Connect {
    Context* attempt;
    Clock::time_point since;
  };
  std::vector<Connect> connects_;
  int severing_ = 0;  // severed, so no longer in open_, but not yet given back by their callers
  bool watchingStall_ = false;
  Clock::time_point lastProgress_{};  // a connection came back or opened, or callers began to wait
  Clock::time_point lastProbe_{};
  Clock::time_point lastSilenceProbe_{};
  bool watchingSilence_ = false;

  // Read by peers; on a cache line of their own, so that their reads cost the shard nothing.
  alignas(64) std::atomic<int> spare_{0};
  std::atomic<int> room_{0};
  std::atomic<int> waitingHint_{0};
  std::atomic<Clock::rep> heard_{0};  // when a statement last got the server's answer
};

// The error of callers while the server does not answer.
const Error& ErrNotAnswering();

// How a wait ended that a peer's offer cut short; never returned by Database.
const Error& ErrOffered();

}  // namespace qora::pg
