// UIDList: the lasting map from message file name to IMAP UID of one folder,
// with the folder's UID validity and the next UID to hand out, kept in the
// text file root/domain/user/folder/dovecot-uidlist:
//
//   1 <validity> <next UID>
//   <UID> <file name>
//   ...
//
// A message is known by its base name (the file name before the info suffix
// ":2,"), so renaming flags into a file name keeps the message's UID. New
// names are saved 0.1 seconds after the last change, on a timer thread the
// list owns; destroying the list saves what is still pending.
//
// A UID is handed out only once the file's next UID lies above it, so that
// a crash before the delayed save cannot hand the same UID to another
// message: the list reserves UIDs in blocks, saving the file (synced) with
// the end of the block as its next UID before the first UID of the block is
// returned. Blocks double while one list keeps handing out UIDs (a folder
// numbered for the first time), up to a limit, so a burst costs a few
// synced saves and a reload skips at most about as many UIDs as were handed
// out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/base/error.h"

namespace maildir {

class UIDList;

// root/domain/user/folder/dovecot-uidlist, once domain and user are checked;
// a refused folder name is INBOX.
base::Result<std::string> UIDListPath(std::string_view root, std::string_view domain,
                                      std::string_view user, std::string_view folder);

// Loads the folder's list, or starts a new one (next UID 1, a new validity)
// when there is no file or its header is not valid; a new validity is saved
// like a new name, so the next load sees the same one. Fails for a refused
// domain or local part and for a file that cannot be read.
base::Result<std::unique_ptr<UIDList>> NewUIDList(std::string_view root, std::string_view domain,
                                                  std::string_view user, std::string_view folder);

class UIDList {
  struct Key {};  // only NewUIDList makes lists

 public:
  UIDList(Key, std::string path) : path_(std::move(path)) {}
  ~UIDList();
  UIDList(const UIDList&) = delete;
  UIDList& operator=(const UIDList&) = delete;

  // The UID of the message with this file name (with or without an info
  // suffix); a message seen for the first time gets the next UID and a
  // save is scheduled. The file already holds a next UID above the UID
  // returned (see above); should that save fail, the UID is still returned
  // and the failure goes to the save observer.
  uint32_t GetUID(const std::string& name);
  uint32_t NextUID() const;
  uint32_t Validity() const;

  // Forgets a message; its UID is never handed out again.
  void RemoveMessage(const std::string& name);

  const std::string& Path() const { return path_; }

  // Called with the result of every delayed save, on the timer thread.
  void SetSaveObserver(std::function<void(const base::Result<void>&)> observer);

  static constexpr std::chrono::milliseconds kSaveDelay{100};
  // The first block of UIDs a list reserves, and the largest.
  static constexpr uint32_t kFirstReserve = 64;
  static constexpr uint32_t kMostReserve = 8192;

  // Other block sizes, for benchmarks that compare (1 is a synced save per
  // new UID).
  void SetReserveBlocks(uint32_t first, uint32_t most);

 private:
  using Clock = std::chrono::steady_clock;

  friend base::Result<std::unique_ptr<UIDList>> NewUIDList(std::string_view, std::string_view,
                                                           std::string_view, std::string_view);

  base::Result<void> load();
  base::Result<void> save();
  // Hands out the next UID to base, reserving a block first when the file
  // does not cover it. Called with reserveMu_ held.
  uint32_t assign(const std::string& base);
  void scheduleSave();
  void saveLoop(std::stop_token stop);
  void runSave(std::unique_lock<std::mutex>& lock);

  const std::string path_;

  mutable std::shared_mutex mu_;                        // guards mappings_, nextUID_, validity_
  std::unordered_map<std::string, uint32_t> mappings_;  // by base name
  uint32_t nextUID_ = 0;
  uint32_t validity_ = 0;
  bool fresh_ = false;  // validity made here, not yet in the file
  // The next UID the file is to hold: the end of the last reserved block,
  // or nextUID_ when that is higher.
  uint32_t reservedNext_ = 0;

  // Held while a new name gets its UID, so that none is returned before
  // the file covers it.
  std::mutex reserveMu_;
  uint32_t durableNext_ = 0;  // UIDs below it are covered by the file on disk
  uint32_t block_ = kFirstReserve;
  uint32_t mostBlock_ = kMostReserve;

  std::mutex saveMu_;  // guards saveDue_, observer_ and starting the timer
  std::condition_variable_any saveWake_;
  std::optional<Clock::time_point> saveDue_;
  std::function<void(const base::Result<void>&)> observer_;
  std::jthread saveTimer_;  // started by the first scheduled save
};

}  // namespace maildir
