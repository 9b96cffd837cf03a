#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "httpapi/server.hpp"

namespace qora::httpapi {

// A readiness check shared by the requests that ask for it at once, on any loop: one of them
// runs it, those that arrive meanwhile wait for its answer, and an answer younger than `fresh`
// serves new requests too. A flood of probes thus costs one check of the stores at a time.
class SharedReadiness {
 public:
  SharedReadiness(Readiness check, std::chrono::milliseconds fresh);

  // Call on a loop thread.
  Task<Error> check();

 private:
  using Clock = Context::Clock;
  // A request waiting for the check that runs; woken on its own loop.
  struct Waiter {
    explicit Waiter(asio::io_context& loopIo)
        : io(loopIo), wake(loopIo, Clock::time_point::max()) {}
    asio::io_context& io;
    asio::steady_timer wake;
    bool done = false;
    Error result;
  };
  struct State {
    std::mutex mutex;
    bool running = false;
    Clock::time_point checkedAt{};
    Error last;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

  Readiness check_;
  std::chrono::milliseconds fresh_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qora::httpapi
