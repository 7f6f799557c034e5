/*
 * Runs Resolver::ForDomain against a fake world for the single domain far.test, backed by a real
 * store database from StoreTest. The fixture's lambdas answer TXT lookups from txt_ and fetches
 * from served_, count each fetch in fetches_, and read the clock from now_. Each test changes
 * these fields between calls and watches what gets cached. Both sample policies have a max_age of
 * 86400 seconds (24 hours), which the hour steps in the tests are measured against.
 */
#include "internal/mtasts/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/store/store_test_util.h"

namespace mtasts {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

const auto kBackground = base::Context::Background();
constexpr std::string_view kEnforce =
    "version: STSv1\nmode: enforce\nmx: mx.far.test\nmax_age: 86400\n";
constexpr std::string_view kTesting =
    "version: STSv1\nmode: testing\nmx: *.far.test\nmax_age: 86400\n";

// The outside world of one domain, far.test, as the test sets it: its TXT
// records and the document its policy host serves (or a failure).
class ResolverTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The Cache is kept in the fixture as well as handed to the Resolver, so tests can read or
    // write rows behind the resolver's back.
    cache_ = std::make_shared<Cache>(st_->Handle());
    resolver_ = std::make_unique<Resolver>(
        [this](const base::Context&,
               std::string_view name) -> base::Result<std::vector<std::string>> {
          EXPECT_EQ(name, "_mta-sts.far.test");
          // An empty txt_ fails with kNotFound, the kind ForDomain treats as "no record" and does
          // not report as an error.
          if (txt_.empty()) return base::Fail("no such name", base::ErrorKind::kNotFound);
          return txt_;
        },
        [this](const base::Context&, std::string_view domain) -> base::Result<std::string> {
          EXPECT_EQ(domain, "far.test");
          ++fetches_;
          // The stored error is handed back unchanged, so tests can look for its text in
          // Lookup::error.
          if (!served_) return base::Fail(served_.error());
          return *served_;
        },
        cache_, [this] { return now_; });
  }

  // Reads the database row directly rather than the Lookup, proving that a policy was written
  // back; it returns "" when no row exists.
  std::string CachedID() {
    auto got = cache_->Get("far.test");
    EXPECT_TRUE(got);
    return got && *got ? (*got)->id : "";
  }

  std::shared_ptr<Cache> cache_;
  std::unique_ptr<Resolver> resolver_;
  std::vector<std::string> txt_;
  base::Result<std::string> served_ = std::string(kEnforce);
  int fetches_ = 0;
  // A fixed start lets tests move the clock by exact amounts and compare fetched_at for equality.
  store::Time now_ = store::Time(std::chrono::seconds(1906545600));
};

// With no record there is nothing to fetch: no policy, no error, and the fetch counter stays at 0.
TEST_F(ResolverTest, NoRecordNoPolicy) {
  Lookup found = resolver_->ForDomain(kBackground, "far.test");
  EXPECT_FALSE(found.known);
  EXPECT_EQ(found.error, "");
  EXPECT_EQ(fetches_, 0);
}

// Trace of the clock: at t=0 the first fetch happens; at t=23h the entry is still fresh (23h is
// less than 24h), so the cache answers; the new id at 23h forces fetch 2, stored with
// fetched_at=23h; after +25h, at t=48h, that entry is 25h old and stale, so the same id is fetched
// a third time.
TEST_F(ResolverTest, FetchedOnceThenCachedUntilTheIDChangesOrItAgesOut) {
  txt_ = {"v=STSv1; id=one"};
  Lookup first = resolver_->ForDomain(kBackground, "far.test");
  ASSERT_TRUE(first.known) << first.error;
  EXPECT_EQ(first.known->policy.mode, Mode::kEnforce);
  EXPECT_THAT(first.known->policy.mx, ElementsAre("mx.far.test"));
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(CachedID(), "one");

  // The same id within max_age: the cache answers.
  now_ += std::chrono::hours(23);
  Lookup again = resolver_->ForDomain(kBackground, "far.test");
  ASSERT_TRUE(again.known);
  EXPECT_EQ(fetches_, 1);

  // A new id: fetched again, and the new policy replaces the old.
  txt_ = {"v=STSv1; id=two"};
  served_ = std::string(kTesting);
  Lookup changed = resolver_->ForDomain(kBackground, "far.test");
  ASSERT_TRUE(changed.known);
  EXPECT_EQ(changed.known->policy.mode, Mode::kTesting);
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(CachedID(), "two");

  // The same id past max_age: fetched again.
  now_ += std::chrono::hours(25);
  Lookup aged = resolver_->ForDomain(kBackground, "far.test");
  ASSERT_TRUE(aged.known);
  EXPECT_EQ(fetches_, 3);
  // Proves that the refetch replaced the entry with the current time rather than keeping the old
  // fetched_at.
  EXPECT_EQ(aged.known->fetched_at, now_);
}

