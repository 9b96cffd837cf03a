#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "http/connection.hpp"
#include "http/read_buffer.hpp"
#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "http/response.hpp"

namespace qora::http {

// What one socket read asks for, for a header or a body.
inline constexpr std::size_t kReadChunk = 4096;

// Read room beyond the header limit, so that a header just at the limit and the start of a
// body fit in one buffer.
inline constexpr std::size_t kReadSlack = 4096;

// What co_await suspends on until something resumes it: its resumption is kept in `waiter`,
// for resumeNow() or a post.
Task<void> suspendIn(std::optional<asio::any_completion_handler<void()>>& waiter);
// Resumes the coroutine suspended in `waiter`, if any, on this call's stack.
void resumeNow(std::optional<asio::any_completion_handler<void()>>& waiter);

// A session has a coroutine of its own that serves one connection after another: a connection
// woken by readiness is handed a session whose coroutine goes on at once, so a request on a
// connection that was quiet costs no coroutine start. The coroutine owns the session: it is
// freed once the coroutine has ended.
struct Connection::Session {
  explicit Session(std::size_t maxHeaderBytes) : buffer(maxHeaderBytes + kReadSlack) {}

  // Serves `next` until it parks or closes, then waits for the next one; ends once retired.
  Task<void> serveConnections(LoopServer& owner);
  // Hands `connection` to the waiting coroutine, which serves it on this call's stack.
  void take(Connection& connection);
  // The coroutine ends when it next looks for a connection (at once if it waits for one).
  void retire();

  ReadBuffer buffer;
  Request request;
  Response response;
  std::optional<RequestParser> parser;
  std::optional<Context> context;
  std::string head;
  // The peer of the connection `peerOf`, once asked for; reset when the session takes another.
  std::string peer;
  const Connection* peerOf = nullptr;
  // The suspended coroutine, waiting for `waitingFor`.
  std::optional<asio::any_completion_handler<void()>> waiter;
  // The coroutine, waiting for a connection to serve.
  std::optional<asio::any_completion_handler<void()>> idle;
  Connection* next = nullptr;
  bool retired = false;

  std::size_t headerBytes = 0;
  // What the loop counts this connection's unfinished header as holding.
  std::size_t headerHeld = 0;
  Clock::time_point requestStart{};
  std::size_t bytesOut = 0;  // of the answer being written
  Clock::time_point writeDeadline{};
  bool keepAlive = true;
  bool expectContinue = false;
  bool continueSent = false;
  bool bodyBroken = false;  // framing error or lost input: the body cannot be finished
  Wait waitingFor = Wait::kNothing;
  bool waitInterrupted = false;
  bool pumping = false;  // the pump reads whenever the socket is readable
  bool peerGone = false;
  bool readTimedOut = false;
};

}  // namespace qora::http
