#pragma once

#include <prometheus/metric_family.h>

#include <cstdint>
#include <vector>

#include "metrics/family.hpp"

namespace qora::metrics {

// The family's series with their merged values, as the serializer takes them.
prometheus::MetricFamily seriesValues(const FamilyDefinition& family,
                                      const std::vector<std::uint64_t>& totals);

}  // namespace qora::metrics
