/*
 * Gives each recording thread its own array of slots and sums the arrays on demand. A thread-local
 * lease remembers which set and tally the thread uses; local() returns that tally without a lock
 * while the generation matches, and otherwise swaps the lease under the mutex.
 */
#include "metrics/tallies.hpp"

#include <stdexcept>

namespace qora::metrics {

namespace {
// Starts at 1 because an empty lease has generation 0, which must match no set.
std::atomic<std::uint64_t> nextGeneration{1};
}  // namespace

// The calling thread's tally of one set; a thread that records into a second set (tests
// build several) gives the first one back.
struct TallyLease {
  TallyLease() = default;
  TallyLease(const TallyLease&) = delete;
  TallyLease& operator=(const TallyLease&) = delete;
  ~TallyLease() { release(); }

  void release() {
    if (set) {
      // Must come before the reset below, which may destroy the set and the tally with it.
      set->giveBack(*tally);
    }
    set.reset();
    tally = nullptr;
    generation = 0;
  }

  std::uint64_t generation = 0;
  // Keeps the set alive until this thread has given its tally back, even if the registry goes
  // first.
  std::shared_ptr<TallySet> set;
  Tally* tally = nullptr;
};

namespace {
thread_local TallyLease currentLease;
}  // namespace

TallySet::TallySet() : generation_(nextGeneration.fetch_add(1)) {}

void TallySet::size(std::size_t slots) {
  const std::lock_guard lock(mutex_);
  if (!tallies_.empty()) {
    throw std::logic_error("metrics defined after the first recording");
  }
  slots_ = slots;
}

Tally& TallySet::local() {
  TallyLease& lease = currentLease;
  if (lease.generation == generation_) [[likely]] {
    return *lease.tally;
  }
  lease.release();
  lease.tally = &this->lease();
  lease.set = shared_from_this();
  // Set last: if lease() throws, the generation is still 0 and the next call tries again.
  lease.generation = generation_;
  return *lease.tally;
}

Tally& TallySet::lease() {
  const std::lock_guard lock(mutex_);
  if (slots_ == 0) {
    throw std::logic_error("metrics recorded before the registry was sealed");
  }
  if (!spare_.empty()) {
    Tally* tally = spare_.back();
    // The old values are not cleared, as they still belong to the totals; the new thread adds on
    // top.
    spare_.pop_back();
    return *tally;
  }
  return tallies_.emplace_back(slots_);
}

void TallySet::giveBack(Tally& tally) {
  const std::lock_guard lock(mutex_);
  spare_.push_back(&tally);
}

std::vector<std::uint64_t> TallySet::totals() const {
  std::vector<std::uint64_t> sums(slots_, 0);
  const std::lock_guard lock(mutex_);
  // Spare tallies are in this list too, so what ended threads recorded stays counted.
  for (const Tally& tally : tallies_) {
    for (std::size_t slot = 0; slot < slots_; ++slot) {
      sums[slot] += tally.read(slot);
    }
  }
  return sums;
}

}  // namespace qora::metrics
