/*
 * Tests Queue against a fresh store from the StoreTest fixture: enqueueing, claiming, recording
 * outcomes, ordering and paging of due rows, and returning cut-short tries. Each test drives the
 * Queue and then checks its results or the table directly through the fixture's Count and Exec.
 * The fixture helper DueIDs lists what FetchDue hands out, in its order, so tests can compare
 * claim states.
 */
#include "internal/outbound/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/store/store_test_util.h"

namespace outbound {
namespace {

using namespace std::chrono;
using testing::ElementsAre;
using testing::IsEmpty;

const auto kBackground = base::Context::Background();

class QueueTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    queue_ = std::make_unique<Queue>(st_->Handle());
  }
  // Ids of up to 25 due rows, in FetchDue's order; tests index into it by that order.
  std::vector<std::string> DueIDs() {
    auto due = queue_->FetchDue(kBackground, 25);
    EXPECT_TRUE(due.has_value()) << due.error().Message();
    std::vector<std::string> ids;
    for (const auto& q : *due) ids.push_back(q.ID);
    return ids;
  }
  std::unique_ptr<Queue> queue_;
};

constexpr std::string_view kMessage =
    "From: a@one.test\r\nMessage-ID:   <m1@one.test>  \r\nSubject: hi\r\n\r\nbody\r\n";

TEST_F(QueueTest, EnqueueWritesOneRowPerRecipient) {
  ASSERT_TRUE(
      queue_->Enqueue(kBackground, kMessage, "", {"Bob@Two.TEST", "carol@three.test"}, "", ""));
  auto due = queue_->FetchDue(kBackground, 25);
  ASSERT_TRUE(due.has_value()) << due.error().Message();
  ASSERT_EQ(due->size(), 2u);
  std::vector<std::string> rcpts;
  for (const auto& q : *due) {
    rcpts.push_back(q.EnvTo);
    EXPECT_EQ(q.EnvFrom, "");
    EXPECT_EQ(q.MessageIDHdr, "<m1@one.test>");
    EXPECT_EQ(q.RawMessage, kMessage);
    EXPECT_EQ(q.SizeBytes, static_cast<int64_t>(kMessage.size()));
    EXPECT_EQ(q.Status, "queued");
    EXPECT_EQ(q.Attempts, 0);
    EXPECT_FALSE(q.LastAttemptAt.has_value());
    EXPECT_EQ(q.ID.size(), 32u);
  }
  EXPECT_THAT(rcpts, testing::UnorderedElementsAre("bob@two.test", "carol@three.test"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue WHERE from_account_id IS NULL AND "
                  "domain_id IS NULL AND typeof(raw_message) = 'blob'"),
            2);

  // No recipients adds no rows, and the call still succeeds.
  ASSERT_TRUE(queue_->Enqueue(kBackground, kMessage, "Sender@One.test", {}, "", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 2);
}

TEST_F(QueueTest, EnqueueIsAllOrNothing) {
  // The trigger rejects only the second of three inserts, so one row has already been written when
  // the failure comes. A count of zero then shows that the first insert was rolled back.
  Exec(
      "CREATE TRIGGER refuse_second BEFORE INSERT ON outbound_queue "
      "WHEN NEW.env_to = 'b@x.test' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = queue_->Enqueue(kBackground, kMessage, "s@one.test",
                                {"a@x.test", "b@x.test", "c@x.test"}, "", "");
  ASSERT_FALSE(failed.has_value());
  // The store's error text comes back prefixed with "insert: ".
  EXPECT_EQ(failed.error().Message(), "insert: refused");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 0);

  // The connection that held the failed transaction is usable again.
  ASSERT_TRUE(queue_->Enqueue(kBackground, kMessage, "s@one.test", {"a@x.test"}, "", ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 1);

  // A token that is already stopped makes Enqueue fail before writing anything.
  std::stop_source stop;
  stop.request_stop();
  auto canceled = queue_->Enqueue(kBackground.WithStopToken(stop.get_token()), kMessage, "",
                                  {"a@x.test"}, "", "");
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbound_queue"), 1);
}

TEST_F(QueueTest, ClaimsOnlyWaitingRows) {
  ASSERT_TRUE(
      queue_->Enqueue(kBackground, kMessage, "s@one.test", {"a@x.test", "b@x.test"}, "", ""));
  const auto ids = DueIDs();
  ASSERT_EQ(ids.size(), 2u);

  EXPECT_TRUE(*queue_->MarkInFlight(kBackground, ids[0]));
  EXPECT_FALSE(*queue_->MarkInFlight(kBackground, ids[0]));
  EXPECT_THAT(DueIDs(), ElementsAre(ids[1]));
  ASSERT_TRUE(queue_->MarkDelivered(kBackground, ids[0]));
  EXPECT_FALSE(*queue_->MarkInFlight(kBackground, ids[0]));
  // An unknown id reads as "not waiting" (false), not as an error.
  EXPECT_FALSE(*queue_->MarkInFlight(kBackground, "no-such-row"));

  // 3000 bytes of error text are stored as kMaxErrorBytes, 1024.
  ASSERT_TRUE(queue_->MarkFailed(kBackground, ids[1], 7, std::string(3000, 'e')));
  EXPECT_EQ(Count("SELECT length(last_error) FROM outbound_queue WHERE id = ?", {ids[1]}), 1024);
  auto stats = queue_->Stats(kBackground);
  ASSERT_TRUE(stats.has_value());
  // Only statuses that occur appear: no "queued" key once both rows have left it.
  EXPECT_EQ(*stats, (std::map<std::string, int64_t>{{"delivered", 1}, {"failed", 1}}));
}

// Runs with the local zone fourteen hours off UTC, so a due check that mixed local and UTC times
// would misjudge a time one minute away.
TEST_F(QueueTest, DeferredRowWaitsForItsTimeInAnyZone) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // fourteen hours ahead of UTC
  ::tzset();

  ASSERT_TRUE(queue_->Enqueue(kBackground, kMessage, "s@one.test", {"a@x.test"}, "", ""));
  const std::string id = DueIDs().at(0);
  ASSERT_TRUE(*queue_->MarkInFlight(kBackground, id));
  ASSERT_TRUE(
      queue_->MarkDeferred(kBackground, id, 1, "451 try later", system_clock::now() + minutes(1)));
  EXPECT_THAT(DueIDs(), IsEmpty());

  // Move the time back past now, as the passing minute would.
  ASSERT_TRUE(
      queue_->MarkDeferred(kBackground, id, 1, "451 try later", system_clock::now() - seconds(2)));
  auto due = queue_->FetchDue(kBackground, 25);
  // TZ is restored before the ASSERTs below, because a failing ASSERT returns at once and would
  // leave the zone changed for later tests.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->size(), 1u);
  // A deferred row that has fallen due keeps status "deferred" and its attempt count, last error
  // and last-attempt time.
  EXPECT_EQ((*due)[0].Status, "deferred");
  EXPECT_EQ((*due)[0].Attempts, 1);
  EXPECT_EQ((*due)[0].LastError, "451 try later");
  EXPECT_TRUE((*due)[0].LastAttemptAt.has_value());
}

