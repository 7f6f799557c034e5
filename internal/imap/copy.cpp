// COPY and MOVE (and their UID forms): the chosen messages of the selected
// folder become new files in the target folder with their flags and
// internal dates, all or none, and the answer names the UIDs they got
// there (COPYUID). A MOVE is a copy made durable first and the sources
// expunged after, so a crash in between leaves a message twice, never
// nowhere.
#include <sys/stat.h>

#include "internal/base/log.h"
#include "internal/imap/session.h"
#include "internal/imap/tokenizer.h"
#include "internal/maildir/names.h"

namespace imap {

Session::Next Session::copyCommand(const Command& command) {
  const std::string& tag = command.tag;
  const bool move = command.word == "MOVE";
  std::string_view rest;
  const auto seqs = commandSet(command, &rest);
  if (!seqs) return Next::kContinue;
  Tokenizer args(rest);
  auto name = args.Mailbox();
  if (!name || !args.OnlyBlanksLeft()) {
    send(fmt::format("{} BAD Invalid {}\r\n", tag, command.word));
    return Next::kContinue;
  }
  if (move && readOnly_) {
    send(fmt::format("{} NO [READ-ONLY] Mailbox is read-only\r\n", tag));
    return Next::kContinue;
  }
  auto target = folderFor(*name);
  if (!target) {
    // A missing folder gets TRYCREATE, as for APPEND.
    refuseName(tag, target.error(), true);
    return Next::kContinue;
  }

  // The messages named whose files are still there, with their sizes for
  // the quota and the flags their copies get.
  std::vector<size_t> chosen;
  uint64_t size = 0;
  FlagSet allFlags;
  for (const Range& range : *seqs) {
    for (uint64_t n = range.low; n <= range.high && n <= messages_.size(); ++n) {
      auto path = messagePath(messages_[n - 1]);
      struct stat st {};
      if (!path || ::stat(path->c_str(), &st) != 0) continue;  // expunged elsewhere
      chosen.push_back(static_cast<size_t>(n - 1));
      size += static_cast<uint64_t>(st.st_size);
      const FlagSet flags = flagsOf(messages_[n - 1]);
      allFlags.insert(flags.begin(), flags.end());
    }
  }
  // The copies count against the quota like deliveries, all of them before
  // the first is made.
  if (auto room = checkRoom(size); !room) {
    send(fmt::format("{} NO [OVERQUOTA] {}\r\n", tag, room.error().Message()));
    return Next::kContinue;
  }
  auto keywords = keywordsFor(tag, *target, allFlags);
  if (!keywords) return Next::kContinue;

  // UIDs are given before the files appear, in the order of the sources,
  // so a session that has the target selected numbers them the same.
  auto uidList = backend_.OpenUIDList(domain_, user_, *target);
  if (!uidList) {
    base::Logf("[imap] failed to load UID list for {}/{}/{}: {}", domain_, user_, *target,
               uidList.error().Message());
  }
  std::vector<maildir::CopyItem> items;
  std::vector<uint32_t> newUIDs;
  for (const size_t i : chosen) {
    const Message& message = messages_[i];
    std::string to = applyMaildirFlags(maildir::nextFilename(), flagsOf(message), &*keywords);
    newUIDs.push_back(uidList ? (*uidList)->GetUID(to) : 0);
    items.push_back({message.name, std::move(to)});
  }
  auto copied = store_.CopyMessages(domain_, user_, selected_, *target, items);
  if (!copied) {
    base::Logf("[imap] failed to {} messages of {}/{}/{} to {}: {}", move ? "move" : "copy",
               domain_, user_, selected_, *target, copied.error().Message());
    send(fmt::format("{} NO [SERVERBUG] {} failed\r\n", tag, command.word));
    return Next::kContinue;
  }
  std::vector<uint32_t> fromUIDs, toUIDs;
  std::vector<bool> sources(messages_.size(), false);
  for (size_t k = 0; k < chosen.size(); ++k) {
    if (!(*copied)[k]) continue;
    fromUIDs.push_back(messages_[chosen[k]].uid);
    toUIDs.push_back(newUIDs[k]);
    sources[chosen[k]] = true;
  }
  std::string code;
  if (uidList && !toUIDs.empty()) {
    const auto [from, to] = formatUIDPairs(fromUIDs, toUIDs);
    code = fmt::format("[COPYUID {} {} {}]", (*uidList)->Validity(), from, to);
  }
  if (!move) {
    if (*target == selected_) refresh();
    send(fmt::format("{} OK {}{}COPY completed\r\n", tag, code, code.empty() ? "" : " "));
    return Next::kContinue;
  }
  // The UIDs come before the expunges, which renumber the messages.
  if (!code.empty()) send(fmt::format("* OK {} Moved UIDs\r\n", code));
  removeMessages(sources, true);
  if (*target == selected_) refresh();
  send(fmt::format("{} OK MOVE completed\r\n", tag));
  return Next::kContinue;
}

}  // namespace imap
