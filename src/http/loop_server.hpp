#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <future>
#include <list>
#include <memory_resource>
#include <vector>

#include "base/loop.hpp"
#include "http/connection.hpp"
#include "http/event_set.hpp"
#include "http/handler.hpp"
#include "http/server_metrics.hpp"
#include "http/settings.hpp"

namespace qora::http {

// What the connections of every loop share: the handler, the settings, the shutdown state and
// the count that shutdown waits on. Read-only while serving, except for the atomics.
struct ServerCore {
  Handler handler;
  ServerSettings settings;
  ServerMetrics metrics;
  std::atomic<bool> shuttingDown{false};
  // Before a shutdown: every answer closes its connection, so that clients and proxies move on.
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> acceptLoops{0};
  // Every loop's part; fixed before serving.
  std::vector<class LoopServer*> loopServers;
  // A loop has been told to go on accepting (LoopServer::passAccepting) and has not begun.
  std::atomic<bool> acceptingPassed{false};
  // Told after a connection or an accept loop has ended, from its loop.
  std::function<void()> somethingEnded;
};

// The part of the server that lives on one loop: its acceptor on the shared listening socket
// and the connections it accepted.
class LoopServer {
 public:
  using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;

  LoopServer(Loop& loop, ServerCore& core);
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;
  ~LoopServer();

  Loop& loop() { return loop_; }
  ServerCore& core() { return core_; }
  EventSet& events() { return events_; }

  // Takes a duplicate of the listening descriptor and starts accepting on this loop.
  void serve(const asio::ip::tcp::endpoint& local, int listenerFd);
  // On this loop's thread: take in what waits in the listen queue, stop accepting; close what
  // is idle, let the rest finish.
  void shutdown();
  // On this loop's thread: close everything now.
  void abort();
  // Called by a connection that is finished, on this loop's thread.
  void remove(std::pmr::list<Connection>::iterator connection);

  // Hands `connection` a servant whose coroutine serves it on this call's stack: one that a
  // connection gave back (its coroutine waiting, its buffer cache-warm), else a new one.
  void lendServant(Connection& connection);
  // From the servant's coroutine once its connection has parked or closed. `reusable`: no
  // request and no unread input in it, so the next connection may have it.
  void giveBack(Connection::Servant& servant, bool reusable);
  // Whether a connection that has just answered may keep its servant while it waits a moment
  // for its next request. Not when many are lent: a crowd of such connections would hold a
  // servant each, and freeing them later leaves the heap in pieces.
  bool quietMayKeepServant() const { return servantsLent_ <= kWarmServants; }

  // Counts a connection's unfinished header as holding `bytes` now, instead of `held`. False
  // when the loop's headers together hold more than their budget and this one more than its
  // share of it: the connection is to be refused.
  bool holdHeader(std::size_t& held, std::size_t bytes);
  void releaseHeader(std::size_t& held);

 private:
  Task<void> acceptLoop();
  // Serves an accepted socket; during shutdown its first answer closes it. At the connection
  // limit, makes room by closing the connection that has waited longest for a request, or
  // answers 503 and closes the new one when none waits.
  void adopt(int fd);
  bool shedIdlest();
  enum class Taking : std::uint8_t {
    kAll,     // every queued connection, whatever this loop holds
    kShare,   // up to this loop's share of the server's connections
    kPassed,  // one, then up to its share: another loop stopped at its own
  };
  // Accepts, without waiting, up to `most` of the connections the kernel has queued, as
  // `taking` says; a loop stopped by its share tells another to go on (passAccepting()).
  // Returns what stopped it early: would_block once the queue is empty.
  boost::system::error_code acceptQueued(std::size_t most, Taking taking);
  bool holdsMoreThanItsShare() const;
  // Every loop is woken for the listen queue, and the one that is woken first, or whose
  // thread is hot, would take each arrival. So a loop that holds its share takes none and
  // tells the loop holding the fewest to go on instead: a burst from one client is spread.
  void passAccepting();
  void releaseFreedMemorySoon();

  Loop& loop_;
  ServerCore& core_;
  Acceptor acceptor_;
  EventSet events_;
  asio::steady_timer trimTimer_;
  std::future<void> trimming_;  // a heap trim in progress off the loop; waited for on destruction
  // Enough for the connections one loop serves at once in a burst; each holds up to 16 KiB
  // and its coroutine's frame.
  static constexpr std::size_t kWarmServants = 64;
  // Connections looked at, oldest first, for the one to close at the limit: enough to find an
  // idle one among busy ones, few enough that a flood at the limit costs little each.
  static constexpr std::size_t kShedCandidates = 256;
  // Each waits in its coroutine, which owns it.
  std::vector<Connection::Servant*> spareServants_;
  std::size_t servantsLent_ = 0;
  std::size_t headerBytesHeld_ = 0;  // by the unfinished headers of the loop's connections
  std::size_t headersHeld_ = 0;      // connections whose unfinished header holds any
  std::pmr::list<Connection> connections_;
  std::atomic<std::size_t> held_{0};  // connections_.size(), for the other loops to read
};

}  // namespace qora::http
