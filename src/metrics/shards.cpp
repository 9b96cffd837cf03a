/*
 * Gives each recording thread a shard of its own and sums the shards for a scrape. A thread-local
 * lease remembers the shard and the generation of the set it came from: a matching generation
 * skips the mutex, otherwise the old shard goes back and a spare or new one is taken. The lease
 * shares ownership of its set, so the set outlives threads that still hold a shard.
 */
#include "metrics/shards.hpp"

#include <stdexcept>

namespace qora::metrics {

namespace {
// Starts at 1 because generation 0 marks a lease that holds no shard.
std::atomic<std::uint64_t> nextGeneration{1};
}  // namespace

// The calling thread's shard of one set; a thread that records into a second set (tests
// build several) gives the first one back.
struct ShardLease {
  ShardLease() = default;
  ShardLease(const ShardLease&) = delete;
  ShardLease& operator=(const ShardLease&) = delete;
  ~ShardLease() { release(); }

  void release() {
    if (set) {
      set->giveBack(*shard);
    }
    set.reset();
    shard = nullptr;
    generation = 0;
  }

  std::uint64_t generation = 0;
  std::shared_ptr<ShardSet> set;
  Shard* shard = nullptr;
};

namespace {
thread_local ShardLease currentLease;
}  // namespace

ShardSet::ShardSet() : generation_(nextGeneration.fetch_add(1)) {}

void ShardSet::size(std::size_t slots) {
  const std::lock_guard lock(mutex_);
  if (!shards_.empty()) {
    throw std::logic_error("metrics defined after the first recording");
  }
  slots_ = slots;
}

Shard& ShardSet::local() {
  ShardLease& lease = currentLease;
  if (lease.generation == generation_) [[likely]] {
    return *lease.shard;
  }
  lease.release();
  // This may throw; the lease is still empty then, so the next recording simply tries again.
  lease.shard = &this->lease();
  lease.set = shared_from_this();
  lease.generation = generation_;
  return *lease.shard;
}

Shard& ShardSet::lease() {
  const std::lock_guard lock(mutex_);
  if (slots_ == 0) {
    throw std::logic_error("metrics recorded before the registry was sealed");
  }
  if (!spare_.empty()) {
    Shard* shard = spare_.back();
    spare_.pop_back();
    return *shard;
  }
  return shards_.emplace_back(slots_);
}

void ShardSet::giveBack(Shard& shard) {
  const std::lock_guard lock(mutex_);
  spare_.push_back(&shard);
}

std::vector<std::uint64_t> ShardSet::totals() const {
  std::vector<std::uint64_t> sums(slots_, 0);
  // The mutex keeps the deque from growing during the walk. Owners keep adding without it, so
  // slots may be read at slightly different moments.
  const std::lock_guard lock(mutex_);
  for (const Shard& shard : shards_) {
    for (std::size_t slot = 0; slot < slots_; ++slot) {
      sums[slot] += shard.read(slot);
    }
  }
  return sums;
}

}  // namespace qora::metrics
