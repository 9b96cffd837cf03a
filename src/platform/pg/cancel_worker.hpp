#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/pg/libpq_handles.hpp"

namespace qora::pg {

// Sends cancel requests for abandoned statements. libpq's PQcancel blocks while it connects to
// the server, so it runs here, on a thread of its own, never on a loop. Nobody waits for that
// thread: an unreachable server may hold a request for minutes, and neither a loop nor the
// shutdown should wait that long.
class CancelWorker {
 public:
  explicit CancelWorker(std::size_t capacity);
  CancelWorker(const CancelWorker&) = delete;
  CancelWorker& operator=(const CancelWorker&) = delete;
  // Requests still queued are dropped; the one being sent finishes on its own.
  ~CancelWorker();

  // Queues a cancel request; false (and nothing sent) when the queue is full.
  bool submit(CancelHandle cancel);

 private:
  struct Queue {
    explicit Queue(std::size_t limit) : capacity(limit) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<CancelHandle> requests;
    bool stopping = false;
  };

  static void run(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;
};

}  // namespace qora::pg
