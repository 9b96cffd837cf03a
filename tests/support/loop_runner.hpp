#pragma once

#include <future>
#include <type_traits>

#include "base/asio.hpp"
#include "base/loop.hpp"

namespace qora::testing {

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
      [&]() -> Task<Value> {
        if constexpr (std::is_void_v<Value>) {
          co_await make();
        } else {
          co_return co_await make();
        }
      },
      [&promise](std::exception_ptr failure, auto... value) {
        if (failure) {
          promise.set_exception(failure);
        } else {
          promise.set_value(std::move(value)...);
        }
      });
  return future.get();
}

}  // namespace qora::testing
