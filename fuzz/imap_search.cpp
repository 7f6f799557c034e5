// SEARCH criteria as a client sends them: the parser on any bytes, and every
// program that parses evaluated on a few messages, where NOT of the criteria
// must match exactly the messages the criteria do not.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/imap/fetch_items.h"
#include "internal/imap/search_keys.h"

namespace {

struct Sample {
  uint32_t uid;
  imap::FlagSet flags;
  bool recent;
  uint64_t size;
  std::time_t internal_date;
  std::string message;
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      {3,
       {},
       true,
       120,
       760104000,
       "From: Alice <alice@example.org>\r\nSubject: Lunch\r\n plans\r\n"
       "Date: Tue, 1 Feb 1994 10:00:00 +0000\r\n\r\nSee you at noon.\r\n"},
      {7,
       {"Seen", "$Work"},
       false,
       4000,
       760200000,
       "From: bob@example.com\r\nCc: carol@example.net\r\nDate: 2 Feb 94 23:00 -0800\r\n"
       "X-Priority: 1\r\n\r\nQuarterly report\r\n"},
      {9, {"Seen", "Deleted", "Flagged"}, false, 0, 0, "no header at all"},
  };
  return samples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string criteria(reinterpret_cast<const char*>(data), size);
  const auto count = static_cast<uint32_t>(Samples().size());
  auto program = imap::ParseSearch(criteria, count, Samples().back().uid);
  fuzz::Echo(program ? "parsed\n" : program.error().Message() + "\n");
  if (!program) return 0;
  auto negated = imap::ParseSearch("NOT (" + criteria + ")", count, Samples().back().uid);
  for (uint32_t i = 0; i < count; ++i) {
    const Sample& s = Samples()[i];
    const imap::SearchMessage message{
        .seq = i + 1,
        .uid = s.uid,
        .flags = s.flags,
        .recent = s.recent,
        .size = s.size,
        .internal_date = s.internal_date,
        .header = [&s] { return imap::headerBlock(s.message); },
        .text = [&s] { return std::string_view(s.message); },
    };
    const bool matches = program->Matches(message);
    // Wrapping may pass the nesting cap; when it parses it is the complement.
    if (negated && negated->Matches(message) == matches) std::abort();
  }
  return 0;
}
