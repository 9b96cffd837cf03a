/*
 * Defines metrics in a registry, seals it, records values and compares the text of a scrape line
 * by line. Sealing has to come between defining and recording, and the last test checks that
 * either one on the wrong side of it throws. The comparisons are on ordered lists of lines, so
 * they also fix the order in which a family's series are written.
 */
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qora::metrics {
namespace {

using std::chrono::milliseconds;

// The lines of a scrape that carry a value of `family` (its name, then "{" or " ").
std::vector<std::string> seriesOf(const std::string& scrape, const std::string& family) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < scrape.size()) {
    // For a last line without a newline `end` is npos; substr then stops at the end of the text,
    // and the step below ends the loop.
    const std::size_t end = scrape.find('\n', start);
    const std::string line = scrape.substr(start, end - start);
    // The character after the name keeps test_seconds from matching test_seconds_sum. Comment
    // lines start with '#' and never match.
    if (line.starts_with(family + "{") || line.starts_with(family + " ")) {
      lines.push_back(line);
    }
    start = end == std::string::npos ? scrape.size() : end + 1;
  }
  return lines;
}

TEST(Registry, ThreadsRecordApartAndTheScrapeAddsThemUp) {
  Registry registry("1.2.3");
  const Family<Counter> requests =
      registry.counters("test_requests_total", "Requests.", {{"code", {"200", "500"}}});
  const Gauge open = registry.gauge("test_open", "Open things.");
  registry.seal();

  constexpr int kThreads = 4;
  constexpr int kPerThread = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Index 1 is "500", the second value of the label. It gets every tenth of 10,000 rounds,
        // 1,000 a thread, so four threads make 4,000 there and 36,000 under "200".
        requests.at(i % 10 == 0 ? 1 : 0).add();
      }
      // Opened on one thread, closed on another: only the sum is meaningful.
      open.add(t % 2 == 0 ? 3 : -1);
    });
  }
  // All threads have to be done before the scrape, or the totals would not be exact.
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::string scrape = registry.scrape();
  EXPECT_EQ(seriesOf(scrape, "test_requests_total"),
            (std::vector<std::string>{"test_requests_total{code=\"200\"} 36000",
                                      "test_requests_total{code=\"500\"} 4000"}));
  // Threads 0 and 2 add 3 each, threads 1 and 3 take away 1 each: 6 - 2 = 4.
  EXPECT_EQ(seriesOf(scrape, "test_open"), std::vector<std::string>{"test_open 4"});
  EXPECT_EQ(seriesOf(scrape, "qora_build_info"),
            std::vector<std::string>{"qora_build_info{version=\"1.2.3\"} 1"});
}

TEST(Registry, CountsOfEndedThreadsStay) {
  Registry registry("test");
  const Counter done = registry.counter("test_done_total", "Done.");
  registry.seal();
  for (int round = 0; round < 50; ++round) {
    // Each thread is joined before the next one starts, so by the scrape all fifty that recorded
    // are gone, and their 50 * 2 = 100 must still be counted.
    std::thread([&] { done.add(2); }).join();
  }
  EXPECT_EQ(seriesOf(registry.scrape(), "test_done_total"),
            std::vector<std::string>{"test_done_total 100"});
}

TEST(Registry, HistogramBucketsAreCumulativeAndInfinityEqualsTheCount) {
  Registry registry("test");
  const Histogram latency = registry.histogram("test_seconds", "Latency.");
  registry.seal();
  // On a bound counts into that bucket; past the last bound only into +Inf.
  for (const milliseconds time : {milliseconds(0), milliseconds(1), milliseconds(3),
                                  milliseconds(10), milliseconds(20'000)}) {
    latency.observe(time);
  }
  latency.observe(std::chrono::nanoseconds(-5));  // a clock step back counts as zero
  const std::vector<std::string> lines = seriesOf(registry.scrape(), "test_seconds_bucket");
  // Each bucket includes the ones before it. The first holds the two zeros (0 ms and the negative
  // time), 1 ms raises the count to 3, 3 ms to 4 and 10 ms to 5. The 20 s observation lies beyond
  // the last bound of 10 s and appears only in +Inf.
  const std::vector<std::string> expected = {
      R"(test_seconds_bucket{le="0.0005"} 2)", R"(test_seconds_bucket{le="0.001"} 3)",
      R"(test_seconds_bucket{le="0.0025"} 3)", R"(test_seconds_bucket{le="0.005"} 4)",
      R"(test_seconds_bucket{le="0.01"} 5)",   R"(test_seconds_bucket{le="0.025"} 5)",
      R"(test_seconds_bucket{le="0.05"} 5)",   R"(test_seconds_bucket{le="0.1"} 5)",
      R"(test_seconds_bucket{le="0.25"} 5)",   R"(test_seconds_bucket{le="0.5"} 5)",
      R"(test_seconds_bucket{le="1"} 5)",      R"(test_seconds_bucket{le="2.5"} 5)",
      R"(test_seconds_bucket{le="5"} 5)",      R"(test_seconds_bucket{le="10"} 5)",
      R"(test_seconds_bucket{le="+Inf"} 6)",
  };
  EXPECT_EQ(lines, expected);
  const std::string scrape = registry.scrape();
  EXPECT_EQ(seriesOf(scrape, "test_seconds_count"),
            std::vector<std::string>{"test_seconds_count 6"});
  // In seconds: 0 + 0.001 + 0.003 + 0.010 + 20 = 20.014, with the negative time adding nothing.
  EXPECT_EQ(seriesOf(scrape, "test_seconds_sum"),
            std::vector<std::string>{"test_seconds_sum 20.014"});
}

TEST(Registry, SeriesShownWhenRecordedOnlyAppearOnceUsed) {
  Registry registry("test");
  const Family<Counter> sparse = registry.counters(
      "test_sparse_total", "Sparse.",
      {{"method", {"GET", "POST"}}, {"route", {"/a", "/b", "unmatched"}}}, Shown::kRecorded);
  // The returned family is not kept, since nothing is recorded into it: its series must show up as
  // zeros all the same.
  registry.counters("test_dense_total", "Dense.", {{"result", {"ok", "error"}}});
  registry.seal();
  // Indexes follow the order of the definition, one for each label: 1 is "POST" and 2 is
  // "unmatched". The other five combinations stay out of the scrape.
  sparse.at(1, 2).add(7);
  const std::string scrape = registry.scrape();
  EXPECT_EQ(seriesOf(scrape, "test_sparse_total"),
            std::vector<std::string>{R"(test_sparse_total{method="POST",route="unmatched"} 7)"});
  EXPECT_EQ(seriesOf(scrape, "test_dense_total"),
            (std::vector<std::string>{R"(test_dense_total{result="ok"} 0)",
                                      R"(test_dense_total{result="error"} 0)"}));
}

TEST(Registry, DefinitionsEndAtSealingAndRecordingBeginsThere) {
  Registry early("test");
  const Counter tooSoon = early.counter("test_soon_total", "Soon.");
  // Defining the counter succeeded; it is recording before `seal` that throws.
  EXPECT_THROW(tooSoon.add(), std::logic_error);

  Registry late("test");
  late.seal();
  EXPECT_THROW(late.counter("test_late_total", "Late."), std::logic_error);
}

}  // namespace
}  // namespace qora::metrics
