#include "internal/maildir/uidlist.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

#include "internal/base/files.h"
#include "internal/maildir/fsutil.h"
#include "internal/maildir/maildir.h"
#include "internal/maildir/names.h"

namespace maildir {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// A list that would hand out UIDs this close to the largest one starts over
// under a new validity: counting on would wrap around to UIDs that listed
// messages hold (or to 0, which is no UID), and only a damaged or forged
// file gets anywhere near.
constexpr uint32_t kLastUsableUID = std::numeric_limits<uint32_t>::max() - (1u << 24);

// Saves of lists never overlap anywhere in the process: two sessions with the
// same folder selected write the same temporary file.
std::mutex saveLock;

std::optional<uint32_t> parseUID(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Header {
  uint32_t validity;
  uint32_t next;
};

// "1 <validity> <next>"; anything else is no header.
std::optional<Header> parseHeader(std::string_view line) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos || line.substr(0, first) != "1") return std::nullopt;
  const std::string_view rest = line.substr(first + 1);
  const size_t second = rest.find(' ');
  if (second == std::string_view::npos) return std::nullopt;
  const auto validity = parseUID(rest.substr(0, second));
  const auto next = parseUID(rest.substr(second + 1));
  if (!validity || !next) return std::nullopt;
  return Header{*validity, *next};
}

}  // namespace

base::Result<std::string> UIDListPath(std::string_view root, std::string_view domain,
                                      std::string_view user, std::string_view folder) {
  if (auto ok = checkPathPart("domain", domain); !ok) return base::Fail(ok.error());
  if (auto ok = checkPathPart("local part", user); !ok) return base::Fail(ok.error());
  return joinPath({root, domain, user, folderOrInbox(folder), "dovecot-uidlist"});
}

base::Result<std::unique_ptr<UIDList>> NewUIDList(std::string_view root, std::string_view domain,
                                                  std::string_view user, std::string_view folder) {
  auto path = UIDListPath(root, domain, user, folder);
  if (!path) return base::Fail(path.error());
  auto list = std::make_unique<UIDList>(UIDList::Key{}, *path);
  if (auto loaded = list->load(); !loaded) {
    if (!loaded.error().Is(base::ErrorKind::kNotFound)) {
      return base::Fail(base::Wrapped(loaded, "load UID list"));
    }
    list->nextUID_ = 1;
    list->validity_ = newValidity();
    list->fresh_ = true;
  }
  // What the file holds (or nothing, for a new list) is what survived.
  list->reservedNext_ = list->nextUID_;
  list->durableNext_ = list->fresh_ ? 0 : list->nextUID_;
  // Until it is saved, a new validity would be a different one next time.
  if (list->fresh_) list->scheduleSave();
  return list;
}

UIDList::~UIDList() {
  // The timer thread runs a pending save before it ends; joined here.
  saveTimer_.request_stop();
  if (saveTimer_.joinable()) saveTimer_.join();
}

base::Result<void> UIDList::load() {
  auto text = readFile(path_);
  if (!text) return base::Fail(text.error());
  std::unique_lock lock(mu_);
  std::optional<Header> header;
  bool first = true;
  uint32_t highest = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.size() > kMaxLine) return base::Fail(base::Errorf("read {}: line too long", path_));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      header = parseHeader(line);
      continue;
    }
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    const auto uid = parseUID(line.substr(0, space));
    if (!uid || *uid == 0) continue;
    // Lists written before names were keyed without their flags may hold
    // one message under several names; its first UID is the one clients know.
    const auto [it, added] =
        mappings_.try_emplace(std::string(baseName(line.substr(space + 1))), *uid);
    if (!added) it->second = std::min(it->second, *uid);
    highest = std::max(highest, *uid);
  }
  // A list without a valid header starts a new validity, which tells clients
  // to forget every UID they know.
  validity_ = header ? header->validity : newValidity();
  fresh_ = !header;
  nextUID_ = header ? header->next : 0;
  if (nextUID_ > kLastUsableUID || highest > kLastUsableUID) {
    mappings_.clear();
    validity_ = newValidity();
    fresh_ = true;
    nextUID_ = 1;
    return {};
  }
  // Never hand out a UID the list already holds, nor UID 0.
  nextUID_ = std::max({nextUID_, highest + 1, uint32_t{1}});
  return {};
}

