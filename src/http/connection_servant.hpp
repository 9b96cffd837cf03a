#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "http/connection.hpp"
#include "http/peer.hpp"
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

// A servant has a coroutine of its own that serves one connection after another: a connection
// woken by readiness is handed a servant whose coroutine goes on at once, so a request on a
// connection that was quiet costs no coroutine start. The coroutine owns the servant: it is
// freed once the coroutine has ended.
struct Connection::Servant {
  // Where the servant is: waiting in the loop's spare list, lent to a connection (from take()
  // until giveBack()), or retired (its coroutine ends at its next look for a connection).
  enum class Place : std::uint8_t { kSpare, kLent, kRetired };

  explicit Servant(std::size_t maxHeaderBytes) : buffer(maxHeaderBytes + kReadSlack) {}

  // Serves `next` until it parks or closes, then waits for the next one; ends once retired.
  Task<void> serveConnections(LoopServer& owner);
  // Lent to `connection`: a waiting coroutine serves it on this call's stack, a new one once
  // it is spawned.
  void take(Connection& connection);
  // Back from its connection, kept by the loop as a spare.
  void spare();
  // The coroutine ends when it next looks for a connection (at once if it waits for one).
  void retire();

  ReadBuffer buffer;
  Request request;
  Response response;
  std::optional<RequestParser> parser;
  std::optional<Context> context;
  std::string head;
  // The peer of the connection served, once asked for; reset when the servant takes another.
  std::optional<Peer> peer;
  // The suspended coroutine, waiting for `waitingFor`.
  std::optional<asio::any_completion_handler<void()>> waiter;
  // The coroutine, waiting for a connection to serve.
  std::optional<asio::any_completion_handler<void()>> idle;
  Connection* next = nullptr;
  Place place = Place::kSpare;

  std::size_t headerBytes = 0;
  // What the loop counts this connection's unfinished header as holding.
  std::size_t headerHeld = 0;
  Clock::time_point requestStart{};
  std::size_t bytesOut = 0;  // of the answer being written
  Clock::time_point writeDeadline{};
  bool keepAlive = true;
  BodyState body = BodyState::kReadable;
  Pump pump = Pump::kOff;
  Wait waitingFor = Wait::kNothing;
};

}  // namespace qora::http
