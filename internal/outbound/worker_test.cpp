#include "internal/outbound/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "internal/base/log_for_test.h"
#include "internal/outbound/delivery_test_util.h"

namespace outbound {
namespace {

using smtpclient::fake::Step;
using testing::HasSubstr;
using testing::Not;
using testing::UnorderedElementsAre;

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

  base::testutil::RecordingLogSink logs;
  worker->tick(kBackground);
  const std::string log = logs.Text();
  EXPECT_THAT(log, HasSubstr("[outbound] picked 2 due message(s)\n"));
  EXPECT_EQ(Column(first, "status"), "delivered");
  EXPECT_EQ(Column(second, "status"), "delivered");
  EXPECT_EQ(Column(later, "status"), "queued");
  auto sessions = Dialogues(2);
  ASSERT_EQ(sessions.size(), 2u);
  // Both went out in the same pass, side by side; which one reached the
  // peer first is up to the threads.
  EXPECT_THAT((std::vector{sessions[0].RcptTo.front(), sessions[1].RcptTo.front()}),
              UnorderedElementsAre("first@far.test", "second@far.test"));

  // An empty pass says nothing.
  logs.Clear();
  worker->tick(kBackground);
  EXPECT_EQ(logs.Text(), "");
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

  base::testutil::RecordingLogSink logs;
  worker->tick(kBackground);
  const std::string log = logs.Text();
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
  base::testutil::RecordingLogSink logs;
  worker->tick(kBackground);
  const std::string log = logs.Text();
  EXPECT_THAT(log, HasSubstr("[outbound] requeue stale in_flight error: "));
  EXPECT_THAT(log, HasSubstr("[outbound] fetch due error: "));
}

TEST_F(WorkerTest, StartRunsPassesUntilStopped) {
  Serve({});
  auto d = MakeDeliverer();
  auto worker = NewWorker(queue_, d, milliseconds(20), 25);
  const std::string id = Enqueue("a@one.test", "b@far.test", kMessage);
  base::testutil::RecordingLogSink logs;
  std::thread run([&] { worker->Start(kBackground); });
  // The first sweep, at the start, delivers the row.
  const bool delivered = server_->AwaitDialogues(1, milliseconds(10000));
  worker->Stop();
  run.join();
  worker->Stop();  // a second call has no effect and does not wait
  const std::string log = logs.Text();
  ASSERT_TRUE(delivered);
  EXPECT_THAT(log, HasSubstr("[outbound] worker started, interval=0s batch=25\n"));
  EXPECT_EQ(Column(id, "status"), "delivered");
}

TEST_F(WorkerTest, StartEndsWithItsContext) {
  auto worker = NewWorker(queue_, MakeDeliverer());  // 30 s: no pass happens
  std::stop_source stop;
  base::testutil::RecordingLogSink logs;
  auto run = std::async(std::launch::async,
                        [&] { worker->Start(kBackground.WithStopToken(stop.get_token())); });
  stop.request_stop();
  EXPECT_EQ(run.wait_for(seconds(10)), std::future_status::ready);

  // A deadline ends it too.
  auto timed = NewWorker(queue_, MakeDeliverer());
  logs.Clear();
  auto ended = std::async(std::launch::async,
                          [&] { timed->Start(kBackground.WithTimeout(milliseconds(50))); });
  EXPECT_EQ(ended.wait_for(seconds(10)), std::future_status::ready);
  const std::string log = logs.Text();
  EXPECT_THAT(log, HasSubstr("[outbound] worker started, interval=30s batch=25\n"));
  EXPECT_THAT(log, Not(HasSubstr("picked")));
}

TEST_F(WorkerTest, StopBeforeStartReturnsAtOnce) {
  auto worker = NewWorker(queue_, MakeDeliverer());
  worker->Stop();
  auto run = std::async(std::launch::async, [&] { worker->Start(kBackground); });
  EXPECT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
}

// Holds every session that reaches RCPT until the test opens it, counting
// the sessions held at once, in all and per recipient domain.
class Gate {
 public:
  void Hold(const std::string& rcpt) {
    std::unique_lock lock(mu_);
    const std::string domain = recipientDomain(rcpt);
    held_.insert(rcpt);
    peak_ = std::max(peak_, held_.size());
    domain_peak_[domain] = std::max(domain_peak_[domain], ++per_domain_[domain]);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    held_.erase(rcpt);
    --per_domain_[domain];
  }
  // The recipients held once n are; empty when that did not happen in time.
  std::set<std::string> AwaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, seconds(10), [&] { return held_.size() >= n; })) return {};
    return held_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  size_t Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  std::map<std::string, size_t> DomainPeaks() {
    std::lock_guard lock(mu_);
    return domain_peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  std::set<std::string> held_;
  size_t peak_ = 0;
  std::map<std::string, size_t> per_domain_, domain_peak_;
};