TEST_F(QueueTest, FetchDueHonoursLimitAndOrder) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(queue_->Enqueue(kBackground, kMessage, "", {fmt::format("r{}@x.test", i)}, "", ""));
  }
  // substr(env_to, 2, 1) is the digit after "r", so rN is due on 2020-01-0(N+1): r1 on the 2nd, r2
  // on the 3rd, and so on. r0 is then moved to the 9th, so a limit of 3 gives r1, r2, r3.
  Exec(
      "UPDATE outbound_queue SET next_attempt_at = '2020-01-0' || substr(env_to, 2, 1) || "
      "' 00:00:00'");
  Exec(
      "UPDATE outbound_queue SET next_attempt_at = '2020-01-09 00:00:00' WHERE env_to = "
      "'r0@x.test'");
  auto due = queue_->FetchDue(kBackground, 3);
  ASSERT_TRUE(due.has_value());
  std::vector<std::string> order;
  for (const auto& q : *due) order.push_back(q.EnvTo);
  EXPECT_THAT(order, ElementsAre("r1@x.test", "r2@x.test", "r3@x.test"));
  // Changing the times leaves every status as it was.
  EXPECT_THAT(*queue_->Stats(kBackground), (std::map<std::string, int64_t>{{"queued", 5}}));
}

// The worker pages through the due rows while earlier ones are still being
// tried: each page starts after the last row handed out, leaves out the
// rows held, and rows of equal time keep the order they were queued in.
TEST_F(QueueTest, FetchDueAfterPagesPastHeldRows) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(queue_->Enqueue(kBackground, kMessage, "", {fmt::format("r{}@x.test", i)}, "", ""));
  }
  // r1–r4 share one time and must come out in queue order. r0's later time is stored as a text
  // with a fraction and zone suffix. r5 lies far in the future, so it is never due.
  Exec("UPDATE outbound_queue SET next_attempt_at = '2020-01-01 00:00:00'");
  Exec(
      "UPDATE outbound_queue SET next_attempt_at = '2020-01-02 00:00:00.5 +0000 UTC' WHERE "
      "env_to = 'r0@x.test'");
  Exec(
      "UPDATE outbound_queue SET next_attempt_at = '2200-01-01 00:00:00' WHERE env_to = "
      "'r5@x.test'");
  auto page = [&](DuePosition& at, const std::vector<std::string>& held, int64_t limit) {
    std::vector<std::string> got;
    auto due = queue_->FetchDueAfter(kBackground, limit, at, held);
    EXPECT_TRUE(due.has_value()) << due.error().Message();
    if (due) {
      for (const auto& q : *due) got.push_back(q.EnvTo);
    }
    return got;
  };
  DuePosition at;
  EXPECT_THAT(page(at, {}, 2), ElementsAre("r1@x.test", "r2@x.test"));
  // FetchDue from the start gives r1, r2, r3, r4, r0, so index 2 is r3's id.
  const std::string r3 = DueIDs().at(2);
  EXPECT_THAT(page(at, {r3}, 2), ElementsAre("r4@x.test", "r0@x.test"));
  EXPECT_THAT(page(at, {}, 2), IsEmpty());
  // The position holds the last row's next_attempt_at exactly as stored, not reformatted, and an
  // empty page leaves it unchanged.
  EXPECT_EQ(at.NextAttemptText, "2020-01-02 00:00:00.5 +0000 UTC");
  DuePosition again;
  EXPECT_THAT(page(again, {r3}, 10),
              ElementsAre("r1@x.test", "r2@x.test", "r4@x.test", "r0@x.test"));

  // The earliest waiting row: the held one is left out, the future one counts.
  auto next = queue_->NextDue(kBackground, {});
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(**next, store::Time(sys_days(2020y / 1 / 1)));
  Exec("UPDATE outbound_queue SET status = 'delivered' WHERE env_to <> 'r5@x.test'");
  next = queue_->NextDue(kBackground, {});
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(**next, store::Time(sys_days(2200y / 1 / 1)));
  std::string r5;
  ASSERT_TRUE(st_->Handle()->Query("SELECT id FROM outbound_queue WHERE env_to = 'r5@x.test'", {},
                                   [&](const store::Row& row) -> base::Result<void> {
                                     r5 = row.Text(0);
                                     return {};
                                   }));
  // With the only waiting row held, nothing waits.
  next = queue_->NextDue(kBackground, {r5});
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
}

