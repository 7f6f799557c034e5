// Sequence sets and UID sets. Both are kept as ranges rather than expanded
// into numbers, so "1:*" costs the same on any mailbox and a long line of
// ranges cannot make the session hold millions of numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace imap {

struct Range {
  uint32_t low;
  uint32_t high;  // inclusive
};

// The ranges cut to 1..max, sorted and merged, so that each number is
// named once however often, and in whatever order, the client repeated it:
// the work a set causes is bounded by the mailbox, not by the command.
std::vector<Range> normalizeRanges(std::vector<Range> ranges, uint32_t max);

// A sequence set against a mailbox of `count` messages: each part a number
// or a range, "*" the last message; normalised as above.
std::vector<Range> parseSequence(std::string_view text, uint32_t count);

// A UID set with "*" the largest UID of the mailbox (0 when it is empty).
// Parsing stops at the first part that is not a valid number or range and
// keeps what came before; nothing parsed is no set. The set is normalised
// to 1..maxUID, so it may be empty.
std::optional<std::vector<Range>> parseUIDSet(std::string_view text, uint32_t maxUID);

// Whether the value lies in one of the ranges, which must be sorted and
// disjoint, as the functions above return them.
bool inRanges(const std::vector<Range>& ranges, uint32_t value);

// Two lists of UIDs of equal length, the second standing for the first
// one by one (COPYUID), as two uid-set texts in the same order: a run where
// both go up by one becomes a range ("4:6"), everything else stays a single
// number, so the n-th UID of one text still belongs to the n-th of the other.
std::pair<std::string, std::string> formatUIDPairs(std::span<const uint32_t> from,
                                                   std::span<const uint32_t> to);
// One list of UIDs as a uid-set text in the same way (APPENDUID).
std::string formatUIDs(std::span<const uint32_t> uids);

}  // namespace imap
