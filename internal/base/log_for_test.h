// A log sink for tests: it keeps the lines logged while it is installed, in
// place of standard error, so a test can read what its code logged without
// capturing the whole process's output.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace base::testutil {

// Installed for its lifetime; the sink it replaced (standard error, or an
// outer recorder) is put back when it goes, so recorders nest like scopes:
// an inner one must go before the one it replaced. Lines from every thread
// are kept, in the order they were written.
class RecordingLogSink final : public LogSink {
 public:
  // Installed only once its members are ready for lines from other threads.
  RecordingLogSink() { previous_ = SetLogSink(this); }
  ~RecordingLogSink() override { SetLogSink(previous_); }
  RecordingLogSink(const RecordingLogSink&) = delete;
  RecordingLogSink& operator=(const RecordingLogSink&) = delete;

  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  // Everything kept, as standard error would have shown it.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const std::string& line : lines_) text += line;
    return text;
  }

  // The texts of the lines kept, without time prefix and newline.
  std::vector<std::string> Lines() const {
    const size_t prefix = LogPrefix().size();
    std::lock_guard lock(mu_);
    std::vector<std::string> texts;
    texts.reserve(lines_.size());
    for (const std::string& line : lines_) {
      std::string_view text(line);
      text.remove_prefix(std::min(prefix, text.size()));
      if (text.ends_with('\n')) text.remove_suffix(1);
      texts.emplace_back(text);
    }
    return texts;
  }

  // Forgets the lines kept so far.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink* previous_ = nullptr;
};

}  // namespace base::testutil
