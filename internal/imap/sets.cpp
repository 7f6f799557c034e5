/*
 * Parses IMAP sequence sets and UID sets into lists of inclusive ranges, tests values against
 * those lists, and writes UID lists back as compact text. Both parsers turn each comma-separated
 * part into a raw range and hand the list to normalizeRanges, which returns ranges sorted by low
 * and neither overlapping nor touching. inRanges binary-searches and depends on that order.
 * formatUIDPairs and formatUIDs go the other way, collapsing runs of consecutive numbers into
 * "low:high" pieces.
 */
#include "internal/imap/sets.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/imap/parse.h"

namespace imap {
namespace {

// A sequence number: "*" is the count, anything unreadable 0.
uint32_t parseSeqNum(std::string_view text, uint32_t count) {
  text = base::TrimSpace(text);
  if (text == "*") return count;
  return parseDecimal<uint32_t>(text).value_or(0);
}

// A UID: "*" is the largest UID; otherwise a number above 0.
std::optional<uint32_t> parseUIDNum(std::string_view text, uint32_t maxUID) {
  text = base::TrimSpace(text);
  if (text == "*") return maxUID;
  auto value = parseDecimal<uint32_t>(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

}  // namespace

// Each range is put in order, clamped to 1..max, and dropped if nothing is left. For example, with
// max 5, {0,0} becomes {1,0} and is removed, and with max 0 every range goes. The survivors are
// sorted and merged, so 1:3,2:5,7:7 gives 1:5,7:7.
std::vector<Range> normalizeRanges(std::vector<Range> ranges, uint32_t max) {
  std::erase_if(ranges, [&](Range& r) {
    if (r.low > r.high) std::swap(r.low, r.high);
    r.low = std::max<uint32_t>(r.low, 1);
    r.high = std::min(r.high, max);
    return r.low > r.high;
  });
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.low < b.low; });
  std::vector<Range> merged;
  // Widening to 64 bits keeps high+1 from wrapping when high is UINT32_MAX.
  for (const Range& r : ranges) {
    // Touching ranges join too: 1:3,4:6 is 1:6.
    if (!merged.empty() && r.low <= static_cast<uint64_t>(merged.back().high) + 1) {
      merged.back().high = std::max(merged.back().high, r.high);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Never fails: an unreadable number becomes 0, and normalization then raises or drops it. "x:3"
// gives 0:3, then 1:3, while a lone "x" gives 0:0 and vanishes.
std::vector<Range> parseSequence(std::string_view text, uint32_t count) {
  std::vector<Range> out;
  for (const std::string& raw : base::Split(base::TrimSpace(text), ',')) {
    const std::string_view part = base::TrimSpace(raw);
    const size_t colon = part.find(':');
    uint32_t low, high;
    if (colon == std::string_view::npos) {
      low = high = parseSeqNum(part, count);
    } else {
      low = parseSeqNum(part.substr(0, colon), count);
      high = parseSeqNum(part.substr(colon + 1), count);
      if (low > high) std::swap(low, high);
    }
    out.push_back({low, high});
  }
  return normalizeRanges(std::move(out), count);
}

// Parsing stops at the first empty or bad part but keeps what came before, so "5,x,7" yields only
// 5:5. The result is nullopt only when no part parsed. A parsed set can still be empty after
// clamping to maxUID.
std::optional<std::vector<Range>> parseUIDSet(std::string_view text, uint32_t maxUID) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::vector<Range> out;
  bool parsed = false;
  for (const std::string& raw : base::Split(text, ',')) {
    const std::string_view part = base::TrimSpace(raw);
    if (part.empty()) break;
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos) {
      auto uid = parseUIDNum(part, maxUID);
      if (!uid) break;
      out.push_back({*uid, *uid});
    } else {
      auto low = parseUIDNum(part.substr(0, colon), maxUID);
      if (!low) break;
      auto high = parseUIDNum(part.substr(colon + 1), maxUID);
      if (!high) break;
      out.push_back({std::min(*low, *high), std::max(*low, *high)});
    }
    parsed = true;
  }
  if (!parsed) return std::nullopt;
  return normalizeRanges(std::move(out), maxUID);
}

// Expects normalized input. With 1:3,7:9 and value 5, the search lands on 7:9, whose low of 7 is
// above 5, so the result is false.
bool inRanges(const std::vector<Range>& ranges, uint32_t value) {
  // The first range that ends at or after the value is the only candidate.
  const auto it = std::lower_bound(ranges.begin(), ranges.end(), value,
                                   [](const Range& r, uint32_t v) { return r.high < v; });
  return it != ranges.end() && it->low <= value;
}

// Extends a run only while both lists step by one together, and ignores elements past the shorter
// list. From 4,5,6,9 and to 20,21,30,31 give "4:5,6,9" and "20:21,30,31".
std::pair<std::string, std::string> formatUIDPairs(std::span<const uint32_t> from,
                                                   std::span<const uint32_t> to) {
  std::pair<std::string, std::string> out;
  const auto add = [](std::string& text, uint32_t low, uint32_t high) {
    if (!text.empty()) text.push_back(',');
    text += low == high ? fmt::format("{}", low) : fmt::format("{}:{}", low, high);
  };
  const size_t n = std::min(from.size(), to.size());
  for (size_t i = 0; i < n;) {
    size_t end = i + 1;
    while (end < n && from[end] == from[end - 1] + 1 && to[end] == to[end - 1] + 1) ++end;
    add(out.first, from[i], from[end - 1]);
    add(out.second, to[i], to[end - 1]);
    i = end;
  }
  return out;
}

// Input is not sorted first, so 3,2 gives "3,2".
std::string formatUIDs(std::span<const uint32_t> uids) { return formatUIDPairs(uids, uids).first; }

}  // namespace imap
