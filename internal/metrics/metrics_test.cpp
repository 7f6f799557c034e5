/*
 * Checks the registry's exposition text byte for byte, exact counting under many threads, and
 * where out-of-range histogram observations land.
 */
#include "internal/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace metrics {
namespace {

TEST(Metrics, RenderedInTheTextFormat) {
  Registry registry;
  auto& logins = registry.AddCounter("lumend_logins_total", "Logins by service and outcome.",
                                     {"service", "outcome"});
  logins.With({"imap", "ok"}).Inc(3);
  logins.With({"smtp", "failed"}).Inc();
  auto& sessions = registry.AddGauge("lumend_imap_sessions", "Open IMAP sessions.");
  sessions.With({}).Add(5);
  sessions.With({}).Dec();
  auto& latency = registry.AddHistogram("lumend_data_seconds", "End of DATA to reply.",
                                        {"listener"}, std::array<double, 2>{0.1, 1});
  latency.With({"mx"}).Observe(0.05);
  latency.With({"mx"}).Observe(0.1);  // a bound is inclusive
  latency.With({"mx"}).Observe(7.5);
  registry.AddGaugeReader("lumend_queue_rows", "Rows by status.", {"status"}, [] {
    return std::vector<std::pair<Labels, double>>{{{"deferred"}, 2}, {{"queued"}, 0}};
  });
  registry.AddCounter("lumend_odd_total", "A help text with \\ and\nline.", {"name"})
      .With({"say \"hi\"\\\n"})
      .Inc();

  // Families appear in the order they were added, not by name, and series within a family appear
  // in label order. The histogram sum is 0.05 + 0.1 + 7.5 = 7.65, and the gauge reads 5 - 1 = 4.
  EXPECT_EQ(registry.Render(),
            "# HELP lumend_logins_total Logins by service and outcome.\n"
            "# TYPE lumend_logins_total counter\n"
            "lumend_logins_total{service=\"imap\",outcome=\"ok\"} 3\n"
            "lumend_logins_total{service=\"smtp\",outcome=\"failed\"} 1\n"
            "# HELP lumend_imap_sessions Open IMAP sessions.\n"
            "# TYPE lumend_imap_sessions gauge\n"
            "lumend_imap_sessions 4\n"
            "# HELP lumend_data_seconds End of DATA to reply.\n"
            "# TYPE lumend_data_seconds histogram\n"
            "lumend_data_seconds_bucket{listener=\"mx\",le=\"0.1\"} 2\n"
            "lumend_data_seconds_bucket{listener=\"mx\",le=\"1\"} 2\n"
            "lumend_data_seconds_bucket{listener=\"mx\",le=\"+Inf\"} 3\n"
            "lumend_data_seconds_sum{listener=\"mx\"} 7.65\n"
            "lumend_data_seconds_count{listener=\"mx\"} 3\n"
            "# HELP lumend_queue_rows Rows by status.\n"
            "# TYPE lumend_queue_rows gauge\n"
            "lumend_queue_rows{status=\"deferred\"} 2\n"
            "lumend_queue_rows{status=\"queued\"} 0\n"
            "# HELP lumend_odd_total A help text with \\\\ and\\nline.\n"
            "# TYPE lumend_odd_total counter\n"
            "lumend_odd_total{name=\"say \\\"hi\\\"\\\\\\n\"} 1\n");
}

TEST(Metrics, CountsFromManyThreadsAreExact) {
  Registry registry;
  Counter& counter = registry.AddCounter("c_total", "c").With({});
  Histogram& histogram = registry.AddHistogram("h_seconds", "h").With({});
  constexpr int kThreads = 8, kEach = 20000;
  {
    // The jthreads join when this block ends, so every increment is done before the checks below
    // run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          counter.Inc();
          // 0.002 s falls between the default bounds 0.001 and 0.005, so each observation lands in
          // the second bucket and adds 2000 microseconds to the sum.
          histogram.Observe(0.002);
        }
      });
    }
  }
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
  const Histogram::Snapshot s = histogram.Read();
  EXPECT_EQ(s.count, uint64_t{kThreads} * kEach);
  EXPECT_EQ(s.cumulative.front(), 0u);  // nothing at or below 1 ms
  EXPECT_EQ(s.cumulative[1], s.count);  // everything at or below 5 ms
  // 8 × 20000 × 0.002 = 320 s; the sum is kept in whole microseconds, so only the final division
  // can stray.
  EXPECT_NEAR(s.sum, 0.002 * kThreads * kEach, 1e-6);
}

TEST(Metrics, OddObservationsLandInTheFirstOrLastBucket) {
  Histogram h(std::array<double, 1>{1});
  // -3 and NaN are both clamped to 0 and land in the first bucket; 1e300 runs past the only bound
  // into +Inf, giving cumulative {2, 3}.
  h.Observe(-3);
  h.Observe(std::nan(""));
  h.Observe(1e300);
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 3}));
  // The 1e300 observation is capped at 1e18 microseconds, so the sum is large yet finite.
  EXPECT_GT(s.sum, 0);
}

}  // namespace
}  // namespace metrics
