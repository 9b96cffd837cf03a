#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory_resource>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "http/body.hpp"
#include "http/event_set.hpp"
#include "http/read_buffer.hpp"
#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"
#include "http/tcp_stream.hpp"

namespace qora::http {

class LoopServer;

// One accepted connection. Its requests are served one after another by the coroutine of a
// servant that the loop lends it while it is busy: a connection waiting quietly for its next
// request (parked) holds no buffer, no parser and no coroutine, just the socket, one timer
// entry and its place in the loop's readiness set.
//
// Phases: kNew (accepted, waiting for its first bytes as a parked connection does) and kParked
// hold no servant; a readiness event lends one, whose coroutine, waiting for a connection,
// goes on at once with this one: it takes in what has arrived and serves it as a busy
// connection would, and no coroutine is started for it. kActive (a request is being read,
// handled or answered) runs on that coroutine; after an answer it waits in kQuiet for the next
// request, and after `parkAfter` of quiet it parks and the servant goes back to the loop
// (kParked). While many servants are lent on its loop it parks right after answering instead:
// a crowd of connections then holds no servants it does not use, and the next one woken takes
// a warm one. Only the loop's thread moves a connection between phases.
//
// The socket is never waited on through Asio: reads and sends return at once (TcpStream), and
// the loop's EventSet set says when to try again. A parked connection therefore has no
// pending operation at all, and waiting for its next request costs no system call.
//
// Where each part lives: connection.cpp (life cycle, one request from header to answer),
// connection_header.cpp (reading a header, and the coroutine's waits), connection_body.cpp
// (the body while and after the handler runs), connection_parking.cpp (new or parked, and the
// readiness events), connection_servant.cpp (the servant's coroutine, serving one connection
// after another), connection_timers.cpp (the one timer entry and its limits).
//
// What a parked connection costs, measured with 10,000 of them: this object (120 bytes, in a
// list node of 136, from the loop's connection memory), with the timer-wheel link inside it,
// and the heap and pool overhead around it: about 250 bytes in all. The servant, with its
// buffers and its coroutine, is back with the loop; the readiness set's entry and the socket
// are kernel memory.
class Connection final : private Body, private Context::Activation, private EventSet::Watcher {
 public:
  using Clock = std::chrono::steady_clock;

  // `fd`: an accepted, non-blocking socket, closed with the connection.
  Connection(LoopServer& owner, int fd);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  void start(std::pmr::list<Connection>::iterator self);
  // Shutdown: an idle connection closes now; one with a request in progress or waiting in its
  // socket, and a new one that has yet to send its first, close after answering.
  void closeWhenIdle();
  // End of the shutdown window: close now and cancel the running request.
  void abort();
  // Since when the connection has waited for a request (new, quiet or parked); nullopt while
  // one is in progress or it is closing. Asks nothing of the socket: see requestArrived().
  std::optional<Clock::time_point> waitingSince() const;
  // Request bytes wait in the socket, unread (one system call).
  bool requestArrived() const { return requestWaiting(); }
  // Closes a connection that waits with nothing arrived, to make room for another.
  void shed();

  // What a busy connection needs to read, run and answer requests, with the coroutine that
  // serves one connection after another; handed back to the LoopServer when the connection
  // parks or closes.
  struct Servant;