TEST_F(QueueTest, ACutShortTryGoesBackDueAtOnce) {
  ASSERT_TRUE(queue_->Enqueue(kBackground, kMessage, "s@one.test", {"a@x.test"}, "", ""));
  const std::string id = DueIDs().at(0);
  // A nonzero attempt count makes it visible that ReturnCutShort does not change it.
  Exec("UPDATE outbound_queue SET attempts = 3 WHERE id = ?", {id});
  // A queued row was never claimed, so it is left as it is.
  EXPECT_FALSE(*queue_->ReturnCutShort(kBackground, id));  // not claimed: left alone
  ASSERT_TRUE(*queue_->MarkInFlight(kBackground, id));
  EXPECT_THAT(DueIDs(), IsEmpty());
  EXPECT_TRUE(*queue_->ReturnCutShort(kBackground, id));
  EXPECT_THAT(DueIDs(), ElementsAre(id));
  EXPECT_EQ(Count("SELECT attempts FROM outbound_queue WHERE id = ? AND status = 'deferred'", {id}),
            3);
}

TEST(ExtractMessageIDTest, FirstMatchingLineAnywhere) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"Message-ID: <a@b>\r\n\r\n", "<a@b>"},
      {"message-id:<a@b>\r\n", "<a@b>"},
      {"MESSAGE-ID: \t<a@b> \r\nMessage-ID: <c@d>\r\n", "<a@b>"},
      {"Subject: x\r\n\r\nMessage-Id: <in@body>\r\n", "<in@body>"},
      {"Message-ID:\r\n <folded@x>\r\n", ""},
      {"X-Message-ID: <no@x>\r\n", ""},
      {"Message-ID: <lf-only@x>\nSubject: y\n", "<lf-only@x>\nSubject: y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractMessageID(c.message), c.want) << c.message;
}

}  // namespace
}  // namespace outbound
