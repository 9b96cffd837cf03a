#pragma once

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"

namespace qora {

// Threads for CPU-heavy work that must not run on an event loop, at the lowest scheduling
// priority so that the loops stay responsive while the workers use every idle cycle. Threads
// start on first use.
//
// Work waits in a line of its own per `line` name (a client, say), and the workers take the
// first work of each line in turn: a long line holds up the others by one piece at a time, not
// by its length.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, int niceness);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Runs `work` on a worker and resumes the caller on its own loop with the result. Work whose
  // context ends before a worker takes it is skipped, and the caller resumes at once with
  // nullopt.
  template <class R>
  Task<std::optional<R>> run(Context& ctx, std::string line, std::function<R()> work);

  // How many pieces of waiting work the workers would take before new work of `line`.
  std::size_t aheadOf(std::string_view line) const;

 private:
  // One queued piece of work; whoever claims it first (a worker, or the context ending) completes
  // the caller.
  struct Job {
    virtual ~Job() = default;
    virtual void runOrSkip() = 0;
  };
  template <class R, class Handler>
  struct TypedJob;

  // Looked up by string_view, without making a string.
  struct LineHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view line) const {
      return std::hash<std::string_view>()(line);
    }
  };
  using Lines =
      std::unordered_map<std::string, std::deque<std::shared_ptr<Job>>, LineHash, std::equal_to<>>;

  void enqueue(std::string line, std::shared_ptr<Job> job);
  // Under the mutex, with work waiting: the next piece, in turn.
  std::shared_ptr<Job> takeNext();
  void startThreads();
  void workerLoop();

  const unsigned threadCount_;
  const int niceness_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  Lines lines_;  // only lines with work waiting
  // The lines with work waiting, the next to be served first. Elements of an unordered map
  // keep their address while they are in it.
  std::deque<Lines::value_type*> turns_;
  bool stopping_ = false;
  std::once_flag started_;
  std::vector<std::thread> threads_;
};

template <class R, class Handler>
struct WorkerPool::TypedJob final : Job {
  TypedJob(std::function<R()> w, Handler h, Context::Clock::time_point d)
      : work(std::move(w)), handler(std::move(h)), deadline(d) {}

  void runOrSkip() override {
    if (claimed.exchange(true)) {
      return;  // the caller already gave up on it
    }
    std::optional<R> result;
    if (Context::Clock::now() < deadline) {
      result = work();
    }
    complete(std::move(result));
  }

  // On the caller's loop: give up unless a worker has taken the job.
  void abandon() {
    if (!claimed.exchange(true)) {
      complete(std::nullopt);
    }
  }

  void complete(std::optional<R> result) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [h = std::move(handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }

  std::function<R()> work;
  Handler handler;
  Context::Clock::time_point deadline;
  std::atomic<bool> claimed{false};
};

template <class R>
Task<std::optional<R>> WorkerPool::run(Context& ctx, std::string line, std::function<R()> work) {
  if (ctx.done()) {
    co_return std::nullopt;
  }
  std::function<void()> abandon;
  auto initiate = [this, &ctx, &line, &work, &abandon](auto handler) {
    using Handler = decltype(handler);
    auto job =
        std::make_shared<TypedJob<R, Handler>>(std::move(work), std::move(handler), ctx.deadline());
    abandon = [weak = std::weak_ptr(job)] {
      if (auto alive = weak.lock()) {
        alive->abandon();
      }
    };
    enqueue(std::move(line), std::move(job));
  };
  Context::Watch watch(ctx, [&abandon] {
    if (abandon) {
      abandon();
    }
  });
  std::optional<R> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
          initiate, asio::use_awaitable);
  co_return result;
}

}  // namespace qora
