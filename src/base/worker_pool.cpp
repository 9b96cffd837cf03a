#include "base/worker_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace qora {

WorkerPool::WorkerPool(unsigned threads, int niceness)
    : threadCount_(threads == 0 ? 1 : threads), niceness_(niceness) {}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void WorkerPool::startThreads() {
  for (unsigned i = 0; i < threadCount_; ++i) {
    threads_.emplace_back([this] {
      // On Linux the nice value belongs to the thread.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness_);
      workerLoop();
    });
  }
}

void WorkerPool::enqueue(std::shared_ptr<Job> job) {
  std::call_once(started_, [this] { startThreads(); });
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::workerLoop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job->runOrSkip();
  }
}

}  // namespace qora
