#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/loop.hpp"
#include "platform/pg/shard.hpp"

namespace qora::pg {

// One operation of a caller on one loop, run by the shard of another loop. What the two loops
// share is touched by each only on its own thread, and handed over by posting.
template <class R>
struct BorrowedCall {
  BorrowedCall(asio::io_context& io, asio::steady_timer& wakeCaller)
      : callerIo(io), wake(wakeCaller) {}

  // The caller's side.
  asio::io_context& callerIo;
  asio::steady_timer& wake;
  bool finished = false;
  // Written on the lender's loop, read by the caller once `finished`.
  std::optional<R> outcome;
  // The lender's side.
  Context* running = nullptr;
  bool canceled = false;
};

// On the lender's loop: runs `operation` under the caller's deadline and hands the outcome back.
template <class R, class Operation>
Task<void> serveBorrowed(std::shared_ptr<Shard> lender, std::shared_ptr<BorrowedCall<R>> call,
                         Operation operation, Context::Clock::time_point deadline) {
  Context root(lender->loop().wheel());
  Context ctx(root, deadline);
  if (call->canceled) {
    ctx.cancel();
  }
  call->running = &ctx;
  auto outcome = co_await operation(*lender, ctx);
  call->running = nullptr;
  call->outcome.emplace(std::move(outcome));
  asio::post(call->callerIo, [call] {
    call->finished = true;
    call->wake.cancel();
  });
}

// On the caller's loop: runs `operation(shard, ctx)` on `lender`'s loop and waits for it. The
// caller's context ending cancels it there; the caller waits for the outcome even then, so
// whatever `operation` refers to in the caller's frame outlives the call. Costs two posts
// between threads.
template <class R, class Operation>
Task<R> borrow(std::shared_ptr<Shard> lender, Context& ctx, Operation operation) {
  asio::steady_timer wake(Loop::current()->io(), Context::Clock::time_point::max());
  const auto call = std::make_shared<BorrowedCall<R>>(Loop::current()->io(), wake);
  asio::io_context& lenderIo = lender->loop().io();
  asio::co_spawn(lenderIo, serveBorrowed<R>(std::move(lender), call, operation, ctx.deadline()),
                 asio::detached);
  const Context::Watch ended(ctx, [call, &lenderIo] {
    asio::post(lenderIo, [call] {
      call->canceled = true;
      if (call->running != nullptr) {
        call->running->cancel();
      }
    });
  });
  while (!call->finished) {
    const auto woken = co_await wake.async_wait(kAwaitTuple);
    static_cast<void>(woken);
  }
  co_return std::move(*call->outcome);
}

}  // namespace qora::pg
