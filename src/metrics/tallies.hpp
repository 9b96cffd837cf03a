#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace qora::metrics {

// The values one thread records. Only that thread writes them, with a plain load and store
// (no locked instruction, no cache line shared with another core); a scrape reads them from
// any thread. A gauge's slot holds the thread's net change, wrapping below zero.
class Tally {
 public:
  explicit Tally(std::size_t slots)
      : slots_(std::make_unique<std::atomic<std::uint64_t>[]>(slots)) {}

  void add(std::size_t slot, std::uint64_t n) {
    std::atomic<std::uint64_t>& value = slots_[slot];
    value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t read(std::size_t slot) const {
    return slots_[slot].load(std::memory_order_relaxed);
  }

 private:
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
};

// Every recording thread's tally. A thread takes one on its first recording and hands it
// back when it ends, to the next new thread: the values stay counted and the number of tallies
// stays that of the threads alive at once.
class TallySet : public std::enable_shared_from_this<TallySet> {
 public:
  TallySet();
  TallySet(const TallySet&) = delete;
  TallySet& operator=(const TallySet&) = delete;

  // Fixes the number of slots; before the first recording.
  void size(std::size_t slots);
  std::size_t slots() const { return slots_; }

  // The calling thread's tally.
  Tally& local();
  // Each slot summed over every tally.
  std::vector<std::uint64_t> totals() const;

 private:
  friend struct TallyLease;
  Tally& lease();
  void giveBack(Tally& tally);

  const std::uint64_t generation_;
  std::size_t slots_ = 0;
  mutable std::mutex mutex_;
  std::deque<Tally> tallies_;  // never shrinks: addresses stay valid
  std::vector<Tally*> spare_;
};

}  // namespace qora::metrics
