// The session's own coroutine, which serves one connection after another.

#include "http/connection_session.hpp"

#include "http/loop_server.hpp"

namespace qora::http {

Task<void> suspendIn(std::optional<asio::any_completion_handler<void()>>& waiter) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&waiter](auto handler) { waiter.emplace(std::move(handler)); }, asio::use_awaitable);
}

void resumeNow(std::optional<asio::any_completion_handler<void()>>& waiter) {
  if (waiter) {
    // The waiter is emptied before the coroutine runs, so a new suspendIn() on it during the call
    // is not wiped afterwards.
    asio::any_completion_handler<void()> resume = std::move(*waiter);
    waiter.reset();
    std::move(resume)();
  }
}

Task<void> Connection::Session::serveConnections(LoopServer& owner) {
  for (;;) {
    if (next == nullptr && !retired) {
      co_await suspendIn(idle);
    }
    if (retired) {
      co_return;
    }
    Connection& connection = *std::exchange(next, nullptr);
    Outcome outcome = Outcome::kClose;
    bool again = true;
    // A new connection may lie at the address of a freed one, so a pointer left from the last turn
    // could wrongly match it.
    peerOf = nullptr;
    while (again) {
      connection.session_ = this;
      try {
        outcome = co_await connection.serve();
      } catch (...) {
        outcome = Outcome::kClose;
      }
      // Cleared while the connection still exists, as finished() may destroy it; another pass sets
      // it again.
      connection.session_ = nullptr;
      again = connection.finished(outcome);  // may destroy the connection
    }
    owner.giveBack(*this, outcome == Outcome::kPark);
  }
}

void Connection::Session::take(Connection& connection) {
  next = &connection;
  resumeNow(idle);
}

void Connection::Session::retire() {
  // Set before the resumption: with next null, the woken coroutine must see this and return
  // instead of dereferencing it.
  retired = true;
  resumeNow(idle);  // may free this session
}

}  // namespace qora::http
