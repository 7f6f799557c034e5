// The background recorder: records that arrive while a commit is under way
// share the next one, nothing handed in is lost at shutdown, and a failed
// write is logged without stopping later ones.
#include "internal/mx/auth_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log_for_test.h"

namespace mx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

store::InboundAuth Numbered(int n) {
  store::InboundAuth record;
  record.MessagePath = std::to_string(n);
  return record;
}

// A writer that notes each batch and, while the gate is shut, holds the
// first write until the test opens it.
class GatedWriter {
 public:
  AuthRecorder::Writer Fn() {
    return [this](std::span<const store::InboundAuth> batch) -> base::Result<void> {
      std::unique_lock lock(mu_);
      batches_.emplace_back();
      for (const auto& record : batch) batches_.back().push_back(record.MessagePath);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      if (fail_next_) {
        fail_next_ = false;
        return base::Fail("database is locked");
      }
      return {};
    };
  }
  void AwaitBatches(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return batches_.size() >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void FailNext() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu_);
    std::vector<size_t> sizes;
    for (const auto& batch : batches_) sizes.push_back(batch.size());
    return sizes;
  }
  size_t Total() {
    size_t total = 0;
    for (size_t size : Sizes()) total += size;
    return total;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> batches_;
  bool open_ = false;
  bool fail_next_ = false;
};

TEST(AuthRecorderTest, RecordsArrivingDuringACommitShareTheNextOne) {
  GatedWriter writer;
  AuthRecorder recorder(writer.Fn());
  recorder.Record(Numbered(0));
  writer.AwaitBatches(1);  // the first commit is under way and held
  for (int i = 1; i <= 120; ++i) recorder.Record(Numbered(i));
  writer.Open();
  recorder.Flush();
  EXPECT_THAT(writer.Sizes(), ElementsAre(1, 120));
}

TEST(AuthRecorderTest, ShutdownWritesEverythingHandedIn) {
  GatedWriter writer;
  {
    AuthRecorder recorder(writer.Fn());
    for (int i = 0; i < 1200; ++i) recorder.Record(Numbered(i));
    writer.Open();
  }
  EXPECT_EQ(writer.Total(), 1200u);
  for (size_t size : writer.Sizes()) EXPECT_LE(size, AuthRecorder::kMaxBatch);
}

TEST(AuthRecorderTest, AFailedWriteIsLoggedAndLaterRecordsStillGoIn) {
  GatedWriter writer;
  writer.Open();
  writer.FailNext();
  AuthRecorder recorder(writer.Fn());
  base::testutil::RecordingLogSink logs;
  recorder.Record(Numbered(1));
  recorder.Flush();
  const std::string log = logs.Text();
  EXPECT_THAT(log, HasSubstr("[mx] failed to record inbound_auth: database is locked"));
  recorder.Record(Numbered(2));
  recorder.Flush();
  EXPECT_THAT(writer.Sizes(), ElementsAre(1, 1));
}

}  // namespace
}  // namespace mx
