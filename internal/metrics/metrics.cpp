/*
 * Implements the histogram, the per-thread counter cache and the registry that writes every family
 * as exposition text. Each Add method builds a family, keeps a reference to it, then appends an
 * Entry owning it under the registry lock. Render walks those entries in the same order under the
 * same lock, and takes each family's own lock through ForEach while writing that family's series.
 */
#include "internal/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace metrics {

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {
  // Sorted so that lower_bound in Observe finds the right bucket even when the bounds are given
  // out of order.
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::Observe(double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // also NaN
  // lower_bound picks the first bound not below the value, so a bound is inclusive. With bounds
  // {0.1, 1}, 0.1 goes to index 0, and 7.5 runs past the end to index 2, the +Inf slot.
  const size_t bucket =
      std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // Capped at 1e18 microseconds so the rounded value fits in uint64_t; an observation of 1e300 s
  // thus adds only 1e12 s to the sum.
  const double micros = std::min(seconds * 1e6, 1e18);
  sumMicros_.fetch_add(static_cast<uint64_t>(std::llround(micros)), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot out;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Turns per-bucket counts into running totals: counts {2, 0, 1} become {2, 2, 3}.
    running += buckets_[i].load(std::memory_order_relaxed);
    out.cumulative.push_back(running);
  }
  // The count is the +Inf bucket, so the two always agree in one scrape.
  out.count = running;
  out.sum = static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
  return out;
}

Counter& CachedCounter(Family<Counter>& family, const Labels& values) {
  // Keyed by the family's address as well as the values, so two families with equal label values
  // stay apart. A stored pointer stays valid because a family never drops a series.
  thread_local std::map<std::pair<const void*, Labels>, Counter*> cache;
  auto [it, added] = cache.try_emplace({&family, values}, nullptr);
  // Only a miss reaches With and its lock; every later call on this thread for the same key is a
  // lookup in this thread's own map.
  if (added) it->second = &family.With(values);
  return *it->second;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// "{a="x",b="y"}" (with extra pairs after the family's own), or "" when
// there are no labels at all.
std::string labelText(const Labels& names, const Labels& values,
                      const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string out;
  const auto add = [&out](std::string_view name, std::string_view value) {
    out += out.empty() ? "{" : ",";
    out += fmt::format("{}=\"{}\"", name, EscapeLabelValue(value));
  };
  // Pairs names and values up to the shorter of the two lists, so surplus values are left out.
  // Extras such as le follow, giving {listener="mx",le="0.1"}.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) add(names[i], values[i]);
  for (const auto& [name, value] : extra) add(name, value);
  if (!out.empty()) out += "}";
  return out;
}

// Help texts escape only backslashes and line ends.
std::string helpText(std::string_view help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // fmt's default gives the shortest text that reads back to the same double, so 1 prints as 1 and
  // 7.65 as 7.65.
  return fmt::format("{}", value);
}

}  // namespace

// kind picks the TYPE word by its enum value, which has to match the order of kTypes in Render.
// source holds either the family itself or, for an AddGaugeReader entry, the function called at
// each scrape.
struct Registry::Entry {
  Kind kind;
  std::string name, help;
  Labels labelNames;
  std::variant<std::unique_ptr<Family<Counter>>, std::unique_ptr<Family<Gauge>>,
               std::unique_ptr<Family<Histogram>>, GaugeReader>
      source;
};

Registry::Registry() = default;
Registry::~Registry() = default;

Family<Counter>& Registry::AddCounter(std::string name, std::string help, Labels labelNames) {
  auto family = std::make_unique<Family<Counter>>(name, help, labelNames,
                                                  [] { return std::make_unique<Counter>(); });
  // Taken before the move below; moving the unique_ptr leaves the family where it is, so the
  // reference stays good for the registry's life.
  Family<Counter>& out = *family;
  std::lock_guard lock(mu_);
  entries_.push_back(std::make_unique<Entry>(Entry{Kind::kCounter, std::move(name),
                                                   std::move(help), std::move(labelNames),
                                                   std::move(family)}));
  return out;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, Labels labelNames) {
  auto family = std::make_unique<Family<Gauge>>(name, help, labelNames,
                                                [] { return std::make_unique<Gauge>(); });
  Family<Gauge>& out = *family;
  std::lock_guard lock(mu_);
  entries_.push_back(std::make_unique<Entry>(Entry{Kind::kGauge, std::move(name), std::move(help),
                                                   std::move(labelNames), std::move(family)}));
  return out;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, Labels labelNames,
                                          std::span<const double> bounds) {
  // Copied because the span may point at storage that ends with this call; each series With makes
  // later builds its own Histogram from this copy.
  std::vector<double> kept(bounds.begin(), bounds.end());
  auto family = std::make_unique<Family<Histogram>>(
      name, help, labelNames, [kept] { return std::make_unique<Histogram>(kept); });
  Family<Histogram>& out = *family;
  std::lock_guard lock(mu_);
  entries_.push_back(std::make_unique<Entry>(Entry{Kind::kHistogram, std::move(name),
                                                   std::move(help), std::move(labelNames),
                                                   std::move(family)}));
  return out;
}

void Registry::AddGaugeReader(std::string name, std::string help, Labels labelNames,
                              GaugeReader read) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::make_unique<Entry>(Entry{Kind::kGauge, std::move(name),
                                                   std::move(help), std::move(labelNames),
                                                   std::move(read)}));
}

std::string Registry::Render() const {
  // The registry lock is held through the whole walk, reader calls included, so a GaugeReader must
  // not call Render or an Add method on this same registry.
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& entry : entries_) {
    static constexpr std::string_view kTypes[] = {"counter", "gauge", "histogram"};
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", entry->name, helpText(entry->help),
                       entry->name, kTypes[static_cast<int>(entry->kind)]);
    const Labels& names = entry->labelNames;
    if (auto* counters = std::get_if<std::unique_ptr<Family<Counter>>>(&entry->source)) {
      (*counters)->ForEach([&](const Labels& values, const Counter& c) {
        out += fmt::format("{}{} {}\n", entry->name, labelText(names, values), c.Value());
      });
    } else if (auto* gauges = std::get_if<std::unique_ptr<Family<Gauge>>>(&entry->source)) {
      (*gauges)->ForEach([&](const Labels& values, const Gauge& g) {
        out += fmt::format("{}{} {}\n", entry->name, labelText(names, values), g.Value());
      });
    } else if (auto* histograms =
                   std::get_if<std::unique_ptr<Family<Histogram>>>(&entry->source)) {
      (*histograms)->ForEach([&](const Labels& values, const Histogram& h) {
        const Histogram::Snapshot s = h.Read();
        const auto bounds = h.Bounds();
        for (size_t i = 0; i < s.cumulative.size(); ++i) {
          // cumulative has one more entry than bounds, and that last entry is written with
          // le="+Inf".
          const std::string le = i < bounds.size() ? number(bounds[i]) : "+Inf";
          out += fmt::format("{}_bucket{} {}\n", entry->name,
                             labelText(names, values, {{"le", le}}), s.cumulative[i]);
        }
        out += fmt::format("{}_sum{} {}\n", entry->name, labelText(names, values), number(s.sum));
        out += fmt::format("{}_count{} {}\n", entry->name, labelText(names, values), s.count);
      });
    } else if (auto* read = std::get_if<GaugeReader>(&entry->source)) {
      for (const auto& [values, value] : (*read)()) {
        out += fmt::format("{}{} {}\n", entry->name, labelText(names, values), number(value));
      }
    }
  }
  return out;
}

}  // namespace metrics
