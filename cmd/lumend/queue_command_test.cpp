// The queue commands run as an operator runs them, against a database with
// rows in every status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "cmd/lumend/lumend_runner_for_test.h"
#include "internal/base/text.h"
#include "internal/outbound/queue.h"

namespace {

using lumendtest::LumendRunner;
using lumendtest::Outcome;
using testing::HasSubstr;
using testing::Not;

// One background context for the fixture's own queue calls; each command run through the binary
// builds its own context with a time-out.
const auto kBackground = base::Context::Background();

// The error line of a run: what follows the store's own start-up lines.
std::string lastLine(const std::string& text) {
  // Trimming first drops the final newline, so back() is the last line of text and not an empty
  // piece; the newline is added back so results compare against whole lines such as "show: no
  // queue row nosuchid\n".
  const std::vector<std::string> lines = base::Split(base::TrimSpace(text), '\n');
  return lines.back() + "\n";
}

// The subject also forms the Message-ID, so each status gets its own message, and the listing
// tests can recompute a row's size as message(status).size(); the body line is what show must
// never print.
std::string message(std::string_view subject) {
  return fmt::format(
      "From: alice@one.test\r\nTo: someone@far.test\r\nSubject: {}\r\n"
      "Message-ID: <{}@one.test>\r\n\r\nThe body stays private.\r\n",
      subject, subject);
}

class QueueCommand : public testing::Test {
 protected:
  void SetUp() override {
    // Running `queue stats` through the binary creates the database first; only then can the
    // fixture open its own store on the same file.
    ASSERT_EQ(runner_.Run({"queue", "stats"}).code, 0);  // creates the database
    st_ = runner_.OpenStore();
    ASSERT_TRUE(st_);
    queue_ = std::make_unique<outbound::Queue>(st_->Handle());
  }

  // Queues one row and gives it a status; rows are made one second apart
  // so that "newest first" has one answer.
  std::string Add(std::string_view from, std::string_view to, std::string_view status,
                  std::string_view lastError = "", int age = 0) {
    // Exactly one recipient per call, so exactly one new row, which the next query finds as the
    // highest rowid.
    EXPECT_TRUE(queue_->Enqueue(kBackground, message(status), from, {std::string(to)}, "", ""));
    std::string id;
    EXPECT_TRUE(st_->Handle()->Query(
        "SELECT id FROM outbound_queue ORDER BY rowid DESC LIMIT 1", {},
        [&](const store::Row& row) -> base::Result<void> {
          id = row.Text(0);
          return {};
        }));
    // Every row gets two attempts and a next attempt an hour ahead, so none is due until retry
    // makes it so; created_at moves back by age seconds, e.g. age 30 gives datetime('now', '-30
    // seconds'), and that sets the listing order, while an empty lastError is stored as NULL.
    EXPECT_TRUE(st_->Handle()->Exec(
        "UPDATE outbound_queue SET status = ?, last_error = ?, attempts = 2, "
        "next_attempt_at = datetime('now', '+1 hour'), created_at = datetime('now', ?) "
        "WHERE id = ?",
        {std::string(status), store::NullIfEmpty(lastError), fmt::format("-{} seconds", age),
         id}));
    return id;
  }

  std::string Column(const std::string& id, const std::string& column) {
    // Stays "(no row)" when no row has the id, which is how the drop test sees a row gone; a NULL
    // column reads as the text "NULL".
    std::string value = "(no row)";
    EXPECT_TRUE(st_->Handle()->Query(
        fmt::format("SELECT IFNULL({}, 'NULL') FROM outbound_queue WHERE id = ?", column), {id},
        [&](const store::Row& row) -> base::Result<void> {
          value = row.Text(0);
          return {};
        }));
    return value;
  }

  Outcome Run(const std::vector<std::string>& args) { return runner_.Run(args); }

