// The command table and dispatch: which verbs exist, in which states each
// is allowed, what a command in the wrong state is told, which verbs have a
// UID form, and the capability list that follows from them.
#include <initializer_list>

#include "internal/base/text.h"
#include "internal/imap/parse.h"
#include "internal/imap/session.h"
#include "internal/imap/tokenizer.h"

namespace imap {
namespace {

using State = SessionState;
using States = unsigned;
constexpr States In(std::initializer_list<State> states) {
  States set = 0;
  for (State s : states) set |= 1u << static_cast<int>(s);
  return set;
}
constexpr States kAnyState =
    In({State::kNotAuthenticated, State::kAuthenticated, State::kSelected});
constexpr States kBeforeLogin = In({State::kNotAuthenticated});
constexpr States kLoggedIn = In({State::kAuthenticated, State::kSelected});
constexpr States kSelectedOnly = In({State::kSelected});

constexpr std::string_view kAlreadyAuthenticated = "NO Already authenticated";
constexpr std::string_view kNoMailbox = "NO No mailbox selected";
constexpr std::string_view kBadUIDSet = "BAD Invalid UID set";
// What a command that comes too early lacks, by the state it came in.
constexpr std::string_view kMissing[] = {
    /* kNotAuthenticated */ "NO Not authenticated",
    /* kAuthenticated */ kNoMailbox,
};

// Capabilities that come with no command of their own.
constexpr std::string_view kExtensions[] = {"LITERAL+", "SPECIAL-USE"};

using S = Session;

}  // namespace

struct Session::CommandSpec {
  std::string_view verb;
  States allowed;
  // The answer in a state before the allowed ones; null for what that
  // state lacks (kMissing). A state after them is too late: only the login
  // commands have one, "Already authenticated".
  const std::string_view* early;
  // The answer to the UID form outside the selected state; null when the
  // verb has no UID form.
  const std::string_view* uidEarly;
  Next (Session::*handle)(const Command& command);
  // What the verb adds to the capability list.
  std::string_view capability;
};

// The protocol. CLOSE is taken in every state: outside a selection it has
// nothing to close. FETCH, STORE, SEARCH and EXPUNGE name the selection as
// what is missing even before login. EXPUNGE's UID form (UID EXPUNGE)
// comes with UIDPLUS, whose codes APPEND, COPY and MOVE answer with.
// clang-format off
const Session::CommandSpec Session::kCommands[] = {
  // verb           allowed in      too early     UID form, too early  handler              capability
  {"CAPABILITY",    kAnyState,      nullptr,      nullptr,             &S::capability,      ""},
  {"NOOP",          kAnyState,      nullptr,      nullptr,             &S::noop,            ""},
  {"LOGOUT",        kAnyState,      nullptr,      nullptr,             &S::logout,          ""},
  {"CLOSE",         kAnyState,      nullptr,      nullptr,             &S::close,           ""},
  {"ID",            kAnyState,      nullptr,      nullptr,             &S::id,              "ID"},
  {"LOGIN",         kBeforeLogin,   nullptr,      nullptr,             &S::login,           ""},
  {"AUTHENTICATE",  kBeforeLogin,   nullptr,      nullptr,             &S::authenticate,    "AUTH=PLAIN AUTH=LOGIN SASL-IR"},
  {"ENABLE",        kLoggedIn,      nullptr,      nullptr,             &S::enable,          "ENABLE"},
  {"LIST",          kLoggedIn,      nullptr,      nullptr,             &S::list,            "CHILDREN LIST-EXTENDED LIST-STATUS"},
  {"LSUB",          kLoggedIn,      nullptr,      nullptr,             &S::list,            ""},
  {"NAMESPACE",     kLoggedIn,      nullptr,      nullptr,             &S::namespaces,      "NAMESPACE"},
  {"CREATE",        kLoggedIn,      nullptr,      nullptr,             &S::create,          "CREATE-SPECIAL-USE"},
  {"DELETE",        kLoggedIn,      nullptr,      nullptr,             &S::deleteFolder,    ""},
  {"RENAME",        kLoggedIn,      nullptr,      nullptr,             &S::rename,          ""},
  {"SUBSCRIBE",     kLoggedIn,      nullptr,      nullptr,             &S::subscribeCommand, ""},
  {"UNSUBSCRIBE",   kLoggedIn,      nullptr,      nullptr,             &S::subscribeCommand, ""},
  {"SELECT",        kLoggedIn,      nullptr,      nullptr,             &S::select,          ""},
  {"EXAMINE",       kLoggedIn,      nullptr,      nullptr,             &S::select,          ""},
  {"STATUS",        kLoggedIn,      nullptr,      nullptr,             &S::status,          "STATUS=SIZE"},
  {"APPEND",        kLoggedIn,      nullptr,      nullptr,             &S::append,          "MULTIAPPEND"},
  {"IDLE",          kSelectedOnly,  nullptr,      nullptr,             &S::idle,            "IDLE"},
  {"FETCH",         kSelectedOnly,  &kNoMailbox,  &kBadUIDSet,         &S::fetchCommand,    ""},
  {"STORE",         kSelectedOnly,  &kNoMailbox,  &kBadUIDSet,         &S::storeCommand,    ""},
  {"SEARCH",        kSelectedOnly,  &kNoMailbox,  &kNoMailbox,         &S::searchCommand,   "ESEARCH"},
  {"EXPUNGE",       kSelectedOnly,  &kNoMailbox,  &kNoMailbox,         &S::expunge,         "UIDPLUS"},
  {"COPY",          kSelectedOnly,  nullptr,      &kNoMailbox,         &S::copyCommand,     ""},
  {"MOVE",          kSelectedOnly,  nullptr,      &kNoMailbox,         &S::copyCommand,     "MOVE"},
  {"CHECK",         kSelectedOnly,  nullptr,      nullptr,             &S::check,           ""},
  {"UNSELECT",      kSelectedOnly,  nullptr,      nullptr,             &S::unselect,        "UNSELECT"},
};
// clang-format on

const Session::CommandSpec* Session::findCommand(std::string_view verb) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.verb == verb) return &spec;
  }
  return nullptr;
}

