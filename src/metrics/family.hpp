#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qora::metrics {

// A label and every value it may take: the values are fixed when the family is defined, so
// that no request can add a series.
struct Label {
  std::string name;
  std::vector<std::string> values;
};

enum class Kind : std::uint8_t { kCounter, kGauge, kHistogram };

// Which series a scrape shows: all of them, or those that recorded something (for families
// whose labels multiply into many series that mostly stay empty).
enum class Shown : std::uint8_t { kAll, kRecorded };

// One metric family as defined at start: its series are every combination of its label
// values, the first label varying slowest, each owning `slotsPerSeries` consecutive slots.
struct FamilyDefinition {
  std::string name;
  std::string help;
  Kind kind = Kind::kCounter;
  std::vector<Label> labels;
  Shown shown = Shown::kAll;
  // Histograms: the upper bounds of the finite buckets, in seconds and in nanoseconds. Their
  // slots are one per finite bucket, one for the rest, and the sum in nanoseconds.
  std::vector<double> bounds;
  std::vector<std::int64_t> boundsNanoseconds;
  std::size_t firstSlot = 0;
  std::size_t slotsPerSeries = 1;

  std::size_t seriesCount() const;
  // The series of one value index per label.
  std::size_t series(const std::size_t* valueIndexes) const;
};

}  // namespace qora::metrics
