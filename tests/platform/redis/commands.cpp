/*
 * Runs client commands as coroutines on a loop and hands their results to the test thread through
 * a promise and a future. Everything rests on Pending, which starts its command when constructed
 * and blocks in get(). That wait must not happen on the loop's own thread, or the command could
 * never finish.
 */
#include "commands.hpp"

#include <future>
#include <string_view>

namespace qora::redis::support {

namespace {

using Promise = std::promise<Result<Reply>>;

// The promise is kept by the task: a task that never finishes breaks it when the loop is torn
// down, instead of leaving the test waiting.
Task<void> issue(Client& client, Args args, std::chrono::milliseconds timeout,
                 std::shared_ptr<Promise> promise) {
  Context root(Loop::current()->wheel());
  Context ctx(root, Context::Clock::now() + timeout);
  // The views point into args, which the coroutine frame owns, so they stay valid while the
  // command is awaited.
  const std::vector<std::string_view> views(args.begin(), args.end());
  auto reply = co_await client.command(ctx, views);
  promise->set_value(std::move(reply));
}

}  // namespace

struct Pending::State {
  std::future<Result<Reply>> future;
};

Pending::Pending(Loop& loop, Client& client, Args args, std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()) {
  auto promise = std::make_shared<Promise>();
  state_->future = promise->get_future();
  asio::co_spawn(loop.io(), issue(client, std::move(args), timeout, std::move(promise)),
                 asio::detached);
}

Result<Reply> Pending::get() {
  // A future yields its value once, so call this once per command; copies of a Pending share the
  // same state.
  return state_->future.get();
}

Result<Reply> call(Loop& loop, Client& client, Args args, std::chrono::milliseconds timeout) {
  return Pending(loop, client, std::move(args), timeout).get();
}

std::vector<Result<Reply>> callAll(Loop& loop, Client& client, std::vector<Args> commands,
                                   std::chrono::milliseconds timeout) {
  std::vector<Pending> pending;
  pending.reserve(commands.size());
  for (auto& args : commands) {
    pending.emplace_back(loop, client, std::move(args), timeout);
  }
  std::vector<Result<Reply>> results;
  for (auto& one : pending) {
    results.push_back(one.get());
  }
  return results;
}

}  // namespace qora::redis::support
