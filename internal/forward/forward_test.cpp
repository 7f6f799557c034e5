/*
 * Tests Expand against a directory held in maps. They cover kept spelling, repeats and
 * self-listing groups dropped with a log, the depth limit, failed group lookups and outside
 * domains.
 */
#include "internal/forward/forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/base/log_for_test.h"

namespace forward {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// A directory held in maps; keys are lower-case.
class FakeDirectory : public Directory {
 public:
  std::set<std::string> domains{"one.test"};
  std::set<std::string> users;
  std::map<std::string, std::vector<std::string>> groups;  // "local@domain" -> members
  std::set<std::string> broken;                            // group lookups that fail

  base::Result<std::optional<std::vector<std::string>>> GroupMembers(
      std::string_view domain, std::string_view local) override {
    const std::string key = std::string(local) + "@" + std::string(domain);
    // A broken key fails before the group map is consulted, even when the same address is also a
    // mailbox.
    if (broken.contains(key)) return base::Fail("database is locked");
    if (auto it = groups.find(key); it != groups.end()) return it->second;
    return std::nullopt;
  }
  bool HasUser(std::string_view address) override { return users.contains(std::string(address)); }
  bool IsLocalDomain(std::string_view domain) override {
    return domains.contains(std::string(domain));
  }
};

TEST(ExpandTest, SortsMembersAndKeepsTheirSpelling) {
  FakeDirectory dir;
  dir.users = {"ann@one.test", "bob@one.test"};
  dir.groups["team@one.test"] = {" Ann@One.test ", "friend@elsewhere.test", "ghost@one.test",
                                 "sub@one.test",   "ann@one.test",          "not-an-address",
                                 "@one.test"};
  dir.groups["sub@one.test"] = {"bob@one.test"};

  base::testutil::RecordingLogSink logs;
  const Expansion e = Expand(dir, "Team@one.test");
  const std::string log = logs.Text();
  EXPECT_THAT(e.Local, ElementsAre("Ann@One.test", "bob@one.test"));
  EXPECT_THAT(e.External, ElementsAre("friend@elsewhere.test"));
  EXPECT_THAT(e.Unknown, ElementsAre("ghost@one.test", "not-an-address", "@one.test"));
  // The repeated member is served once and the repeat is logged.
  EXPECT_THAT(log, HasSubstr("[forward] cycle/overflow: dropping ann@one.test"));
}

TEST(ExpandTest, SelfListingGroupIsServedOnce) {
  FakeDirectory dir;
  dir.users = {"ann@one.test"};
  // loop lists itself, and the nested visit finds it already seen.
  dir.groups["loop@one.test"] = {"loop@one.test", "ann@one.test"};
  base::testutil::RecordingLogSink logs;
  const Expansion e = Expand(dir, "loop@one.test");
  EXPECT_THAT(logs.Text(), HasSubstr("[forward] cycle/overflow: dropping loop@one.test"));
  EXPECT_THAT(e.Local, ElementsAre("ann@one.test"));
}

TEST(ExpandTest, FollowsGroupsTenLevelsDeep) {
  // g0 contains g1 ... g10; each gN also holds mailbox uN.
  FakeDirectory dir;
  for (int n = 0; n <= 11; ++n) {
    dir.users.insert("u" + std::to_string(n) + "@one.test");
    // g11 names g12, which is neither a group nor a user, so an empty Unknown shows the walk
    // stopped before reaching it.
    dir.groups["g" + std::to_string(n) + "@one.test"] = {"u" + std::to_string(n) + "@one.test",
                                                         "g" + std::to_string(n + 1) + "@one.test"};
  }
  base::testutil::RecordingLogSink logs;
  const Expansion e = Expand(dir, "g0@one.test");
  // Cutting a walk at the depth limit writes no log, unlike dropping a repeat.
  EXPECT_EQ(logs.Text(), "");
  // uN sits at depth N + 1: u9 (depth 10) is served, u10 (depth 11) is not.
  ASSERT_EQ(e.Local.size(), 10u);
  EXPECT_EQ(e.Local.back(), "u9@one.test");
  EXPECT_THAT(e.Unknown, IsEmpty());
}

TEST(ExpandTest, FailedGroupLookupFallsBackToMailbox) {
  FakeDirectory dir;
  dir.users = {"box@one.test"};
  dir.broken = {"box@one.test", "lost@one.test"};
  base::testutil::RecordingLogSink logs;
  // The lookup for box fails, but box is a mailbox, so it is Local. lost is neither a group nor a
  // mailbox and goes to Unknown.
  EXPECT_THAT(Expand(dir, "box@one.test").Local, ElementsAre("box@one.test"));
  const Expansion lost = Expand(dir, "lost@one.test");
  EXPECT_THAT(logs.Text(), HasSubstr("[forward] group lookup lost@one.test: database is locked"));
  EXPECT_THAT(lost.Unknown, ElementsAre("lost@one.test"));
}

TEST(ExpandTest, OutsideAddressIsExternalWithoutLookups) {
  FakeDirectory dir;
  dir.broken = {"x@far.test"};  // would log if it were looked up
  base::testutil::RecordingLogSink logs;
  EXPECT_THAT(Expand(dir, "X@Far.test").External, ElementsAre("X@Far.test"));
  EXPECT_EQ(logs.Text(), "");
}

}  // namespace
}  // namespace forward