uint32_t UIDList::GetUID(const std::string& name) {
  const std::string base(baseName(name));
  {
    std::shared_lock lock(mu_);
    if (const auto it = mappings_.find(base); it != mappings_.end()) return it->second;
  }
  std::lock_guard reserving(reserveMu_);
  return assign(base);
}

uint32_t UIDList::assign(const std::string& base) {
  uint32_t uid;
  bool reserve = false;
  {
    std::unique_lock lock(mu_);
    const auto [it, added] = mappings_.try_emplace(base, nextUID_);
    if (!added) return it->second;
    uid = nextUID_++;
    if (uid >= durableNext_) {
      const uint64_t end = std::max<uint64_t>(uint64_t{uid} + block_, nextUID_);
      reservedNext_ = static_cast<uint32_t>(
          std::min<uint64_t>(end, std::numeric_limits<uint32_t>::max()));
      block_ = std::min(block_ * 2, mostBlock_);
      reserve = true;
    }
  }
  if (!reserve) {
    scheduleSave();
    return uid;
  }
  // The whole list goes to the file, so no delayed save is needed for it.
  const base::Result<void> saved = save();
  if (saved) {
    std::shared_lock lock(mu_);
    durableNext_ = reservedNext_;
    return uid;
  }
  // The disk refused: the UID cannot be taken back from the caller, and
  // the next new name tries the save again.
  std::function<void(const base::Result<void>&)> observer;
  {
    std::lock_guard lock(saveMu_);
    observer = observer_;
  }
  if (observer) observer(saved);
  scheduleSave();
  return uid;
}

void UIDList::SetReserveBlocks(uint32_t first, uint32_t most) {
  std::lock_guard reserving(reserveMu_);
  block_ = std::max(first, uint32_t{1});
  mostBlock_ = std::max(most, block_);
}

uint32_t UIDList::NextUID() const {
  std::shared_lock lock(mu_);
  return nextUID_;
}

uint32_t UIDList::Validity() const {
  std::shared_lock lock(mu_);
  return validity_;
}

void UIDList::RemoveMessage(const std::string& name) {
  {
    std::unique_lock lock(mu_);
    if (mappings_.erase(std::string(baseName(name))) == 0) return;
  }
  scheduleSave();
}

void UIDList::SetSaveObserver(std::function<void(const base::Result<void>&)> observer) {
  std::lock_guard lock(saveMu_);
  observer_ = std::move(observer);
}

void UIDList::scheduleSave() {
  std::lock_guard lock(saveMu_);
  saveDue_ = Clock::now() + kSaveDelay;
  if (!saveTimer_.joinable()) {
    saveTimer_ = std::jthread([this](std::stop_token stop) { saveLoop(stop); });
  }
  saveWake_.notify_all();
}

void UIDList::saveLoop(std::stop_token stop) {
  std::unique_lock lock(saveMu_);
  while (!stop.stop_requested()) {
    if (!saveDue_) {
      saveWake_.wait(lock, stop, [&] { return saveDue_.has_value(); });
      continue;
    }
    const Clock::time_point due = *saveDue_;
    if (Clock::now() >= due) {
      runSave(lock);
      continue;
    }
    // Wakes at the due time, or earlier when a newer change moves it on.
    saveWake_.wait_until(lock, stop, due, [&] { return saveDue_ != due; });
  }
  // The list is going away: what is pending is saved now.
  if (saveDue_) runSave(lock);
}

void UIDList::runSave(std::unique_lock<std::mutex>& lock) {
  saveDue_.reset();
  const auto observer = observer_;
  lock.unlock();
  const base::Result<void> saved = save();
  if (observer) observer(saved);
  lock.lock();
}

base::Result<void> UIDList::save() {
  std::lock_guard process(saveLock);
  // Create the folder's directory so the UIDs outlive this selection.
  const size_t slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = base::MakeDirs(path_.substr(0, slash), 0750); !made) return made;
  }
  std::string text;
  {
    std::shared_lock lock(mu_);
    // Never below a reservation: UIDs of it may be in clients' hands.
    text = fmt::format("1 {} {}\n", validity_, std::max(nextUID_, reservedNext_));
    for (const auto& [name, uid] : mappings_) text += fmt::format("{} {}\n", uid, name);
  }
  // A crash leaves the old list or the new one, never a torn one.
  // Group-readable at most, like the messages it numbers.
  return replaceFile(path_, text, 0640);
}

}  // namespace maildir
