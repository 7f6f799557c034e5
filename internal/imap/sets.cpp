#include "internal/imap/sets.h"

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
    low = std::max<uint32_t>(low, 1);
    high = std::min(high, count);
    if (low <= high) out.push_back({low, high});
  }
  return out;
}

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
  return out;
}

bool inRanges(const std::vector<Range>& ranges, uint32_t value) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& r) { return r.low <= value && value <= r.high; });
}

}  // namespace imap
