// The selected folder's keywords: its list as last read, the FLAGS and
// PERMANENTFLAGS lines that name them, and giving new keywords their
// letters before a message carries them.
#include "internal/base/log.h"
#include "internal/imap/session.h"

namespace imap {
namespace {

// The flags every message can carry in its file name.
constexpr std::string_view kSystemFlags = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";

}  // namespace

void Session::loadKeywords(bool announce) {
  if (state_ != SessionState::kSelected) return;
  auto path = maildir::KeywordsPath(store_, domain_, user_, selected_);
  if (!path) return;
  // A list that cannot be read now keeps the one read before.
  auto list = maildir::ReadKeywords(*path);
  if (!list || *list == keywords_) return;
  keywords_ = std::move(*list);
  if (announce) sendFlagLines();
}

void Session::noteKeywords(const maildir::KeywordList& keywords) {
  if (keywords == keywords_) return;
  keywords_ = keywords;
  sendFlagLines();
}

void Session::sendFlagLines() {
  std::string flags(kSystemFlags);
  for (const std::string& keyword : keywords_.Names()) flags += " " + keyword;
  send(fmt::format("* FLAGS ({})\r\n", flags));
  // Any new keyword can be stored while letters are left.
  const std::string_view more = keywords_.Full() ? "" : " \\*";
  send(fmt::format("* OK [PERMANENTFLAGS ({})] Flags permitted\r\n",
                   readOnly_ ? std::string() : flags + std::string(more)));
}

FlagSet Session::flagsOf(const Message& message) const {
  return message.flags ? *message.flags : getMessageFlags(message.name, &keywords_);
}

std::string Session::flagListOf(const Message& message) const {
  return buildFlagList(getMessageFlags(message.name, &keywords_), message.flags.get());
}

std::optional<maildir::KeywordList> Session::keywordsFor(const std::string& tag,
                                                         const std::string& folder,
                                                         const FlagSet& flags) {
  std::vector<std::string> wanted;
  for (const std::string& flag : flags) {
    if (isKeywordFlag(flag)) wanted.push_back(flag);
  }
  auto path = maildir::KeywordsPath(store_, domain_, user_, folder);
  auto list = !path           ? base::Result<maildir::KeywordList>(base::Fail(path.error()))
              : wanted.empty() ? maildir::ReadKeywords(*path)
                               : maildir::AddKeywords(*path, wanted);
  if (!list) {
    if (list.error().Is(base::ErrorKind::kLimitExceeded)) {
      send(fmt::format("{} NO [LIMIT] Too many keywords in this mailbox\r\n", tag));
    } else {
      base::Logf("[imap] failed to save keywords of {}/{}/{}: {}", domain_, user_, folder,
                 list.error().Message());
      send(fmt::format("{} NO [SERVERBUG] Keywords could not be saved\r\n", tag));
    }
    return std::nullopt;
  }
  if (state_ == SessionState::kSelected && folder == selected_) noteKeywords(*list);
  return std::move(*list);
}

}  // namespace imap
