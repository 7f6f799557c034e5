#include "internal/outbound/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/outbound/delivery_test_util.h"

namespace outbound {
namespace {

using testing::HasSubstr;
using testing::Not;

const auto kBackground = base::Context::Background();
constexpr std::string_view kMessage = "From: a@one.test\r\nSubject: s\r\n\r\nbody\r\n";

class WorkerTest : public DeliveryTest {};

TEST_F(WorkerTest, TickDeliversDueRowsInOrder) {
  Serve({});
  auto worker = NewWorker(queue_, MakeDeliverer());
  const std::string first = Enqueue("a@one.test", "first@far.test", kMessage);
  const std::string second = Enqueue("a@one.test", "second@far.test", kMessage);
  Exec("UPDATE outbound_queue SET next_attempt_at = '2000-01-01 00:00:00' WHERE id = ?", {second});
  const std::string later = Enqueue("a@one.test", "later@far.test", kMessage);
  Exec("UPDATE outbound_queue SET next_attempt_at = '2999-01-01 00:00:00' WHERE id = ?", {later});

  testing::internal::CaptureStderr();
  worker->tick(kBackground);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[outbound] picked 2 due message(s)\n"));
  EXPECT_EQ(Column(first, "status"), "delivered");
  EXPECT_EQ(Column(second, "status"), "delivered");
  EXPECT_EQ(Column(later, "status"), "queued");
  auto sessions = Dialogues(2);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].RcptTo.front(), "second@far.test");  // earliest due first
  EXPECT_EQ(sessions[1].RcptTo.front(), "first@far.test");

  // An empty pass says nothing.
  testing::internal::CaptureStderr();
  worker->tick(kBackground);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(WorkerTest, RowsLeftInFlightByAnEndedProcessAreReturned) {
  Serve({});
  auto worker = NewWorker(queue_, MakeDeliverer());
  const std::string stranded = Enqueue("a@one.test", "stranded@far.test", kMessage);
  const std::string busy = Enqueue("a@one.test", "busy@far.test", kMessage);
  // Both were claimed; the process that claimed "stranded" died 31 minutes
  // ago, "busy" is being tried right now by someone else.
  ASSERT_TRUE(queue_->MarkInFlight(kBackground, stranded).value_or(false));
  ASSERT_TRUE(queue_->MarkInFlight(kBackground, busy).value_or(false));
  Exec(
      "UPDATE outbound_queue SET updated_at = datetime('now', '-31 minutes'), attempts = 2 WHERE "
      "id = ?",
      {stranded});
  Exec("UPDATE outbound_queue SET updated_at = datetime('now', '-29 minutes') WHERE id = ?",
       {busy});

  testing::internal::CaptureStderr();
  worker->tick(kBackground);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[outbound] returned 1 stale in_flight message(s) to deferred\n"));
  EXPECT_THAT(log, HasSubstr("[outbound] picked 1 due message(s)\n"));
  EXPECT_EQ(Column(stranded, "status"), "delivered");
  EXPECT_EQ(Column(stranded, "attempts"), "2");
  EXPECT_EQ(Column(busy, "status"), "in_flight");
  auto sessions = Dialogues(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].RcptTo.front(), "stranded@far.test");
}

TEST_F(WorkerTest, FetchErrorsAreLogged) {
  auto worker = NewWorker(queue_, MakeDeliverer());
  Exec("ALTER TABLE outbound_queue RENAME TO outbound_queue_gone");
  testing::internal::CaptureStderr();
  worker->tick(kBackground);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[outbound] requeue stale in_flight error: "));
  EXPECT_THAT(log, HasSubstr("[outbound] fetch due error: "));
}

TEST_F(WorkerTest, StartRunsPassesUntilStopped) {
  Serve({});
  auto d = MakeDeliverer();
  auto worker = NewWorker(queue_, d, milliseconds(20), 25);
  const std::string id = Enqueue("a@one.test", "b@far.test", kMessage);
  testing::internal::CaptureStderr();
  std::thread run([&] { worker->Start(kBackground); });
  // The pass after the first interval delivers the row.
  const bool delivered = server_->AwaitDialogues(1, milliseconds(10000));
  worker->Stop();
  run.join();
  worker->Stop();  // a second call has no effect and does not wait
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(delivered);
  EXPECT_THAT(log, HasSubstr("[outbound] worker started, interval=0s batch=25\n"));
  EXPECT_EQ(Column(id, "status"), "delivered");
}

TEST_F(WorkerTest, StartEndsWithItsContext) {
  auto worker = NewWorker(queue_, MakeDeliverer());  // 30 s: no pass happens
  std::stop_source stop;
  testing::internal::CaptureStderr();
  auto run = std::async(std::launch::async,
                        [&] { worker->Start(kBackground.WithStopToken(stop.get_token())); });
  stop.request_stop();
  EXPECT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
  testing::internal::GetCapturedStderr();

  // A deadline ends it too.
  auto timed = NewWorker(queue_, MakeDeliverer());
  testing::internal::CaptureStderr();
  auto ended = std::async(std::launch::async,
                          [&] { timed->Start(kBackground.WithTimeout(milliseconds(50))); });
  EXPECT_EQ(ended.wait_for(seconds(10)), std::future_status::ready);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[outbound] worker started, interval=30s batch=25\n"));
  EXPECT_THAT(log, Not(HasSubstr("picked")));
}

TEST_F(WorkerTest, StopBeforeStartReturnsAtOnce) {
  auto worker = NewWorker(queue_, MakeDeliverer());
  worker->Stop();
  auto run = std::async(std::launch::async, [&] { worker->Start(kBackground); });
  EXPECT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace outbound
