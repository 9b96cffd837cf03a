/*
 * Runs each loop's io_context on a thread of its own and keeps a thread-local pointer to that
 * loop, which Loop::current returns to code running there.
 */
#include "base/loop.hpp"

#include <sched.h>

namespace qora {

namespace {
thread_local Loop* currentLoop = nullptr;
}

Loop::Loop(unsigned index) : index_(index), work_(io_.get_executor()), wheel_(io_) {}

Loop::~Loop() = default;

Loop* Loop::current() {
  return currentLoop;
}

void Loop::run() {
  Loop* const previous = currentLoop;
  currentLoop = this;
  // work_ keeps this from returning when nothing is pending, so an idle loop stays up until stop.
  io_.run();
  currentLoop = previous;
}

LoopGroup::LoopGroup(unsigned count) {
  loops_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>(i));
  }
}

unsigned LoopGroup::defaultSize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

void LoopGroup::start() {
  for (auto& loop : loops_) {
    threads_.emplace_back([&l = *loop] { l.run(); });
  }
}

void LoopGroup::stop() {
  for (auto& loop : loops_) {
    loop->stop();
  }
}

void LoopGroup::join() {
  // Destroying a jthread joins it, so without an earlier stop this would wait forever.
  threads_.clear();
}

}  // namespace qora
