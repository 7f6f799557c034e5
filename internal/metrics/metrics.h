// Counters, gauges and histograms for the metrics endpoint, written in the
// Prometheus text exposition format (version 0.0.4).
//
// A metric family has a name, a help text and a fixed list of label names;
// each set of label values is one series. Callers look a series up once
// (With takes the family's lock) and keep the reference: counting on it is
// one atomic operation, with no lock on the hot path. Series live as long
// as their family, and families as long as their registry.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

using Labels = std::vector<std::string>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Set(int64_t n) { value_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Holds one unit of a gauge for its lifetime: a session open, a client in IDLE.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge) : gauge_(gauge) { gauge_.Inc(); }
  ~GaugeHold() { gauge_.Dec(); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge& gauge_;
};

// Observations in seconds, counted into fixed buckets (upper bounds,
// ascending). The sum is kept in microseconds so it can be one atomic.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double seconds);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;
  std::span<const double> Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // one per bound, then +Inf
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumMicros_{0};
};

// Bucket bounds for latencies from a millisecond to a minute.
inline constexpr std::array<double, 12> kLatencyBounds = {
    0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10, 60};

enum class Kind { kCounter, kGauge, kHistogram };

// One metric family: its series by label values.
template <typename Series>
class Family {
 public:
  Family(std::string name, std::string help, Labels labelNames,
         std::function<std::unique_ptr<Series>()> make)
      : name_(std::move(name)),
        help_(std::move(help)),
        labelNames_(std::move(labelNames)),
        make_(std::move(make)) {}

  // The series for these label values (as many as the family has label
  // names), made on first use.
  Series& With(const Labels& values) {
    std::lock_guard lock(mu_);
    auto& slot = series_[values];
    if (!slot) slot = make_();
    return *slot;
  }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const Labels& LabelNames() const { return labelNames_; }
  // Calls each with every series, in label order.
  void ForEach(const std::function<void(const Labels&, const Series&)>& each) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, series] : series_) each(values, *series);
  }

 private:
  const std::string name_, help_;
  const Labels labelNames_;
  const std::function<std::unique_ptr<Series>()> make_;
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<Series>> series_;
};

// The series of a counter family for label values only known at run time
// (a verdict, a reason): found through a per-thread cache, so the family's
// lock is taken once per thread and series, never on the hot path after.
Counter& CachedCounter(Family<Counter>& family, const Labels& values);

// A gauge read when the endpoint is scraped: each call returns the series
// as label values and a value (the queue's rows by status, with one query).
using GaugeReader = std::function<std::vector<std::pair<Labels, double>>()>;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& AddCounter(std::string name, std::string help, Labels labelNames = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, Labels labelNames = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, Labels labelNames = {},
                                  std::span<const double> bounds = kLatencyBounds);
  void AddGaugeReader(std::string name, std::string help, Labels labelNames, GaugeReader read);

  // Every family in the text exposition format, in the order added.
  std::string Render() const;

 private:
  struct Entry;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// A label value or help text escaped for the exposition format.
std::string EscapeLabelValue(std::string_view value);

}  // namespace metrics
