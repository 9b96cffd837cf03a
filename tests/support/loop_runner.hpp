#pragma once

#include <future>
#include <type_traits>

#include "base/asio.hpp"
#include "base/loop.hpp"

namespace qora::support {

// Loops running on their own threads for the length of a test.
class RunningLoops {
 public:
  explicit RunningLoops(unsigned count = 1) : loops_(count) { loops_.start(); }
  RunningLoops(const RunningLoops&) = delete;
  RunningLoops& operator=(const RunningLoops&) = delete;
  ~RunningLoops() {
    loops_.stop();
    loops_.join();
  }

  LoopGroup& group() { return loops_; }
  Loop& operator[](unsigned i) { return loops_[i]; }

 private:
  LoopGroup loops_;
};

// Runs the task that `make()` returns on `loop` and waits for its result. `make` is called on
// the loop's thread, so a Context may be created inside it.
template <class MakeTask>
auto runOn(Loop& loop, MakeTask make) {
  using TaskType = std::invoke_result_t<MakeTask>;
  using Value = typename TaskType::value_type;
  std::promise<Value> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      loop.io(),
      [&]() -> Task<void> {
        try {
          if constexpr (std::is_void_v<Value>) {
            co_await make();
            promise.set_value();
          } else {
            Value value = co_await make();
            promise.set_value(std::move(value));
          }
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      },
      asio::detached);
  return future.get();
}

}  // namespace qora::support