 private:
  enum class Phase : std::uint8_t { kNew, kActive, kQuiet, kParked };
  enum class Limit : std::uint8_t { kNone, kHeader, kIdle, kPark, kRead, kWrite, kLinger };
  enum class Outcome : std::uint8_t { kPark, kClose };
  // How reading a request's header ended: a whole header, the connection to be parked (quiet
  // past parkAfter, or its servant wanted elsewhere), or to be closed.
  enum class HeaderRead : std::uint8_t { kRead, kPark, kClose };
  enum class ReadResult : std::uint8_t { kData, kNothing, kClosed, kTimedOut, kCancelled };
  // What the serving coroutine is suspended for, if anything; kInterrupted: interrupt() ended
  // the wait, which fails once the coroutine is resumed.
  enum class Wait : std::uint8_t { kNothing, kReadable, kWritable, kPump, kInterrupted };
  // How far the connection is on its way out; it only moves forward. kWhenIdle: a shutdown or
  // a shed asked for the close (a quiet wait ends; a park becomes a close unless a request
  // waits). kAborted: the shutdown window ended (the request's context is cancelled and its
  // answer is not sent). kRemoving: removal is posted, and events are ignored.
  enum class Closing : std::uint8_t { kNone, kWhenIdle, kAborted, kRemoving };
  // The reading while the handler runs: off, on, or stopped because the input ended (the
  // client went away, or a limit or a shutdown ended it).
  enum class Pump : std::uint8_t { kOff, kReading, kInputEnded };
  // The request body as its reader stands: the client waits for "100 Continue" before sending
  // it, it can be read, or it cannot be finished (framing error or lost input).
  enum class BodyState : std::uint8_t { kContinueOwed, kReadable, kBroken };

  class Timeout final : public TimerWheel::Entry {
   public:
    explicit Timeout(Connection& connection) : connection_(connection) {}
    ~Timeout() = default;

   private:
    void expire() override { connection_.onTimeout(); }
    Connection& connection_;
  };

  // Moves to `next`, counting the connection as active or idle.
  void enter(Phase next);
  // Moves the close on to `step`, if it is not that far already.
  void closeAt(Closing step);

  // The serving coroutine and what surrounds it.
  void ready(std::uint32_t events) override;
  // Lends the connection a servant, whose coroutine serves it on this call's stack.
  void resume();
  Task<Outcome> serve();
  // After serve(), on the servant's coroutine: parks or closes (destroying the connection).
  // True when input arrived meanwhile, to be served at once with the same servant.
  bool finished(Outcome outcome);
  bool park();
  void close();
  // From outside the connection's own turn (a timer, a shutdown): closed in a turn of its own.
  void closeSoon();
  // Whatever waits on the socket stops waiting and fails, as if the socket had been closed.
  void interrupt();
  // Request bytes have arrived in the socket and nothing has read them yet.
  bool requestWaiting() const;

  // One request: read the header, run the handler, drain, answer.
  Task<HeaderRead> readHeader();
  Task<bool> handleRequest();
  Task<bool> writeResponse(bool closeAfter);
  // Sends all of `buffers`, waiting for room in the socket while the armed limit allows.
  Task<bool> writeAll(std::span<asio::const_buffer> buffers);
  Task<void> reject(int status, std::string_view detail);
  Task<void> lingerAndClose();

  Task<ReadResult> readMore();
  // What the socket holds now, without waiting: kData, kNothing or kClosed.
  ReadResult readWaiting();
  // Suspends the coroutine until `what` happens; false when interrupted instead.
  Task<bool> waitFor(Wait what);
  // Resumes the waiting coroutine in a turn of its own: from a timer, the pump or a shutdown,
  // whose callers go on with the connection afterwards.
  void wakeLater();
  void arm(Limit limit, Clock::time_point at);
  void disarm();
  void onTimeout();
  // The armed limit has fired (it stays so until the next arm() or disarm()).
  bool limitPassed() const { return limit_ != Limit::kNone && !timeout_.scheduled(); }
  // The request ran out of time to arrive.
  bool requestTimedOut() const { return limit_ == Limit::kRead && limitPassed(); }

  // Reading while the handler runs.
  void contextWatched() override;
  static const Peer& peerOf(const void* self);
  void startPump();
  void pump();
  void pumpFailed();
  void stopPump();
  void wakeReader();

  // The request body.
  Task<Result<std::size_t>> read(std::span<char> into) override;
  Task<bool> drainBody();
  Task<Error> sendContinue();

  LoopServer& owner_;
  TcpStream socket_;
  std::pmr::list<Connection>::iterator self_;
  Timeout timeout_{*this};
  Limit limit_ = Limit::kNone;
  Phase phase_ = Phase::kNew;
  Closing closing_ = Closing::kNone;
  Servant* servant_ = nullptr;  // lent, its coroutine serving the connection
  Clock::time_point idleSince_;
};

}  // namespace qora::http
