#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/family.hpp"
#include "metrics/handles.hpp"

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace qora::metrics {

// Latency buckets for every histogram, in seconds.
extern const std::vector<double> kDurationBuckets;

// The process's metrics: families are defined at start, recorded into per thread and merged
// when scraped. Everything that records gets its handles once, from here, before sealing.
class Registry {
 public:
  // `version` goes into the build information.
  explicit Registry(std::string_view version);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  Family<Counter> counters(std::string name, std::string help, std::vector<Label> labels,
                           Shown shown = Shown::kAll);
  Family<Gauge> gauges(std::string name, std::string help, std::vector<Label> labels);
  Family<Histogram> histograms(std::string name, std::string help, std::vector<Label> labels,
                               Shown shown = Shown::kAll);
  // Single series.
  Counter counter(std::string name, std::string help);
  Gauge gauge(std::string name, std::string help);
  Histogram histogram(std::string name, std::string help);

  // After the last definition; recording may begin.
  void seal();

  // Every family in the text exposition format 0.0.4.
  std::string scrape() const;

 private:
  const FamilyDefinition& define(std::string name, std::string help, Kind kind,
                                 std::vector<Label> labels, Shown shown = Shown::kAll);

  std::shared_ptr<TallySet> tallies_;
  std::deque<FamilyDefinition> families_;  // handles point into it
  std::size_t slots_ = 0;
  bool sealed_ = false;
  std::unique_ptr<prometheus::Registry> constants_;  // the build information
};

}  // namespace qora::metrics