TEST_F(WorkerTest, APassTriesItsRowsSideBySideWithinTheLimits) {
  auto gate = std::make_shared<Gate>();
  Serve({.Concurrent = true, .OnRcpt = [gate](const std::string& rcpt) { gate->Hold(rcpt); }});
  auto worker = NewWorker(queue_, MakeDeliverer());
  // 25 rows, fetched in this order: three to d0, two to each of d1 to d11.
  std::vector<std::string> recipients;
  for (int domain = 0; domain < 12; ++domain) {
    for (int n = 0; n < (domain == 0 ? 3 : 2); ++n) {
      recipients.push_back(fmt::format("u{}@d{}.test", n, domain));
    }
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < recipients.size(); ++i) {
    ids.push_back(Enqueue("a@one.test", recipients[i], kMessage));
    Exec("UPDATE outbound_queue SET next_attempt_at = ? WHERE id = ?",
         {fmt::format("2000-01-01 00:00:{:02d}", i), ids.back()});
  }

  base::testutil::RecordingLogSink logs;
  std::future<void> pass;
  std::set<std::string> first_held;
  {
    // Whatever happens below, the sessions are let go before the pass is waited for.
    struct Release {
      Gate& gate;
      ~Release() { gate.Open(); }
    } release{*gate};
    pass = std::async(std::launch::async, [&] { worker->tick(kBackground); });
    first_held = gate->AwaitHeld(kMaxParallelDeliveries);
  }
  pass.wait();

  // The first ten in fetch order, passing over d0's third row while two
  // sessions to d0 are open.
  EXPECT_EQ(first_held, (std::set<std::string>{
                            "u0@d0.test", "u1@d0.test", "u0@d1.test", "u1@d1.test", "u0@d2.test",
                            "u1@d2.test", "u0@d3.test", "u1@d3.test", "u0@d4.test", "u1@d4.test"}));
  EXPECT_EQ(gate->Peak(), kMaxParallelDeliveries);
  const auto peaks = gate->DomainPeaks();
  EXPECT_EQ(peaks.size(), 12u);
  for (const auto& [domain, peak] : peaks) {
    EXPECT_GE(peak, 1u) << domain;
    EXPECT_LE(peak, kMaxParallelPerDomain) << domain;
  }
  for (const std::string& id : ids) EXPECT_EQ(Column(id, "status"), "delivered") << id;
  EXPECT_EQ(server_->Dialogues().size(), ids.size());
}

TEST_F(WorkerTest, APeerThatStallsHoldsOnlyItsOwnRow) {
  // far.test and near.test are served on 127.0.0.1; the tarpit, on the same
  // port of 127.0.0.2, takes the connection and never says a word.
  Serve({.Concurrent = true});
  auto tarpit =
      smtpclient::fake::Server::Start({.StallAt = Step::kGreeting}, "127.0.0.2:" + server_->Port());
  ASSERT_TRUE(tarpit) << tarpit.error().Message();
  auto d = MakeDeliverer();
  d->LookupMX = [](const base::Context&, std::string_view domain) {
    return base::Result<std::vector<std::string>>(
        std::vector<std::string>{domain == "tarpit.test" ? "127.0.0.2" : "127.0.0.1"});
  };
  d->DialTimeout = seconds(60);
  auto worker = NewWorker(queue_, d);
  // The tarpit's row comes first.
  const std::string stalled = Enqueue("a@one.test", "x@tarpit.test", kMessage);
  Exec("UPDATE outbound_queue SET next_attempt_at = '2000-01-01 00:00:00' WHERE id = ?", {stalled});
  const std::vector<std::string> others = {Enqueue("a@one.test", "b@far.test", kMessage),
                                           Enqueue("a@one.test", "c@far.test", kMessage),
                                           Enqueue("a@one.test", "d@near.test", kMessage)};

  base::testutil::RecordingLogSink logs;
  auto pass = std::async(std::launch::async, [&] { worker->tick(kBackground); });
  const bool delivered = server_->AwaitDialogues(others.size(), milliseconds(10000));
  const bool still_held = pass.wait_for(seconds(0)) == std::future_status::timeout;
  (*tarpit).reset();  // hangs up: the stalled try fails and the pass ends
  pass.wait();
  const std::string log = logs.Text();

  EXPECT_TRUE(delivered);
  EXPECT_TRUE(still_held);
  for (const std::string& id : others) EXPECT_EQ(Column(id, "status"), "delivered");
  EXPECT_EQ(Column(stalled, "status"), "deferred");
  EXPECT_EQ(Column(stalled, "attempts"), "1");
  EXPECT_THAT(log, HasSubstr("[outbound] picked 4 due message(s)\n"));
  EXPECT_THAT(log, HasSubstr("[outbound] x@tarpit.test deferred (attempt 1): "));
}

