/*
 * Runs a detached thread that takes cancel handles from a bounded queue and sends them one at a
 * time. The thread shares ownership of the queue, so the destructor can flag the stop and return
 * while a request is still being sent.
 */
#include "platform/pg/cancel_worker.hpp"

#include <string_view>
#include <thread>

#include "base/log.hpp"

namespace qora::pg {

CancelWorker::CancelWorker(std::size_t capacity) : queue_(std::make_shared<Queue>(capacity)) {
  std::thread([queue = queue_] { run(queue); }).detach();
}

CancelWorker::~CancelWorker() {
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    queue_->requests.clear();
  }
  queue_->ready.notify_one();
}

bool CancelWorker::submit(CancelHandle cancel) {
  {
    const std::lock_guard lock(queue_->mutex);
    // The request being sent has already left the queue, so the capacity counts only waiting ones.
    if (queue_->requests.size() >= queue_->capacity) {
      return false;
    }
    queue_->requests.push_back(std::move(cancel));
  }
  queue_->ready.notify_one();
  return true;
}

void CancelWorker::run(const std::shared_ptr<Queue>& queue) {
  while (true) {
    CancelHandle cancel;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->stopping || !queue->requests.empty(); });
      if (queue->stopping) {
        return;
      }
      cancel = std::move(queue->requests.front());
      queue->requests.pop_front();
    }
    // The lock is released by now, so submit() and the destructor do not wait while PQcancel
    // blocks.
    char message[256] = {};
    if (PQcancel(cancel.get(), message, sizeof message) == 0) {
      std::string_view text(message);
      while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
      }
      log::warn("cancel abandoned statement", {{"error", text}});
    }
  }
}

}  // namespace qora::pg