// The policy is fetched at t=0. At t=1h a new id cannot be fetched (404), so the fresh t=0 policy
// stays in force and the error is reported beside it.
TEST_F(ResolverTest, AFailedRefreshKeepsTheCachedPolicyUntilMaxAge) {
  txt_ = {"v=STSv1; id=one"};
  ASSERT_TRUE(resolver_->ForDomain(kBackground, "far.test").known);

  txt_ = {"v=STSv1; id=two"};
  served_ = base::Fail("HTTP status 404");
  now_ += std::chrono::hours(1);
  Lookup kept = resolver_->ForDomain(kBackground, "far.test");
  ASSERT_TRUE(kept.known);
  EXPECT_EQ(kept.known->id, "one");
  EXPECT_EQ(kept.known->policy.mode, Mode::kEnforce);
  EXPECT_THAT(kept.error, HasSubstr("HTTP status 404"));

  // A document that does not parse is no better than none.
  served_ = std::string("version: STSv1\nmode: sometimes\n");
  Lookup invalid = resolver_->ForDomain(kBackground, "far.test");
  ASSERT_TRUE(invalid.known);
  EXPECT_EQ(invalid.known->id, "one");
  EXPECT_THAT(invalid.error, HasSubstr("unknown mode"));

  // Past its max_age the cached policy is gone too.
  now_ += std::chrono::hours(24);
  Lookup gone = resolver_->ForDomain(kBackground, "far.test");
  EXPECT_FALSE(gone.known);
  EXPECT_THAT(gone.error, HasSubstr("unknown mode"));
}

// A cached policy outlives the loss of its record: an empty answer (kNotFound) keeps it without an
// error, and two records keep it with an error. Neither case fetches anything.
TEST_F(ResolverTest, ARecordThatVanishesLeavesTheCachedPolicyInForce) {
  txt_ = {"v=STSv1; id=one"};
  ASSERT_TRUE(resolver_->ForDomain(kBackground, "far.test").known);
  // Removing the record (or an attacker suppressing it) does not end a
  // policy before its time.
  for (std::vector<std::string> records :
       {std::vector<std::string>{}, std::vector<std::string>{"v=STSv1; id=a", "v=STSv1; id=b"}}) {
    txt_ = records;
    Lookup found = resolver_->ForDomain(kBackground, "far.test");
    ASSERT_TRUE(found.known);
    EXPECT_EQ(found.known->id, "one");
    // An error is expected only for the two-record answer, because kNotFound is not reported.
    EXPECT_EQ(found.error.empty(), records.empty()) << found.error;
  }
  EXPECT_EQ(fetches_, 1);
  // Once max_age has passed, even a missing record no longer has a cached policy to fall back on.
  now_ += std::chrono::hours(25);
  txt_.clear();
  EXPECT_FALSE(resolver_->ForDomain(kBackground, "far.test").known);
}

TEST_F(ResolverTest, CacheRoundTrip) {
  // A non-empty mx list and a mode other than the default check that both survive the trip through
  // the text columns.
  Known known{.id = "abc",
              .policy = {.mode = Mode::kTesting, .mx = {"a.test", "*.b.test"}, .max_age = 60},
              .fetched_at = now_};
  ASSERT_TRUE(cache_->Put("far.test", known));
  auto got = cache_->Get("far.test");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->id, "abc");
  EXPECT_EQ((*got)->policy.mode, Mode::kTesting);
  EXPECT_THAT((*got)->policy.mx, ElementsAre("a.test", "*.b.test"));
  EXPECT_EQ((*got)->policy.max_age, 60);
  EXPECT_EQ((*got)->fetched_at, now_);
  // FreshAt uses a strict "<": with max_age 60 the entry is fresh at +59s and stale at exactly
  // +60s.
  EXPECT_TRUE((*got)->FreshAt(now_ + std::chrono::seconds(59)));
  EXPECT_FALSE((*got)->FreshAt(now_ + std::chrono::seconds(60)));
  // An unknown domain is a successful read with no value, not an error.
  auto other = cache_->Get("other.test");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

// Each of these domains would bend the URL's host, port or path. The check comes before any
// request, so the default client never makes a network call.
TEST(FetchPolicyTest, RefusesADomainThatIsNoHostName) {
  http::Client client;
  for (std::string_view domain : {"far.test/evil", "far.test:8443", "", "a b.test", "x@far.test"}) {
    auto got = FetchPolicy(kBackground, client, domain);
    ASSERT_FALSE(got) << domain;
    EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalidArgument)) << domain;
  }
}

}  // namespace
}  // namespace mtasts
