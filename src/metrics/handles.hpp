#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "metrics/family.hpp"
#include "metrics/shards.hpp"

namespace qora::metrics {

// Handles to one series, made at start and used by the recording code. A default-made handle
// records nothing: that is how a server without metrics runs the same code.

class Counter {
 public:
  Counter() = default;
  Counter(ShardSet* shards, std::size_t slot) : shards_(shards), slot_(slot) {}

  void add(std::uint64_t n = 1) const {
    if (shards_ != nullptr) {
      shards_->local().add(slot_, n);
    }
  }

 private:
  ShardSet* shards_ = nullptr;
  std::size_t slot_ = 0;
};

class Gauge {
 public:
  Gauge() = default;
  Gauge(ShardSet* shards, std::size_t slot) : shards_(shards), slot_(slot) {}

  void add(std::int64_t change) const {
    if (shards_ != nullptr) {
      shards_->local().add(slot_, static_cast<std::uint64_t>(change));
    }
  }
  void increment() const { add(1); }
  void decrement() const { add(-1); }

  // One from this series to `to`, a series of the same registry, with one shard lookup.
  void moveOneTo(const Gauge& to) const {
    if (shards_ != nullptr) {
      Shard& shard = shards_->local();
      shard.add(slot_, static_cast<std::uint64_t>(-1));
      shard.add(to.slot_, 1);
    }
  }

 private:
  ShardSet* shards_ = nullptr;
  std::size_t slot_ = 0;
};

class Histogram {
 public:
  Histogram() = default;
  Histogram(ShardSet* shards, const FamilyDefinition* family, std::size_t firstSlot)
      : shards_(shards), family_(family), firstSlot_(firstSlot) {}

  void observe(std::chrono::nanoseconds time) const {
    if (shards_ == nullptr) {
      return;
    }
    const std::vector<std::int64_t>& bounds = family_->boundsNanoseconds;
    const std::int64_t value = std::max<std::int64_t>(time.count(), 0);
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    Shard& shard = shards_->local();
    shard.add(firstSlot_ + bucket, 1);
    shard.add(firstSlot_ + bounds.size() + 1, static_cast<std::uint64_t>(value));
  }

 private:
  ShardSet* shards_ = nullptr;
  const FamilyDefinition* family_ = nullptr;
  std::size_t firstSlot_ = 0;
};

// The series of one family, by the index of each label's value.
template <class Handle>
class Family {
 public:
  Family() = default;
  Family(ShardSet* shards, const FamilyDefinition* family) : shards_(shards), family_(family) {}

  template <class... Indexes>
  Handle at(Indexes... valueIndexes) const {
    if (shards_ == nullptr) {
      return {};
    }
    const std::array<std::size_t, sizeof...(Indexes)> indexes{
        static_cast<std::size_t>(valueIndexes)...};
    const std::size_t slot =
        family_->firstSlot + family_->series(indexes.data()) * family_->slotsPerSeries;
    if constexpr (std::is_same_v<Handle, Histogram>) {
      return Handle(shards_, family_, slot);
    } else {
      return Handle(shards_, slot);
    }
  }

 private:
  ShardSet* shards_ = nullptr;
  const FamilyDefinition* family_ = nullptr;
};

}  // namespace qora::metrics
