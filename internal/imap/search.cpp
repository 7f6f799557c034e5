// SEARCH, and its extended form with RETURN options (ESEARCH, RFC 4731),
// which answers with the lowest, highest, count or set of the matches
// instead of the list. The criteria are parsed once into a tree (search_keys.h) and
// evaluated per message. What a message is asked for is read only when a
// key needs it: flags come from the file name and the session, size and
// internal date from the file's status, the header and the text from the
// file itself.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/imap/fetch_items.h"
#include "internal/imap/search_keys.h"
#include "internal/imap/session.h"
#include "internal/imap/tokenizer.h"
#include "internal/imap/writer.h"
#include "internal/maildir/names.h"

namespace imap {
namespace {

// How much of a message is read to find its header block.
constexpr size_t kHeaderLimit = 64 * 1024;

// The flags as FETCH shows them, for the evaluator, which compares flag
// names without regard to case: a system flag's name in another case (a
// client's "\\seen") was kept as a word of its own that no file letter
// stands for, so it must not count as the flag.
FlagSet flagsAsShown(const FlagSet& flags) {
  static const FlagSet kSystem = getMessageFlags(":2,DFPRST");
  FlagSet shown;
  for (const std::string& flag : flags) {
    const bool lookAlike = !kSystem.contains(flag) &&
                           std::any_of(kSystem.begin(), kSystem.end(), [&](const std::string& s) {
                             return base::EqualFold(s, flag);
                           });
    if (!lookAlike) shown.insert(flag);
  }
  return shown;
}

// What an extended SEARCH (RFC 4731) returns instead of the SEARCH list.
struct SearchReturn {
  bool min = false;
  bool max = false;
  bool count = false;
  bool all = false;
};

// "RETURN (" [option *(SP option)] ")" SP in front of the criteria, which
// it takes off; an empty list asks for ALL. Nothing given is no
// SearchReturn; a malformed or unknown option is an error.
base::Result<std::optional<SearchReturn>> searchReturn(std::string_view* criteria) {
  Tokenizer args(*criteria);
  args.SkipBlanks();
  auto word = args.Atom();
  if (!word || !base::EqualFold(*word, "RETURN")) return std::nullopt;
  auto options = args.SP() ? args.AtomList() : std::nullopt;
  if (!options || !args.SP()) return base::Fail("invalid RETURN options");
  SearchReturn wanted;
  for (const std::string& option : *options) {
    const std::string name = base::ToUpper(option);
    if (name == "MIN") {
      wanted.min = true;
    } else if (name == "MAX") {
      wanted.max = true;
    } else if (name == "COUNT") {
      wanted.count = true;
    } else if (name == "ALL") {
      wanted.all = true;
    } else {
      return base::Fail(fmt::format("unknown RETURN option {}", option));
    }
  }
  if (options->empty()) wanted.all = true;
  *criteria = args.Rest();
  return wanted;
}

// The ascending numbers as a sequence set: runs become ranges ("1:3,5").
std::string sequenceSet(const std::vector<uint32_t>& numbers) {
  std::string set;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!set.empty()) set += ',';
    set += j == i ? fmt::format("{}", numbers[i]) : fmt::format("{}:{}", numbers[i], numbers[j]);
    i = j + 1;
  }
  return set;
}

// The ESEARCH response; MIN, MAX and ALL are left out when nothing matched.
std::string esearchLine(const std::string& tag, bool uids, const SearchReturn& wanted,
                        const std::vector<uint32_t>& hits) {
  std::string line = fmt::format("* ESEARCH (TAG {})", imapString(tag));
  if (uids) line += " UID";
  if (wanted.min && !hits.empty()) line += fmt::format(" MIN {}", hits.front());
  if (wanted.max && !hits.empty()) line += fmt::format(" MAX {}", hits.back());
  if (wanted.count) line += fmt::format(" COUNT {}", hits.size());
  if (wanted.all && !hits.empty()) line += " ALL " + sequenceSet(hits);
  return line + "\r\n";
}

}  // namespace

Session::Next Session::searchCommand(const Command& command) {
  if (!command.uid) refresh();  // the UID prefix has run it
  search(command.tag, command.rest, command.uid);
  return Next::kContinue;
}

void Session::search(const std::string& tag, std::string_view criteria, bool reportUIDs) {
  if (state_ != SessionState::kSelected) {
    send(fmt::format("{} NO No mailbox selected\r\n", tag));
    return;
  }
  auto returns = searchReturn(&criteria);
  if (!returns) {
    send(fmt::format("{} BAD Invalid SEARCH: {}\r\n", tag, returns.error().Message()));
    return;
  }
  auto program = ParseSearch(criteria, static_cast<uint32_t>(messages_.size()), maxUID());
  if (!program) {
    if (IsBadCharset(program.error())) {
      send(fmt::format("{} NO [BADCHARSET ({})] {}\r\n", tag, kSearchCharsets,
                       program.error().Message()));
    } else {
      send(fmt::format("{} BAD Invalid SEARCH: {}\r\n", tag, program.error().Message()));
    }
    return;
  }
  // The inbox's messages still in new are its recent ones.
  std::unordered_set<std::string> fresh;
  if (selected_ == maildir::kInbox) {
    if (auto names = store_.ListMessages(domain_, user_, "new")) {
      for (const std::string& name : *names) fresh.emplace(maildir::baseName(name));
    }
  }

  std::vector<uint32_t> hits;
  for (size_t i = 0; i < messages_.size(); ++i) {
    const Message& message = messages_[i];
    auto path = messagePath(message);
    struct stat st {};
    // A message whose file is gone meanwhile matches nothing.
    if (!path || ::stat(path->c_str(), &st) != 0) continue;
    const FlagSet flags = flagsAsShown(flagsOf(message));
    std::string header, text;
    const SearchMessage candidate{
        .seq = static_cast<uint32_t>(i + 1),
        .uid = message.uid,
        .flags = flags,
        .recent = fresh.contains(std::string(maildir::baseName(message.name))),
        .size = static_cast<uint64_t>(st.st_size),
        .internal_date = st.st_mtim.tv_sec,
        .header = [&]() -> std::string_view {
          auto prefix =
              store_.GetMessagePrefix(domain_, user_, selected_, message.name, kHeaderLimit);
          if (prefix) header = std::string(headerBlock(*prefix));
          return header;
        },
        .text = [&]() -> std::string_view {
          auto whole = store_.GetMessage(domain_, user_, selected_, message.name);
          if (whole) text = std::move(*whole);
          return text;
        },
    };
    if (program->Matches(candidate)) {
      hits.push_back(reportUIDs ? message.uid : static_cast<uint32_t>(i + 1));
    }
  }
  if (*returns) {
    send(esearchLine(tag, reportUIDs, **returns, hits));
  } else {
    std::string out = "* SEARCH";
    for (const uint32_t hit : hits) out += fmt::format(" {}", hit);
    send(out + "\r\n");
  }
  send(fmt::format("{} OK SEARCH completed\r\n", tag));
}

}  // namespace imap