TEST_F(WorkerTest, StoppingCutsAStalledTryShort) {
  // The daemon's shutdown and Stop alike reach a try that a peer stalls; it
  // would otherwise hold the worker for the minutes its limits allow.
  for (const bool by_context : {false, true}) {
    SCOPED_TRACE(by_context ? "context" : "Stop");
    Serve({.StallAt = Step::kGreeting});
    auto d = MakeDeliverer();
    d->DialTimeout = seconds(30);
    d->Timeouts.Greeting = seconds(30);
    auto worker = NewWorker(queue_, d, milliseconds(20), 25);
    const std::string id = Enqueue("a@one.test", "b@far.test", kMessage);
    std::stop_source shutdown;
    base::testutil::RecordingLogSink logs;
    auto run = std::async(std::launch::async,
                          [&] { worker->Start(kBackground.WithStopToken(shutdown.get_token())); });
    EXPECT_TRUE(server_->AwaitAccepted(1, milliseconds(10000)));
    auto stopped = std::async(std::launch::async, [&] {
      if (by_context) shutdown.request_stop();
      worker->Stop();
    });
    EXPECT_EQ(stopped.wait_for(seconds(10)), std::future_status::ready);
    stopped.wait();
    run.wait();
    const std::string log = logs.Text();
    // The cut-off try has no outcome: the row goes back, due at once.
    EXPECT_EQ(Column(id, "status"), "deferred");
    EXPECT_EQ(Column(id, "attempts"), "0");
    EXPECT_EQ(Column(id, "next_attempt_at <= CURRENT_TIMESTAMP"), "1");
    EXPECT_THAT(log, HasSubstr("[outbound] b@far.test try cut short: "));
    EXPECT_THAT(log, HasSubstr("context canceled"));
    // The returned row is due at once: left in place, the next round's
    // worker could be stopped while it tried this row instead of its own.
    Exec("DELETE FROM outbound_queue WHERE id = ?", {id});
  }
}

// A backlog far larger than one batch goes out at the pace of the peers,
// not one batch per interval (30 s here), within the same limits.
TEST_F(WorkerTest, StartWorksThroughABacklogWithoutWaitingForAnInterval) {
  auto gate = std::make_shared<Gate>();
  Serve({.Concurrent = true, .OnRcpt = [gate](const std::string& rcpt) { gate->Hold(rcpt); }});
  auto worker = NewWorker(queue_, MakeDeliverer());
  constexpr int kRows = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kRows; ++i) {
    ids.push_back(Enqueue("a@one.test", fmt::format("u{}@d{}.test", i, i % 20), kMessage));
  }
  base::testutil::RecordingLogSink logs;
  std::thread run([&] { worker->Start(kBackground); });
  std::set<std::string> first_held;
  bool delivered = false;
  {
    struct Release {
      Gate& gate;
      ~Release() { gate.Open(); }
    } release{*gate};
    first_held = gate->AwaitHeld(kMaxParallelDeliveries);
  }
  delivered = server_->AwaitDialogues(kRows, milliseconds(120000));
  worker->Stop();
  run.join();
  const std::string log = logs.Text();

  EXPECT_EQ(first_held.size(), kMaxParallelDeliveries);
  EXPECT_LE(gate->Peak(), kMaxParallelDeliveries);
  for (const auto& [domain, peak] : gate->DomainPeaks()) {
    EXPECT_LE(peak, kMaxParallelPerDomain) << domain;
  }
  ASSERT_TRUE(delivered) << log;
  for (const std::string& id : ids) EXPECT_EQ(Column(id, "status"), "delivered") << id;
  EXPECT_EQ(server_->Dialogues().size(), ids.size());
  // Claimed a window at a time, never more than a batch held at once.
  size_t picked = 0;
  for (size_t at = log.find("picked "); at != std::string::npos; at = log.find("picked ", at + 1)) {
    const size_t n = std::stoul(log.substr(at + 7));
    EXPECT_LE(n, 25u);
    picked += n;
  }
  EXPECT_EQ(picked, ids.size());
}

