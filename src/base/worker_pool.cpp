#include "base/worker_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "base/assert.hpp"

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

void WorkerPool::enqueue(std::string line, std::shared_ptr<Job> job) {
  std::call_once(started_, [this] { startThreads(); });
  {
    const std::lock_guard lock(mutex_);
    const auto [waiting, opened] = lines_.try_emplace(std::move(line));
    waiting->second.push_back(std::move(job));
    if (opened) {
      turns_.push_back(&*waiting);
    }
  }
  ready_.notify_one();
}

std::size_t WorkerPool::aheadOf(std::string_view line) const {
  const std::lock_guard lock(mutex_);
  const auto own = lines_.find(line);
  if (own == lines_.end()) {
    return turns_.size();  // one turn of every waiting line comes first
  }
  const std::size_t queued = own->second.size();
  // Each other line gets as many turns as there are before ours comes round with the new work.
  std::size_t ahead = queued;
  for (const Lines::value_type* other : turns_) {
    if (other->first != line) {
      ahead += std::min(other->second.size(), queued + 1);
    }
  }
  return ahead;
}

std::shared_ptr<WorkerPool::Job> WorkerPool::takeNext() {
  // A line waits for its turn exactly while it has work: turns_ and lines_ name the same ones.
  QORA_ASSERT(!turns_.empty() && turns_.size() == lines_.size());
  Lines::value_type* line = turns_.front();
  QORA_ASSERT(!line->second.empty());
  turns_.pop_front();
  std::shared_ptr<Job> job = std::move(line->second.front());
  line->second.pop_front();
  if (line->second.empty()) {
    lines_.erase(lines_.find(line->first));  // by position: the key dies with the element
  } else {
    turns_.push_back(line);
  }
  return job;
}

void WorkerPool::workerLoop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
      if (turns_.empty()) {
        return;
      }
      job = takeNext();
    }
    job->runOrSkip();
  }
}

}  // namespace qora
