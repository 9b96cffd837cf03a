#pragma once

#include <prometheus/metric_family.h>

#include <vector>

namespace qora::metrics {

// The process families every exporter offers: CPU time, memory, descriptors and start time,
// read from /proc at each scrape, and the log records dropped. A value that cannot be read
// leaves its family out.
std::vector<prometheus::MetricFamily> processMetrics();

}  // namespace qora::metrics
