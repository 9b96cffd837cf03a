/*
 * Lays all defined families out in one flat range of slots and turns the recorded slots into text.
 * Each definition is stored in families_ and advances slots_; seal() hands the total to the
 * tallies, and from then on define() throws. Handles carry plain pointers to the tally set and the
 * stored definition, so they must not be used once the registry is gone. A scrape joins the build
 * constant, the defined families and the process values, in that order.
 */
#include "metrics/registry.hpp"

#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <stdexcept>

#include "metrics/process_metrics.hpp"
#include "metrics/series_values.hpp"

namespace qora::metrics {

const std::vector<double> kDurationBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};

Registry::Registry(std::string_view version)
    : tallies_(std::make_shared<TallySet>()), constants_(std::make_unique<prometheus::Registry>()) {
  prometheus::BuildGauge()
      .Name("qora_build_info")
      .Help("Always 1; the label names the running build.")
      .Register(*constants_)
      .Add({{"version", std::string(version)}})
      .Set(1);
}

Registry::~Registry() = default;

const FamilyDefinition& Registry::define(std::string name, std::string help, Kind kind,
                                         std::vector<Label> labels, Shown shown) {
  FamilyDefinition family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.kind = kind;
  family.labels = std::move(labels);
  family.shown = shown;
  // Tallies get their length from the total at sealing, so a family added later would have slots
  // past their end.
  if (sealed_) {
    throw std::logic_error("metric family " + family.name + " defined after sealing");
  }
  if (family.kind == Kind::kHistogram) {
    family.bounds = kDurationBuckets;
    for (const double bound : family.bounds) {
      // Rounding keeps a product that lands just below a whole number from losing a nanosecond.
      family.boundsNanoseconds.push_back(std::llround(bound * 1e9));
    }
    // The 14 finite buckets, the one for longer times and the sum make 16 slots per series.
    family.slotsPerSeries = family.bounds.size() + 2;
  }
  // A histogram with one label of 3 values, defined first, takes slots 0 to 47; the next family
  // then starts at 48.
  family.firstSlot = slots_;
  slots_ += family.seriesCount() * family.slotsPerSeries;
  // Growing a deque at its end moves no element, so this reference survives later definitions.
  return families_.emplace_back(std::move(family));
}

Family<Counter> Registry::counters(std::string name, std::string help, std::vector<Label> labels,
                                   Shown shown) {
  const FamilyDefinition& family =
      define(std::move(name), std::move(help), Kind::kCounter, std::move(labels), shown);
  return {tallies_.get(), &family};
}

Family<Gauge> Registry::gauges(std::string name, std::string help, std::vector<Label> labels) {
  const FamilyDefinition& family =
      define(std::move(name), std::move(help), Kind::kGauge, std::move(labels));
  return {tallies_.get(), &family};
}

Family<Histogram> Registry::histograms(std::string name, std::string help,
                                       std::vector<Label> labels, Shown shown) {
  const FamilyDefinition& family =
      define(std::move(name), std::move(help), Kind::kHistogram, std::move(labels), shown);
  return {tallies_.get(), &family};
}

Counter Registry::counter(std::string name, std::string help) {
  // Without labels the family has exactly one series, number 0, which at() yields for an empty
  // index list.
  return counters(std::move(name), std::move(help), {}).at();
}

Gauge Registry::gauge(std::string name, std::string help) {
  return gauges(std::move(name), std::move(help), {}).at();
}

Histogram Registry::histogram(std::string name, std::string help) {
  return histograms(std::move(name), std::move(help), {}).at();
}

void Registry::seal() {
  // Comes before the flag: size() throws when a tally already exists, and sealed_ then keeps its
  // value.
  tallies_->size(slots_);
  sealed_ = true;
}

std::string Registry::scrape() const {
  std::vector<prometheus::MetricFamily> families = constants_->Collect();
  const std::vector<std::uint64_t> totals = tallies_->totals();
  for (const FamilyDefinition& family : families_) {
    families.push_back(seriesValues(family, totals));
  }
  for (prometheus::MetricFamily& family : processMetrics()) {
    families.push_back(std::move(family));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace qora::metrics
