// LIST and LSUB over the folder hierarchy ("/" between levels), with the
// extended form of LIST (RFC 5258): selection options (SUBSCRIBED, REMOTE,
// RECURSIVEMATCH, SPECIAL-USE), several patterns, and return options
// (SUBSCRIBED, CHILDREN, SPECIAL-USE, and STATUS of RFC 5819). Every LIST
// line says whether the folder has folders below it (\HasChildren or
// \HasNoChildren), whatever was asked.
#include <algorithm>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/imap/folder_marks.h"
#include "internal/imap/session.h"
#include "internal/imap/status.h"
#include "internal/imap/subscriptions.h"
#include "internal/imap/tokenizer.h"
#include "internal/imap/writer.h"
#include "internal/maildir/names.h"

namespace imap {

// What a LIST command asked for.
struct ListRequest {
  std::string reference;
  std::vector<std::string> patterns;
  bool extended = false;  // selection options, a pattern list or return options given
  bool subscribedOnly = false;
  bool specialUseOnly = false;
  bool recursive = false;
  bool returnSubscribed = false;
  std::optional<std::vector<std::string>> status;  // RETURN (STATUS (...))
};

namespace {

// "(" pattern *(SP pattern) ")" or one pattern.
std::optional<std::vector<std::string>> listPatterns(Tokenizer& args, bool* several) {
  *several = args.Peek('(');
  if (!*several) {
    auto one = args.ListMailbox();
    if (!one) return std::nullopt;
    return std::vector<std::string>{std::move(*one)};
  }
  (void)args.Char('(');
  std::vector<std::string> patterns;
  do {
    auto one = args.ListMailbox();
    if (!one) return std::nullopt;
    patterns.push_back(std::move(*one));
  } while (args.SP());
  if (!args.Char(')')) return std::nullopt;
  return patterns;
}

// "RETURN (" [option *(SP option)] ")", STATUS taking its item list.
bool returnOptions(Tokenizer& args, ListRequest* request) {
  auto word = args.Atom();
  if (!word || !base::EqualFold(*word, "RETURN") || !args.SP() || !args.Char('(')) return false;
  if (args.Char(')')) return true;
  do {
    auto option = args.Atom();
    if (!option) return false;
    const std::string name = base::ToUpper(*option);
    if (name == "SUBSCRIBED") {
      request->returnSubscribed = true;
    } else if (name == "STATUS") {
      auto items = args.SP() ? parseStatusItems(args) : std::nullopt;
      if (!items) return false;
      request->status = std::move(*items);
    } else if (name != "CHILDREN" && name != "SPECIAL-USE") {
      // Children and special uses are in every answer already.
      return false;
    }
  } while (args.SP());
  return args.Char(')');
}

std::optional<ListRequest> parseList(std::string_view rest) {
  ListRequest request;
  Tokenizer args(rest);
  args.SkipBlanks();
  if (args.Peek('(')) {
    auto options = args.AtomList();
    if (!options || !args.Blanks()) return std::nullopt;
    request.extended = true;
    bool filtering = false;
    for (const std::string& option : *options) {
      const std::string name = base::ToUpper(option);
      if (name == "SUBSCRIBED") {
        request.subscribedOnly = filtering = true;
      } else if (name == "SPECIAL-USE") {
        request.specialUseOnly = filtering = true;
      } else if (name == "RECURSIVEMATCH") {
        request.recursive = true;
      } else if (name != "REMOTE") {  // there are no remote folders to add
        return std::nullopt;
      }
    }
    // RECURSIVEMATCH only refines another selection option.
    if (request.recursive && !filtering) return std::nullopt;
  }
  auto reference = args.Mailbox();
  if (!reference || !args.Blanks()) return std::nullopt;
  request.reference = std::move(*reference);
  bool several = false;
  auto patterns = listPatterns(args, &several);
  if (!patterns) return std::nullopt;
  request.patterns = std::move(*patterns);
  request.extended = request.extended || several;
  if (args.Blanks() && !args.OnlyBlanksLeft()) {
    if (!returnOptions(args, &request)) return std::nullopt;
    request.extended = true;
  }
  if (!args.OnlyBlanksLeft()) return std::nullopt;
  // SUBSCRIBED as a selection option implies it as a return option.
  request.returnSubscribed = request.returnSubscribed || request.subscribedOnly;
  return request;
}

// Whether the name matches the LIST pattern: "*" stands for any text, "%"
// for any text without the hierarchy delimiter, every other character for
// itself. Worked out over a table rather than by backtracking, so a pattern
// full of wildcards costs at most its length times the name's.
bool matchesListPattern(std::string_view name, std::string_view pattern) {
  // reach[i]: the pattern read so far can stand for the first i bytes.
  std::vector<char> reach(name.size() + 1, 0);
  reach[0] = 1;
  for (const char p : pattern) {
    std::vector<char> next(name.size() + 1, 0);
    if (p == '*' || p == '%') {
      for (size_t i = 0; i <= name.size(); ++i) {
        if (reach[i]) {
          next[i] = 1;
        } else if (i > 0 && next[i - 1] && (p == '*' || name[i - 1] != '/')) {
          next[i] = 1;
        }
      }
    } else {
      for (size_t i = 1; i <= name.size(); ++i) next[i] = reach[i - 1] && name[i - 1] == p;
    }
    reach.swap(next);
  }
  return reach[name.size()];
}

// INBOX is matched in any case, as clients may write it; other names as
// they are.
bool listMatches(const std::string& folder, const std::string& pattern) {
  if (folder == maildir::kInbox && pattern.size() >= 5) {
    return matchesListPattern(folder, base::ToUpper(pattern.substr(0, 5)) + pattern.substr(5));
  }
  return matchesListPattern(folder, pattern);
}

// The attribute LSUB shows for a folder: its special use by name, or
// \Noinferiors for INBOX.
std::string_view lsubAttribute(std::string_view name) {
  if (name == "INBOX") return "\\Noinferiors";
  if (name == "Sent") return "\\Sent";
  if (name == "Drafts") return "\\Drafts";
  if (name == "Trash") return "\\Trash";
  return "";
}

}  // namespace

// LIST and LSUB: the reference and patterns over all folders, or over the
// subscribed ones.
Session::Next Session::list(const Command& command) {
  const std::string& tag = command.tag;
  const std::string& verb = command.word;
  const bool lsub = verb == "LSUB";
  auto request = parseList(command.rest);
  if (!request || (lsub && request->extended)) {
    send(fmt::format("{} BAD Invalid {}\r\n", tag, verb));
    return Next::kContinue;
  }
  if (request->patterns.size() == 1 && request->patterns[0].empty() && !request->subscribedOnly &&
      !request->specialUseOnly) {
    // The hierarchy delimiter and the root of the reference's hierarchy.
    const std::string& reference = request->reference;
    const size_t slash = reference.find('/');
    const std::string root = slash == std::string::npos ? "" : reference.substr(0, slash + 1);
    send(fmt::format("* {} (\\Noselect) \"/\" {}\r\n", verb, imapString(root)));
    send(fmt::format("{} OK {} completed\r\n", tag, verb));
    return Next::kContinue;
  }
  std::vector<std::string> wanted;
  for (const std::string& pattern : request->patterns) {
    wanted.push_back(request->reference + pattern);
  }
  const auto matches = [&](const std::string& name) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const std::string& pattern) { return listMatches(name, pattern); });
  };
  if (lsub) {
    auto names = readSubscriptions(store_, domain_, user_);
    if (!names) {
      send(fmt::format("{} NO LSUB failed\r\n", tag));
      return Next::kContinue;
    }
    for (const std::string& name : *names) {
      if (!matches(name)) continue;
      send(fmt::format("* LSUB ({}) \"/\" {}\r\n", lsubAttribute(name), imapString(name)));
    }
    send(fmt::format("{} OK LSUB completed\r\n", tag));
    return Next::kContinue;
  }
  listFolders(tag, *request, matches);
  return Next::kContinue;
}