  LumendRunner runner_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<outbound::Queue> queue_;
};

TEST_F(QueueCommand, ListAndShow) {
  // A long error with a tab, a line break and more than 120 characters.
  const std::string longError = "451 4.3.0 try\tlater\r\n" + std::string(200, 'x');
  // Ages 30, 20 and 10 seconds make the report row the newest and the deferred row the oldest.
  const std::string deferred = Add("alice@one.test", "bob@far.test", "deferred", longError, 30);
  const std::string delivered = Add("alice@one.test", "carol@other.test", "delivered", "", 20);
  // An empty envelope sender, which the listing shows as "<>".
  const std::string report = Add("", "dave@far.test", "queued", "", 10);

  const Outcome all = Run({"queue", "list"});
  ASSERT_EQ(all.code, 0) << all.err;
  const std::vector<std::string> lines = base::Split(base::TrimSpace(all.out), '\n');
  ASSERT_EQ(lines.size(), 3u) << all.out;
  // Newest first, eight tab-separated columns.
  const std::vector<std::string> first = base::Split(lines[0], '\t');
  ASSERT_EQ(first.size(), 8u) << lines[0];
  EXPECT_EQ(first[0], report);
  EXPECT_EQ(first[1], "queued");
  // The two attempts set by Add.
  EXPECT_EQ(first[2], "2");
  EXPECT_THAT(first[3], testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9:]{5})"));
  EXPECT_EQ(first[4], "<>");
  EXPECT_EQ(first[5], "dave@far.test");
  EXPECT_EQ(first[6], std::to_string(message("queued").size()));
  const std::vector<std::string> last = base::Split(lines[2], '\t');
  ASSERT_EQ(last.size(), 8u) << lines[2];
  EXPECT_EQ(last[0], deferred);
  // The tab and the line break each become one space, and the 220-character line is cut to its
  // first 120 characters, all ASCII here, so characters and bytes agree.
  EXPECT_EQ(last[7], ("451 4.3.0 try later " + std::string(200, 'x')).substr(0, 120));

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  } filters[] = {
      {{"--status", "deferred"}, {deferred}},
      {{"--domain", "FAR.test"}, {report, deferred}},
      {{"--domain=other.test"}, {delivered}},
      {{"--status", "failed"}, {}},
      {{"--limit", "1"}, {report}},
  };
  for (const auto& filter : filters) {
    std::vector<std::string> args = {"queue", "list"};
    args.insert(args.end(), filter.args.begin(), filter.args.end());
    const Outcome out = Run(args);
    SCOPED_TRACE(base::Join(filter.args, " "));
    ASSERT_EQ(out.code, 0) << out.err;
    std::vector<std::string> ids;
    for (const std::string& line : base::Split(out.out, '\n')) {
      if (!line.empty()) ids.push_back(base::Split(line, '\t')[0]);
    }
    EXPECT_EQ(ids, filter.ids);
  }
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--status", "lost"}, {"--limit", "0"}, {"--limit", "ten"}, {"--domain", "no domain"}}) {
    std::vector<std::string> args = {"queue", "list"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(Run(args).code, 2) << base::Join(bad, " ");
  }

  const Outcome shown = Run({"queue", "show", deferred});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("id: " + deferred + "\n"));
  EXPECT_THAT(shown.out, HasSubstr("status: deferred\n"));
  EXPECT_THAT(shown.out, HasSubstr("recipient: bob@far.test\n"));
  // Unlike the listing, show keeps the whole error; only its tab and line break become spaces.
  EXPECT_THAT(shown.out, HasSubstr("last_error: 451 4.3.0 try later " + std::string(200, 'x') + "\n"));
  // Header lines lose their trailing CR, so the CRLF headers print as plain newline-ended lines.
  EXPECT_THAT(shown.out, HasSubstr("\nSubject: deferred\nMessage-ID: <deferred@one.test>\n"));
  EXPECT_THAT(shown.out, Not(HasSubstr("private")));  // never the body

  const Outcome missing = Run({"queue", "show", "nosuchid"});
  EXPECT_EQ(missing.code, 1);
  // Only the last line is compared, since the store may write start-up lines to stderr first.
  EXPECT_EQ(lastLine(missing.err), "show: no queue row nosuchid\n");
  EXPECT_EQ(Run({"queue", "show"}).code, 2);
}

