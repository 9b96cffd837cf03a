/*
 * Rebuilds a family's series from the merged slot totals, ready for the Prometheus serializer. A
 * series number gives both the position of its slots and, read as a mixed-radix number, its label
 * values; the family's kind decides how the slots become a counter, gauge or histogram. Series
 * that recorded nothing are kept only when the family shows all.
 */
#include "metrics/series_values.hpp"

namespace qora::metrics {

namespace {

prometheus::MetricType typeOf(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return prometheus::MetricType::Counter;
    case Kind::kGauge:
      return prometheus::MetricType::Gauge;
    case Kind::kHistogram:
      return prometheus::MetricType::Histogram;
  }
  return prometheus::MetricType::Untyped;
}

// The label values of series number `series`.
std::vector<prometheus::ClientMetric::Label> labelsOf(const FamilyDefinition& family,
                                                      std::size_t series) {
  std::vector<prometheus::ClientMetric::Label> labels(family.labels.size());
  // The last label varies fastest, so digits are taken from the end: with labels of 2 and 3
  // values, series 4 gives 4 % 3 = 1 for the second label and 4 / 3 = 1 for the first.
  for (std::size_t i = family.labels.size(); i-- > 0;) {
    const std::vector<std::string>& values = family.labels[i].values;
    labels[i] = {family.labels[i].name, values[series % values.size()]};
    series /= values.size();
  }
  return labels;
}

// Fills the value of one series; false when it recorded nothing.
bool fill(const FamilyDefinition& family, const std::uint64_t* slots,
          prometheus::ClientMetric& metric) {
  switch (family.kind) {
    case Kind::kCounter:
      metric.counter.value = static_cast<double>(slots[0]);
      return slots[0] != 0;
    case Kind::kGauge:
      // Slots add up modulo 2^64: one thread's +1 and another's -3 leave 2^64 - 2, which the
      // signed cast reads as -2.
      metric.gauge.value = static_cast<double>(static_cast<std::int64_t>(slots[0]));
      return slots[0] != 0;
    case Kind::kHistogram: {
      std::uint64_t cumulative = 0;
      for (std::size_t bucket = 0; bucket < family.bounds.size(); ++bucket) {
        // Slots hold separate counts while the exposition format wants running totals: 2, 0, 3
        // becomes 2, 2, 5.
        cumulative += slots[bucket];
        metric.histogram.bucket.push_back({cumulative, family.bounds[bucket]});
      }
      // Observations above the last bound have no bucket entry here; they show up only in the
      // sample count.
      cumulative += slots[family.bounds.size()];
      metric.histogram.sample_count = cumulative;
      metric.histogram.sample_sum = static_cast<double>(slots[family.bounds.size() + 1]) / 1e9;
      return cumulative != 0;
    }
  }
  return false;
}

}  // namespace

prometheus::MetricFamily seriesValues(const FamilyDefinition& family,
                                      const std::vector<std::uint64_t>& totals) {
  prometheus::MetricFamily out{family.name, family.help, typeOf(family.kind), {}};
  const std::size_t count = family.seriesCount();
  for (std::size_t series = 0; series < count; ++series) {
    prometheus::ClientMetric metric;
    const std::uint64_t* slots = totals.data() + family.firstSlot + series * family.slotsPerSeries;
    const bool recorded = fill(family, slots, metric);
    if (recorded || family.shown == Shown::kAll) {
      metric.label = labelsOf(family, series);
      out.metric.push_back(std::move(metric));
    }
  }
  return out;
}

}  // namespace qora::metrics
