#include "httpapi/shared_readiness.hpp"

#include "base/loop.hpp"

namespace qora::httpapi {

SharedReadiness::SharedReadiness(Readiness check, std::chrono::milliseconds fresh)
    : check_(std::move(check)), fresh_(fresh) {}

Task<Error> SharedReadiness::check() {
  Loop& loop = *Loop::current();
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->running && Clock::now() - state_->checkedAt < fresh_) {
      Error recent = state_->last;
      co_return recent;
    }
    if (state_->running) {
      waiter = std::make_shared<Waiter>(loop.io());
      state_->waiters.push_back(waiter);
    } else {
      state_->running = true;
    }
  }
  if (waiter) {
    // The check is bounded by its own deadline: waiting for it needs no other.
    while (!waiter->done) {
      const auto woken = co_await waiter->wake.async_wait(kAwaitTuple);
      static_cast<void>(woken);
    }
    co_return waiter->result;
  }

  // A context of the check's own: the request that happens to run it may leave, the others not.
  Context own(loop.wheel());
  const Error result = co_await check_(own);
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    const std::lock_guard lock(state_->mutex);
    state_->last = result;
    state_->checkedAt = Clock::now();
    state_->running = false;
    waiting.swap(state_->waiters);
  }
  for (const std::shared_ptr<Waiter>& other : waiting) {
    asio::post(other->io, [other, result] {
      other->result = result;
      other->done = true;
      other->wake.cancel();
    });
  }
  co_return result;
}

}  // namespace qora::httpapi
