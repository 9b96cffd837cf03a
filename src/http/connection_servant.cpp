// The servant's own coroutine, which serves one connection after another.

#include "http/connection_servant.hpp"

#include "base/assert.hpp"
#include "http/loop_server.hpp"

namespace qora::http {

Task<void> suspendIn(std::optional<asio::any_completion_handler<void()>>& waiter) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&waiter](auto handler) { waiter.emplace(std::move(handler)); }, asio::use_awaitable);
}

void resumeNow(std::optional<asio::any_completion_handler<void()>>& waiter) {
  if (waiter) {
    // Taken out and emptied before the call: the resumed coroutine may suspend on the same waiter
    // again, or free the servant that holds it, before the call returns.
    asio::any_completion_handler<void()> resume = std::move(*waiter);
    waiter.reset();
    std::move(resume)();
  }
}

Task<void> Connection::Servant::serveConnections(LoopServer& owner) {
  for (;;) {
    // A new servant gets its connection from take() before its coroutine starts, so its first turn
    // skips the wait. So does the turn after giveBack() has retired it: nothing is suspended in
    // idle then, and the check below ends the coroutine.
    if (next == nullptr && place != Place::kRetired) {
      co_await suspendIn(idle);
    }
    if (place == Place::kRetired) {
      co_return;
    }
    Connection& connection = *std::exchange(next, nullptr);
    Outcome outcome = Outcome::kClose;
    do {
      try {
        outcome = co_await connection.serve();
      } catch (...) {
        outcome = Outcome::kClose;
      }
    } while (connection.finished(outcome));  // may destroy the connection
    owner.giveBack(*this, outcome == Outcome::kPark);
  }
}

void Connection::Servant::take(Connection& connection) {
  QORA_ASSERT(place == Place::kSpare && next == nullptr && connection.servant_ == nullptr);
  place = Place::kLent;
  next = &connection;
  connection.servant_ = this;
  peer.reset();
  // Last, since the waiting coroutine may serve the connection to its end, and have this servant
  // spare again, before the call returns.
  resumeNow(idle);
}

void Connection::Servant::spare() {
  QORA_ASSERT(place == Place::kLent);
  place = Place::kSpare;
}

void Connection::Servant::retire() {
  QORA_ASSERT(place != Place::kRetired);
  place = Place::kRetired;
  resumeNow(idle);  // may free this servant
}

}  // namespace qora::http
