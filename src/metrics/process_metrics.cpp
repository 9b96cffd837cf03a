/*
 * Builds a fresh list of metric families at each call from /proc, the descriptor limit and the
 * logger's drop count. The readers return an empty optional when their source cannot be opened or
 * lacks the expected fields, and processMetrics turns each value it does get into a family with
 * one unlabelled sample. Nothing is kept between calls.
 */
#include "metrics/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "base/log.hpp"

namespace qora::metrics {

namespace {

// The fields of /proc/self/stat that matter here.
struct ProcessStat {
  // User and system time together, already divided by the tick rate.
  double cpuSeconds = 0;
  double virtualBytes = 0;
  // The kernel reports this in pages; it is stored multiplied by the page size.
  double residentBytes = 0;
  double startTicks = 0;  // clock ticks after boot
};

std::optional<ProcessStat> readStat() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) {
    return std::nullopt;
  }
  // The command name is in parentheses and may hold spaces: count fields after the last ')'.
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) {
    return std::nullopt;
  }
  // Skips the parenthesis and the space after it, so that the first word read is the state, field
  // 3.
  std::istringstream fields(line.substr(nameEnd + 2));
  std::vector<std::string> field;
  for (std::string value; fields >> value;) {
    field.push_back(value);
  }
  // Field 3 (state) is field[0]; utime 14, stime 15, starttime 22, vsize 23, rss 24.
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kVsize = 23 - 3,
                        kRss = 24 - 3;
  // The resident size has the highest index used below, so this one check covers all the other
  // fields too.
  if (field.size() <= kRss) {
    return std::nullopt;
  }
  // CPU times come in clock ticks: at 100 ticks a second, a utime of 250 and an stime of 50 make 3
  // seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  return ProcessStat{
      .cpuSeconds = (std::stod(field[kUtime]) + std::stod(field[kStime])) / ticks,
      .virtualBytes = std::stod(field[kVsize]),
      .residentBytes = std::stod(field[kRss]) * page,
      .startTicks = std::stod(field[kStart]),
  };
}

// Boot time in seconds since the epoch, from /proc/stat.
std::optional<double> bootTime() {
  // Each pass reads the first word of a line as its key; the value is read only once the key is
  // btime.
  std::ifstream file("/proc/stat");
  for (std::string key; file >> key;) {
    if (key == "btime") {
      double seconds = 0;
      if (file >> seconds) {
        return seconds;
      }
      return std::nullopt;
    }
    // Drops the rest of the line. Without this, the numbers after the key would be read as further
    // keys.
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<double> openDescriptors() {
  std::error_code ec;
  // With an error_code, a directory that cannot be opened is reported through ec instead of an
  // exception.
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec) {
    return std::nullopt;
  }
  double count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  return count - 1;  // the iterator's own descriptor
}

// Fills only the member that matches the type, since the serializer picks the counter or the gauge
// by the family's type. Any type other than Counter is stored as a gauge.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {std::move(name), std::move(help), type, {metric}};
}

}  // namespace

std::vector<prometheus::MetricFamily> processMetrics() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  const std::optional<ProcessStat> stat = readStat();
  if (stat) {
    families.push_back(single("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, stat->cpuSeconds));
    families.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge, stat->residentBytes));
    families.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, stat->virtualBytes));
    // The start time counts from boot, so it needs the boot time to become an epoch time: a boot
    // at 1000 and 500 ticks at 100 a second give 1005. Without a boot time only this family is
    // left out.
    if (const std::optional<double> boot = bootTime()) {
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      families.push_back(single("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                MetricType::Gauge, *boot + stat->startTicks / ticks));
    }
  }
  if (const std::optional<double> open = openDescriptors()) {
    families.push_back(
        single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *open));
  }
  // The limit reported is the soft one, rlim_cur, which is the one that makes opening a descriptor
  // fail.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  families.push_back(single("qora_log_records_dropped_total",
                            "Log records dropped because standard output did not keep up.",
                            MetricType::Counter, static_cast<double>(log::droppedRecords())));
  return families;
}

}  // namespace qora::metrics
