#include "internal/maildir/usage.h"

#include <algorithm>

namespace maildir {

bool UsageBook::current(const Figure& figure) const {
  if (!figure.known || now_() - figure.walked >= kUsageMaxAge) return false;
  // Our own changes in flight move the stamps; they re-stamp when done.
  if (figure.changing > 0) return true;
  for (const auto& [dir, stamp] : figure.stamps) {
    const std::optional<DirStamp> now = stampOf(dir);
    if (!now || !(*now == stamp)) return false;
  }
  return true;
}

base::Result<int64_t> UsageBook::Used(const std::string& mailbox) {
  std::unique_lock lock(mu_);
  Figure& figure = figures_[mailbox];
  // One walk per mailbox at a time; the others take its result.
  walked_.wait(lock, [&] { return !figure.walking; });
  if (current(figure)) return figure.bytes;

  figure.walking = true;
  ++walks_;
  lock.unlock();
  std::map<std::string, DirStamp> stamps;
  const Clock::time_point started = now_();
  auto size = dirSize(mailbox, &stamps);
  lock.lock();
  figure.walking = false;
  walked_.notify_all();
  if (!size) {
    figure.known = false;
    return size;
  }
  figure.known = true;
  figure.bytes = *size;
  figure.walked = started;
  figure.stamps = std::move(stamps);
  ++figure.epoch;
  return figure.bytes;
}

uint64_t UsageBook::begin(const std::string& mailbox) {
  std::lock_guard lock(mu_);
  Figure& figure = figures_[mailbox];
  ++figure.changing;
  return figure.epoch;
}

void UsageBook::end(const std::string& mailbox, uint64_t epoch, int64_t delta,
                    const std::vector<std::string>& dirs) {
  std::lock_guard lock(mu_);
  Figure& figure = figures_[mailbox];
  --figure.changing;
  // A walk since the change began has its own view of it (see the header).
  if (!figure.known || figure.epoch != epoch) return;
  figure.bytes = std::max<int64_t>(0, figure.bytes + delta);
  for (const std::string& dir : dirs) {
    if (std::optional<DirStamp> stamp = stampOf(dir)) {
      figure.stamps[dir] = *stamp;
    } else {
      figure.known = false;  // gone or unreadable: measure again
    }
  }
}

uint64_t UsageBook::Walks() const {
  std::lock_guard lock(mu_);
  return walks_;
}

UsageBook::Change::Change(UsageBook& book, std::string mailbox, std::vector<std::string> dirs)
    : book_(book),
      mailbox_(std::move(mailbox)),
      dirs_(std::move(dirs)),
      epoch_(book_.begin(mailbox_)) {}

UsageBook::Change::~Change() { book_.end(mailbox_, epoch_, delta_, dirs_); }

}  // namespace maildir