std::string Session::Capabilities() {
  std::string line = "IMAP4rev1";
  for (const CommandSpec& spec : kCommands) {
    if (!spec.capability.empty()) line += fmt::format(" {}", spec.capability);
  }
  for (std::string_view extension : kExtensions) line += fmt::format(" {}", extension);
  return line;
}

std::string Session::refusal(const CommandSpec& spec) const {
  const States here = In({state_});
  if (spec.allowed > here)
    return std::string(spec.early ? *spec.early : kMissing[static_cast<int>(state_)]);
  return std::string(kAlreadyAuthenticated);
}

Session::Next Session::dispatch(const Command& command) {
  if (command.word == "UID") return uid(command);
  const CommandSpec* spec = findCommand(command.word);
  if (!spec) {
    send(fmt::format("{} BAD Unknown command: {}\r\n", command.tag, command.word));
    return Next::kContinue;
  }
  if ((spec->allowed & In({state_})) == 0) {
    send(fmt::format("{} {}\r\n", command.tag, refusal(*spec)));
    return Next::kContinue;
  }
  return (this->*spec->handle)(command);
}

// The UID prefix checks no state of its own beyond its verb's: without a
// selection no UID names a message.
Session::Next Session::uid(const Command& command) {
  refresh();
  const auto [verb, args] = splitFirst(command.rest);
  const CommandSpec* spec = findCommand(base::ToUpper(verb));
  if (!spec || !spec->uidEarly) {
    send(fmt::format("{} BAD Unknown UID command\r\n", command.tag));
    return Next::kContinue;
  }
  if (state_ != State::kSelected) {
    send(fmt::format("{} {}\r\n", command.tag, *spec->uidEarly));
    return Next::kContinue;
  }
  Command sub{command.tag, std::string(spec->verb), std::string(args), true};
  return (this->*spec->handle)(sub);
}

// The set is read loosely, as parseSequence and parseUIDSet take it:
// numbers past the mailbox are left out, not refused.
std::optional<std::vector<Range>> Session::commandSet(const Command& command,
                                                      std::string_view* rest) {
  if (!command.uid) refresh();  // the UID prefix has run it
  Tokenizer args(command.rest);
  args.SkipBlanks();
  const std::string set = args.Word().value_or("");
  *rest = base::TrimSpace(args.Rest());
  if (!command.uid) return parseSequence(set, static_cast<uint32_t>(messages_.size()));
  const auto uids = parseUIDSet(set, maxUID());
  if (!uids) {
    send(fmt::format("{} BAD Invalid UID set\r\n", command.tag));
    return std::nullopt;
  }
  // A valid set naming no message (one expunged meanwhile, say) is answered
  // with no data, as clients that keep their UIDs expect.
  return uidsToSeqs(*uids);
}

Session::Next Session::capability(const Command& command) {
  send(fmt::format("* CAPABILITY {}\r\n", Capabilities()));
  send(fmt::format("{} OK CAPABILITY completed\r\n", command.tag));
  return Next::kContinue;
}

Session::Next Session::noop(const Command& command) {
  refresh();
  send(fmt::format("{} OK NOOP completed\r\n", command.tag));
  return Next::kContinue;
}

Session::Next Session::logout(const Command& command) {
  state_ = State::kLogout;
  send("* BYE Logging out\r\n");
  send(fmt::format("{} OK LOGOUT completed\r\n", command.tag));
  return Next::kEnd;
}

}  // namespace imap
