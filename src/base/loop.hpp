#pragma once

#include <memory>
#include <memory_resource>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/timer_wheel.hpp"

namespace qora {

// One event loop and the thread that runs it. Everything a connection or a pooled client
// connection does happens on the loop that owns it.
class Loop {
 public:
  explicit Loop(unsigned index);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  unsigned index() const { return index_; }
  asio::io_context& io() { return io_; }
  TimerWheel& wheel() { return wheel_; }
  // For small blocks that live as long as a connection (its record), kept apart from the
  // short-lived memory of requests: mixed with it in one heap, each would pin a page that a
  // burst's requests left otherwise free. Blocks freed here are kept for later connections,
  // up to the most the loop has held at once.
  std::pmr::memory_resource& connectionMemory() { return connectionMemory_; }

  // The loop whose thread is calling, or nullptr on any other thread.
  static Loop* current();

  // Runs the loop on the calling thread until stop().
  void run();
  void stop() { io_.stop(); }

 private:
  unsigned index_;
  // Declared first, so destroyed last: what lives in it (connection records) goes before it.
  std::pmr::unsynchronized_pool_resource connectionMemory_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  TimerWheel wheel_;  // after io_: its timer is destroyed first
};

// The process's loops, one per core that the process may run on.
class LoopGroup {
 public:
  explicit LoopGroup(unsigned count);
  // One loop for each processor in the process's affinity mask.
  static unsigned defaultSize();

  unsigned size() const { return static_cast<unsigned>(loops_.size()); }
  Loop& operator[](unsigned i) { return *loops_[i]; }

  // Starts one thread per loop; stop() ends them and join() waits for them.
  void start();
  void stop();
  void join();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::jthread> threads_;
};

}  // namespace qora