TEST_F(QueueCommand, RetryBounceAndDrop) {
  const std::string deferred = Add("alice@one.test", "bob@far.test", "deferred", "451 later");
  const std::string other = Add("alice@one.test", "carol@other.test", "deferred", "451 later");
  const std::string flying = Add("alice@one.test", "erin@far.test", "in_flight");
  const std::string done = Add("alice@one.test", "frank@far.test", "delivered");
  // Add put every row an hour ahead, so a row counts as due only after a retry moved it.
  const auto due = [&](const std::string& id) {
    return runner_.Count(fmt::format(
               "SELECT COUNT(*) FROM outbound_queue WHERE id = '{}' AND next_attempt_at <= "
               "CURRENT_TIMESTAMP",
               id)) == 1;
  };

  // The in_flight far.test row is not counted: only deferred rows are made due.
  Outcome out = Run({"queue", "retry", "--domain", "far.test"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "1 deferred row(s) due now\n");
  EXPECT_TRUE(due(deferred));
  EXPECT_FALSE(due(other));
  EXPECT_FALSE(due(flying));
  out = Run({"queue", "retry", other});
  EXPECT_EQ(out.out, "1 deferred row(s) due now\n");
  EXPECT_TRUE(due(other));
  // A delivered row gives zero rows made due, so the command looks the row up and names its
  // status.
  out = Run({"queue", "retry", done});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(lastLine(out.err), fmt::format("retry: row {} is delivered, not deferred\n", done));
  // Both deferred rows are counted again although already due, so the count is of matching
  // deferred rows.
  EXPECT_EQ(Run({"queue", "retry", "--all"}).out, "2 deferred row(s) due now\n");
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"queue", "retry"}, {"queue", "retry", "--everything"}, {"queue", "retry", "a", "b"}}) {
    EXPECT_EQ(Run(bad).code, 2) << base::Join(bad, " ");
  }

  // A row in flight is never taken away from the try that holds it.
  for (const char* command : {"bounce", "drop"}) {
    out = Run({"queue", command, flying});
    EXPECT_EQ(out.code, 1) << command;
    EXPECT_EQ(lastLine(out.err), fmt::format("{}: row {} is in_flight\n", command, flying));
    EXPECT_EQ(Column(flying, "status"), "in_flight");
  }

  // The last error "451 later" is added to the reason given in the report.
  out = Run({"queue", "bounce", deferred});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, fmt::format("bounced {} (to bob@far.test)\nnon-delivery report queued for "
                                 "alice@one.test\n",
                                 deferred));
  EXPECT_EQ(Column(deferred, "status"), "bounced");
  // The report is a new queued row with an empty sender, addressed to the original sender, whose
  // text names the failed recipient and the last error.
  EXPECT_EQ(runner_.Count("SELECT COUNT(*) FROM outbound_queue WHERE env_from = '' AND "
                          "env_to = 'alice@one.test' AND status = 'queued' AND "
                          "CAST(raw_message AS TEXT) LIKE '%bob@far.test%' AND "
                          "CAST(raw_message AS TEXT) LIKE '%451 later%'"),
            1);
  // Bounced is final: no second report.
  out = Run({"queue", "bounce", deferred});
  // The row is already bounced, so the command fails without queueing a report.
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(lastLine(out.err), fmt::format("bounce: row {} is bounced\n", deferred));

  out = Run({"queue", "drop", done});
  ASSERT_EQ(out.code, 0) << out.err;
  // The dropped row is printed with the status it had before it was removed.
  EXPECT_EQ(out.out, fmt::format("dropped {}\tdelivered\talice@one.test\tfrank@far.test\t{}\n",
                                 done, message("delivered").size()));
  EXPECT_EQ(Column(done, "status"), "(no row)");
  // A second drop finds no row at all.
  EXPECT_EQ(lastLine(Run({"queue", "drop", done}).err), fmt::format("drop: no queue row {}\n", done));

  // The old usage line stays for anything the command does not know.
  out = Run({"queue", "flush"});
  // An unknown subcommand exits 2 with the short usage line.
  EXPECT_EQ(out.code, 2);
  EXPECT_EQ(lastLine(out.err), "usage: lumend queue stats\n");
}

}  // namespace