void Session::listFolders(const std::string& tag, const ListRequest& request,
                          const std::function<bool(const std::string&)>& matches) {
  auto folders = store_.ListFolders(domain_, user_);
  if (!folders) {
    send(fmt::format("{} NO List failed\r\n", tag));
    return;
  }
  std::vector<std::string> subscriptions;
  if (request.returnSubscribed) {
    auto names = readSubscriptions(store_, domain_, user_);
    if (!names) {
      send(fmt::format("{} NO List failed\r\n", tag));
      return;
    }
    subscriptions = std::move(*names);
  }
  const std::unordered_set<std::string> existing(folders->begin(), folders->end());
  const std::unordered_set<std::string> subscribed(subscriptions.begin(), subscriptions.end());

  // Every name that may be answered: the folders, then subscribed names
  // that are not (or no longer) folders and, for RECURSIVEMATCH, the levels
  // above those.
  std::vector<std::string> names = *folders;
  std::unordered_set<std::string> known = existing;
  if (request.subscribedOnly) {
    for (const std::string& name : subscriptions) {
      std::vector<std::string> chain = {name};
      if (request.recursive) {
        for (std::string_view up = maildir::parentFolder(name); !up.empty();
             up = maildir::parentFolder(up)) {
          chain.insert(chain.begin(), std::string(up));
        }
      }
      for (std::string& level : chain) {
        if (known.insert(level).second) names.push_back(std::move(level));
      }
    }
  }
  struct Entry {
    std::string name;
    FolderState state;
    std::vector<std::string> uses;
  };
  std::vector<Entry> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    const FolderState state =
        existing.contains(name) ? folderState(store_, domain_, user_, name) : FolderState::kMissing;
    entries.push_back({name, state, specialUses(store_, domain_, user_, name)});
  }
  const auto meetsCriteria = [&](const Entry& entry) {
    if (request.subscribedOnly && !subscribed.contains(entry.name)) return false;
    if (request.specialUseOnly && (entry.uses.empty() || entry.state == FolderState::kMissing)) {
      return false;
    }
    return true;
  };
  // The names with a folder below them, and (for RECURSIVEMATCH) those
  // with a name below them that meets the criteria without matching.
  std::unordered_set<std::string> parents, childInfo;
  for (const Entry& entry : entries) {
    const bool info = request.recursive && !matches(entry.name) && meetsCriteria(entry);
    const bool folder = existing.contains(entry.name);
    for (std::string_view up = maildir::parentFolder(entry.name); !up.empty();
         up = maildir::parentFolder(up)) {
      if (folder) parents.emplace(up);
      if (info) childInfo.emplace(up);
    }
  }
  for (const Entry& entry : entries) {
    if (!matches(entry.name)) continue;
    const bool children = parents.contains(entry.name);
    const bool withInfo = childInfo.contains(entry.name);
    if (!meetsCriteria(entry) && !withInfo) continue;

    std::vector<std::string> attributes = entry.uses;
    if (entry.name == maildir::kInbox) {
      attributes.emplace_back("\\Noinferiors");
    } else {
      if (entry.state == FolderState::kMissing) attributes.emplace_back("\\NonExistent");
      if (entry.state == FolderState::kNoselect) attributes.emplace_back("\\Noselect");
      attributes.emplace_back(children ? "\\HasChildren" : "\\HasNoChildren");
    }
    if (request.returnSubscribed && subscribed.contains(entry.name)) {
      attributes.emplace_back("\\Subscribed");
    }
    std::string line =
        fmt::format("* LIST ({}) \"/\" {}", base::Join(attributes, " "), imapString(entry.name));
    if (withInfo) {
      std::vector<std::string> why;
      if (request.subscribedOnly) why.emplace_back("\"SUBSCRIBED\"");
      if (request.specialUseOnly) why.emplace_back("\"SPECIAL-USE\"");
      line += fmt::format(" (\"CHILDINFO\" ({}))", base::Join(why, " "));
    }
    if (!send(line + "\r\n")) return;
    // A folder that cannot be selected has no status to give.
    if (request.status && entry.state == FolderState::kSelectable) {
      if (auto data = statusData(entry.name, *request.status)) {
        send(fmt::format("* STATUS {} ({})\r\n", imapString(entry.name), *data));
      }
    }
  }
  send(fmt::format("{} OK LIST completed\r\n", tag));
}

}  // namespace imap