// An idle worker wakes for a row queued in the process, and for a deferred
// row when its time comes, without waiting for the 30-second interval.
TEST_F(WorkerTest, AnIdleWorkerWakesForNewAndNewlyDueRows) {
  Serve({});
  auto worker = NewWorker(queue_, MakeDeliverer());
  const std::string later = Enqueue("a@one.test", "later@far.test", kMessage);
  Exec(
      "UPDATE outbound_queue SET status = 'deferred', next_attempt_at = datetime('now', "
      "'+2 seconds') WHERE id = ?",
      {later});
  base::testutil::RecordingLogSink logs;
  std::thread run([&] { worker->Start(kBackground); });
  const std::string now = Enqueue("a@one.test", "now@far.test", kMessage);
  const bool delivered = server_->AwaitDialogues(2, milliseconds(20000));
  worker->Stop();
  run.join();
  const std::string log = logs.Text();
  ASSERT_TRUE(delivered) << log;
  EXPECT_EQ(Column(now, "status"), "delivered");
  EXPECT_EQ(Column(later, "status"), "delivered");
  const auto sessions = server_->Dialogues();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].RcptTo.front(), "now@far.test");
  EXPECT_EQ(sessions[1].RcptTo.front(), "later@far.test");
}

// A row made due by another process (the queue commands write to the
// database, not to the worker) is taken at the next look for due rows,
// not after the worker's interval.
TEST_F(WorkerTest, ARowMadeDueElsewhereIsTakenWithoutWaitingForTheInterval) {
  Serve({});
  auto worker = std::make_unique<Worker>(queue_, MakeDeliverer(), std::chrono::hours(1), 25,
                                         milliseconds(50));
  const std::string id = Enqueue("a@one.test", "later@far.test", kMessage);
  Exec(
      "UPDATE outbound_queue SET status = 'deferred', next_attempt_at = datetime('now', "
      "'+1 hour') WHERE id = ?",
      {id});
  base::testutil::RecordingLogSink logs;
  std::thread run([&] { worker->Start(kBackground); });
  // A row queued here is delivered first: the worker has swept, found the
  // other row an hour away, and gone to sleep for its interval.
  Enqueue("a@one.test", "now@far.test", kMessage);
  const bool first = server_->AwaitDialogues(1, milliseconds(20000));
  Exec("UPDATE outbound_queue SET next_attempt_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
  const bool second = first && server_->AwaitDialogues(2, milliseconds(20000));
  worker->Stop();
  run.join();
  const std::string log = logs.Text();
  ASSERT_TRUE(first) << log;
  ASSERT_TRUE(second) << log;
  EXPECT_EQ(Column(id, "status"), "delivered");
}

// Once the peer has answered the end of data the message is delivered,
// whatever happens next: a QUIT that gets no reply, or the daemon stopping
// before the row is marked, must not send it again later.
TEST_F(WorkerTest, AnAcceptedMessageIsMarkedDeliveredWhateverFollows) {
  for (const bool stop_at_quit : {false, true}) {
    SCOPED_TRACE(stop_at_quit ? "daemon stops at QUIT" : "peer hangs up at QUIT");
    std::stop_source shutdown;
    // By value: the first round's server may still be answering its QUIT
    // when the loop has moved on to the second round.
    Serve({.QuitReply = "", .OnQuit = [stop_at_quit, &shutdown] {
             if (stop_at_quit) shutdown.request_stop();
           }});
    auto worker = NewWorker(queue_, MakeDeliverer(), milliseconds(20), 25);
    const std::string id = Enqueue("a@one.test", "b@far.test", kMessage);
    base::testutil::RecordingLogSink logs;
    if (stop_at_quit) {
      worker->Start(kBackground.WithStopToken(shutdown.get_token()));
    } else {
      worker->tick(kBackground);
    }
    const std::string log = logs.Text();
    EXPECT_EQ(Column(id, "status"), "delivered") << log;
    EXPECT_EQ(Column(id, "attempts"), "0") << log;
  }
}

}  // namespace
}  // namespace outbound
