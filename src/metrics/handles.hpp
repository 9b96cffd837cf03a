#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "metrics/family.hpp"
#include "metrics/tallies.hpp"

namespace qora::metrics {

// Handles to one series, made at start and used by the recording code. A default-made handle
// records nothing: that is how a server without metrics runs the same code.

class Counter {
 public:
  Counter() = default;
  Counter(TallySet* tallies, std::size_t slot) : tallies_(tallies), slot_(slot) {}

  void add(std::uint64_t n = 1) const {
    if (tallies_ != nullptr) {
      tallies_->local().add(slot_, n);
    }
  }

 private:
  TallySet* tallies_ = nullptr;
  std::size_t slot_ = 0;
};

class Gauge {
 public:
  Gauge() = default;
  Gauge(TallySet* tallies, std::size_t slot) : tallies_(tallies), slot_(slot) {}

  void add(std::int64_t change) const {
    if (tallies_ != nullptr) {
      tallies_->local().add(slot_, static_cast<std::uint64_t>(change));
    }
  }
  void increment() const { add(1); }
  void decrement() const { add(-1); }

  // One from this series to `to`, a series of the same registry, with one tally lookup.
  void moveOneTo(const Gauge& to) const {
    if (tallies_ != nullptr) {
      Tally& tally = tallies_->local();
      tally.add(slot_, static_cast<std::uint64_t>(-1));
      tally.add(to.slot_, 1);
    }
  }

 private:
  TallySet* tallies_ = nullptr;
  std::size_t slot_ = 0;
};

class Histogram {
 public:
  Histogram() = default;
  Histogram(TallySet* tallies, const FamilyDefinition* family, std::size_t firstSlot)
      : tallies_(tallies), family_(family), firstSlot_(firstSlot) {}

  void observe(std::chrono::nanoseconds time) const {
    if (tallies_ == nullptr) {
      return;
    }
    const std::vector<std::int64_t>& bounds = family_->boundsNanoseconds;
    const std::int64_t value = std::max<std::int64_t>(time.count(), 0);
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    Tally& tally = tallies_->local();
    tally.add(firstSlot_ + bucket, 1);
    tally.add(firstSlot_ + bounds.size() + 1, static_cast<std::uint64_t>(value));
  }

 private:
  TallySet* tallies_ = nullptr;
  const FamilyDefinition* family_ = nullptr;
  std::size_t firstSlot_ = 0;
};

// The series of one family, by the index of each label's value.
template <class Handle>
class Family {
 public:
  Family() = default;
  Family(TallySet* tallies, const FamilyDefinition* family) : tallies_(tallies), family_(family) {}

  template <class... Indexes>
  Handle at(Indexes... valueIndexes) const {
    if (tallies_ == nullptr) {
      return {};
    }
    const std::array<std::size_t, sizeof...(Indexes)> indexes{
        static_cast<std::size_t>(valueIndexes)...};
    const std::size_t slot =
        family_->firstSlot + family_->series(indexes.data()) * family_->slotsPerSeries;
    if constexpr (std::is_same_v<Handle, Histogram>) {
      return Handle(tallies_, family_, slot);
    } else {
      return Handle(tallies_, slot);
    }
  }

 private:
  TallySet* tallies_ = nullptr;
  const FamilyDefinition* family_ = nullptr;
};

}  // namespace qora::metrics
