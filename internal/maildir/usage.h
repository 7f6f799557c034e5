// The space each mailbox takes, kept in memory so that a delivery with a
// quota need not walk the whole mailbox (a stat of every message) each time.
//
// A mailbox's figure comes from one walk the first time it is needed. The
// store's own changes (deliveries, removals) then move it by their sizes. It
// is walked again when it is older than kUsageMaxAge, or when one of the
// mailbox's directories changed without the store saying so (its stamp moved:
// another program filed or removed mail, or a service renamed files). While
// the store itself is changing the mailbox the stamps are not compared (they
// move under it); such a change re-stamps the directories it touched.
//
// A walk that overlaps a change may count that change or not; the change
// then leaves the figure alone, and the stamps the walk took before reading
// each directory make the next use walk again if it missed something.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/maildir/fsutil.h"

namespace maildir {

inline constexpr std::chrono::minutes kUsageMaxAge{5};

class UsageBook {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  explicit UsageBook(NowFunc now = Clock::now) : now_(std::move(now)) {}
  UsageBook(const UsageBook&) = delete;
  UsageBook& operator=(const UsageBook&) = delete;

  // Bytes in all files below the mailbox directory; walks it when the
  // figure is missing, old or out of step with the directory stamps.
  base::Result<int64_t> Used(const std::string& mailbox);

  // One change the store makes to a mailbox: made before the change, told
  // the bytes it added or removed, and ended (re-stamping the directories
  // the change touched) when it goes out of scope.
  class Change {
   public:
    Change(UsageBook& book, std::string mailbox, std::vector<std::string> dirs);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    void Add(int64_t bytes) { delta_ += bytes; }

   private:
    UsageBook& book_;
    std::string mailbox_;
    std::vector<std::string> dirs_;
    uint64_t epoch_;
    int64_t delta_ = 0;
  };

  // How many walks were made (for tests and statistics).
  uint64_t Walks() const;

 private:
  struct Figure {
    bool known = false;
    bool walking = false;
    int64_t bytes = 0;
    Clock::time_point walked{};
    uint64_t epoch = 0;  // counts the walks stored
    int changing = 0;    // changes begun and not yet ended
    std::map<std::string, DirStamp> stamps;
  };

  bool current(const Figure& figure) const;
  uint64_t begin(const std::string& mailbox);
  void end(const std::string& mailbox, uint64_t epoch, int64_t delta,
           const std::vector<std::string>& dirs);

  const NowFunc now_;
  mutable std::mutex mu_;
  std::condition_variable walked_;
  std::map<std::string, Figure> figures_;
  uint64_t walks_ = 0;
};

}  // namespace maildir
