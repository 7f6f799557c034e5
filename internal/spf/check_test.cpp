/*
 * Drives the checker against an in-memory DNS. Each case builds a zone table, wraps it in
 * FakeResolver, gives it to a fresh Checker through RunCheck, and compares the verdict text and,
 * where a case sets one, the outcome detail. ClientIP turns address text into the 4- or 16-byte
 * form Check takes. TXT, Host, AddChain, Chain and Budget build tables for common shapes, such as
 * include chains and term budgets that sit right at a limit. Two standalone tests show that
 * counters are given back between includes and reset between checks. The last table replays suite
 * cases whose expected results this evaluator shares.
 */
#include "internal/spf/check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "internal/base/text.h"

namespace spf {
namespace {

// What one name holds in the fake DNS. A timed-out name fails every lookup.
struct Zone {
  // A field left empty makes the matching lookup report not found, so a zone holding only txt has
  // no addresses and no mail exchangers.
  std::vector<std::string> txt = {};
  std::vector<std::string> hosts = {};
  std::vector<MX> mx = {};
  // Checked before any field is read, so a timed-out name fails every lookup even if it also holds
  // records.
  bool timeout = false;
};
using Zones = std::map<std::string, Zone>;

// Answers from a fixed table and, like the system resolver, reports a name
// without records of the asked type as "not found".
class FakeResolver : public Resolver {
 public:
  // Takes the table by value and moves it in, so later changes to the caller's map do not reach
  // this resolver.
  explicit FakeResolver(Zones zones) : zones_(std::move(zones)) {}

  // The three lookups differ only in which Zone field Find reads; the context is ignored, so
  // cancellation has no effect on the fake.
  base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                    std::string_view name) const override {
    return Find(name, &Zone::hosts);
  }
  base::Result<std::vector<MX>> LookupMX(const base::Context&,
                                         std::string_view name) const override {
    return Find(name, &Zone::mx);
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view name) const override {
    return Find(name, &Zone::txt);
  }

 private:
  // Shared by all three lookups through a pointer to member: T is std::string for hosts and TXT,
  // and MX for mail exchangers.
  template <typename T>
  base::Result<std::vector<T>> Find(std::string_view name, std::vector<T> Zone::*field) const {
    // Lookups are lower-cased, so queries may use any capitals, but table keys must be lower case
    // to be found. A trailing dot is kept, so "mx2.example.org." and "mx2.example.org" are
    // different names.
    auto it = zones_.find(base::ToLower(name));
    if (it != zones_.end() && it->second.timeout) {
      // Carries kTimeout; TimeoutIsTempError expects the check's detail to be this message with
      // "dns: " in front.
      return base::Fail(fmt::format("lookup {}: i/o timeout", name), base::ErrorKind::kTimeout);
    }
    // A missing name and an empty field give the same kNotFound error. NoTXTAtAllIsTempError shows
    // the checker reports this as temperror, not none.
    if (it == zones_.end() || (it->second.*field).empty()) {
      return base::Fail(fmt::format("lookup {}: no such host", name), base::ErrorKind::kNotFound);
    }
    // Returns a copy of the stored vector, so the table is left as it was for later lookups.
    return it->second.*field;
  }

  Zones zones_;
};

// The client address in the form the server hands in: 4 bytes for IPv4
// text, 16 for IPv6 text (IPv4-mapped included), nothing for "".
std::vector<uint8_t> ClientIP(std::string_view text) {
  // inet_pton needs a null-terminated string, which a string_view does not promise; hence the
  // owned copy.
  const std::string owned(text);
  // Sized for IPv6 up front; for IPv4, inet_pton fills only the first 4 bytes, and the vector is
  // then cut down.
  std::vector<uint8_t> out(16);
  if (inet_pton(AF_INET, owned.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  if (inet_pton(AF_INET6, owned.c_str(), out.data()) == 1) return out;
  // Empty or unparsable text gives an empty span, which Check takes as an unknown client.
  return {};
}

// A new Checker for each call, so per-check counters start at zero. The default helo is used only
// when the sender has no domain.
Outcome RunCheck(const Zones& zones, std::string_view client, std::string_view sender,
                 std::string_view helo = "mail.example.com") {
  Checker checker(std::make_shared<FakeResolver>(zones));
  return checker.Check(base::Context::Background(), ClientIP(client), sender, helo);
}

// The record is stored verbatim, including the leading and trailing blanks that the trimming cases
// rely on.
Zone TXT(std::string record) { return Zone{.txt = {std::move(record)}}; }
// A zone with addresses only, for names reached by a, mx or exists, which need no TXT.
Zone Host(std::vector<std::string> addresses) { return Zone{.hosts = std::move(addresses)}; }

// Records n0..n(count-1) where each includes the next and the last is `last`.
void AddChain(Zones& zones, std::string_view name, int count, std::string last) {
  // Worked example: AddChain(zones, "c", 3, last) makes c0 include c1 and c1 include c2, and c2
  // holds last. With count 1 the loop does nothing and c0 holds last.
  for (int i = 0; i < count - 1; ++i) {
    zones[fmt::format("{}{}", name, i)] = TXT(fmt::format("v=spf1 include:{}{} -all", name, i + 1));
  }
  zones[fmt::format("{}{}", name, count - 1)] = TXT(std::move(last));
}

TEST(SPFParsePolicyTest, SplitsTermsIntoQualifierKeywordAndValue) {
  const std::vector<Mechanism> want = {
      {"+", "ip4", "192.0.2.0/24"},     {"-", "a", "mail.example.com/24"},   {"~", "mx", ""},
      {"?", "include", "x.example:80"}, {"+", "redirect=other.example", ""}, {"-", "all", ""},
  };
  // Keywords are lower-cased but values keep their case (Mail.Example.com). The split happens at
  // the first colon only, so "x.example:80" stays whole. A missing qualifier becomes "+", the
  // version tag is dropped, and "redirect=other.example" becomes a keyword with an empty value.
  EXPECT_EQ(parsePolicy("  V=SPF1  IP4:192.0.2.0/24\t-a:Mail.Example.com/24 ~mx "
                        "?include:x.example:80 redirect=other.example -ALL  "),
            want);
  // Neither empty text nor a bare version tag gives any term.
  EXPECT_TRUE(parsePolicy("").empty());
  EXPECT_TRUE(parsePolicy("v=spf1").empty());
  // Without the version tag the text is still split into terms.
  EXPECT_EQ(parsePolicy("all"), (std::vector<Mechanism>{{"+", "all", ""}}));
}

// want is compared with VerdictText of the result. want_detail, when set, must equal
// Outcome::detail exactly; nullopt skips that comparison.
struct CheckCase {
  std::string name;
  Zones zones;
  std::string client;
  std::string sender;
  std::string helo;
  std::string want;
  std::optional<std::string> want_detail;
};

// Makes gtest print just the case name, not the whole struct with its zone map.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class SPFCheckTableTest : public testing::TestWithParam<CheckCase> {};

TEST_P(SPFCheckTableTest, GivesResult) {
  const CheckCase& c = GetParam();
  const Outcome got = RunCheck(c.zones, c.client, c.sender, c.helo);
  // The detail is printed only on failure, to show why the verdict differed.
  EXPECT_EQ(VerdictText(got.result), c.want) << "detail: " << got.detail;
  if (c.want_detail) {
    EXPECT_EQ(got.detail, *c.want_detail);
  }
}

const char kSimple[] = "v=spf1 ip4:192.0.2.1 -all";

// Records n0..n(count-1) as above, wrapped for use in a table.
Zones Chain(int count, std::string last) {
  Zones zones;
  // example.org includes c0, so Chain(9, ...) gives ten records counting the top one and Chain(10,
  // ...) gives eleven. DepthTenIsEvaluated and DepthElevenIsNotEvaluated rest on this count; in
  // the second, the refused include does not match and the top -all gives fail.
  zones["example.org"] = TXT("v=spf1 include:c0 -all");
  AddChain(zones, "c", count, std::move(last));
  return zones;
}

// Three includes of a 31-term record cost 96 terms; fillers then push the
// final "+all" to exactly 100 or just past it.
Zones Budget(int fillers) {
  // Each include of big evaluates 30 ip4 terms plus -all, none of which matches 192.0.2.1. The
  // include is therefore a non-match and evaluation moves on to the next term.
  std::string nested = "v=spf1";
  for (int i = 0; i < 30; ++i) nested += " ip4:10.0.0.1";
  nested += " -all";
  std::string top = "v=spf1 include:big include:big include:big";
  // Worked count: 3 include terms plus 3 × 31 nested terms make 96. With 3 fillers the +all is
  // term 100 and passes; with 4 fillers it is term 101 and the check gives temperror.
  for (int i = 0; i < fillers; ++i) top += " ip4:10.0.0.2";
  top += " +all";
  return {{"example.org", TXT(top)}, {"big", TXT(nested)}};
}

// The lambda turns each case name into the gtest parameter name, so names must be unique and use
// only letters, digits and underscores. In LastAtDecides the domain comes after the last "@", so
// the quoted local part containing "@" is ignored. The MX case keys its host with a trailing dot
// because FakeResolver keeps the dot as given.
INSTANTIATE_TEST_SUITE_P(
    Behaviour, SPFCheckTableTest,
    testing::Values(
        // Which domain is checked.
        CheckCase{"EmptySenderUsesHelo",
                  {{"helo.example", TXT(kSimple)}},
                  "192.0.2.1",
                  "",
                  "HELO.example",
                  "pass",
                  kSimple},
        CheckCase{"NoSenderNoHelo", {}, "192.0.2.1", "", "", "none", "empty sender domain"},
        CheckCase{"SenderEndingInAtUsesHelo",
                  {{"helo.example", TXT(kSimple)}},
                  "192.0.2.2",
                  "user@",
                  "helo.example",
                  "fail",
                  kSimple},
        CheckCase{"LastAtDecides",
                  {{"example.org", TXT(kSimple)}},
                  "192.0.2.1",
                  "\"a@b\"@Example.ORG",
                  "",
                  "pass",
                  kSimple},
        // The basic record, and its detail.
        CheckCase{"ListedClientPasses",
                  {{"example.org", TXT(kSimple)}},
                  "192.0.2.1",
                  "user@example.org",
                  "",
                  "pass",
                  kSimple},
        CheckCase{"OtherClientFails",
                  {{"example.org", TXT(kSimple)}},
                  "192.0.2.2",
                  "user@example.org",
                  "",
                  "fail",
                  kSimple},
        CheckCase{"DetailIsTrimmedRecord",
                  {{"example.org", TXT("  v=spf1 ~all \t")}},
                  "192.0.2.2",
                  "u@example.org",
                  "",
                  "softfail",
                  "v=spf1 ~all"},
        CheckCase{"CapitalsRecognised",
                  {{"example.org", TXT("V=SPF1 IP4:192.0.2.1 -ALL")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "pass",
                  "V=SPF1 IP4:192.0.2.1 -ALL"},
        CheckCase{"VersionNeedsNoSpaceAfterIt",
                  {{"example.org", TXT("v=spf1+all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "pass",
                  "v=spf1+all"},
        // Record selection and lookup failures.
        CheckCase{"NoTXTAtAllIsTempError",
                  {},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "temperror",
                  "dns: lookup example.org: no such host"},
        CheckCase{"TimeoutIsTempError",
                  {{"example.org", Zone{.timeout = true}}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "temperror",
                  "dns: lookup example.org: i/o timeout"},
        CheckCase{"NoSPFString",
                  {{"example.org", Zone{.txt = {"google-site-verification=x"}}}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "none",
                  "no v=spf1 record"},
        CheckCase{"FirstOfTwoRecordsWins",
                  {{"example.org", Zone{.txt = {"other", "v=spf1 -all", "v=spf1 +all"}}}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "fail",
                  "v=spf1 -all"},
        // Terms that are skipped.
        CheckCase{
            "RedirectModifierIsUnknownTerm",
            {{"example.org", TXT("v=spf1 redirect=d.example")}, {"d.example", TXT("v=spf1 +all")}},
            "192.0.2.1",
            "u@example.org",
            "",
            "neutral",
            std::nullopt},
        CheckCase{"UnknownAndPtrSkipped",
                  {{"example.org", TXT("v=spf1 foo:bar ptr ?all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "neutral",
                  std::nullopt},
        CheckCase{"MalformedPrefixSkipped",
                  {{"example.org", TXT("v=spf1 ip4:192.0.2.1/33 ip4:192.0.2 ip4 ip4:x +all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        CheckCase{"NoTermMatchedIsNeutral",
                  {{"example.org", TXT("v=spf1 ip4:10.0.0.0/8")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "neutral",
                  std::nullopt},
        // ip4 / ip6.
        CheckCase{"PrefixContainsClient",
                  {{"example.org", TXT("v=spf1 ip4:192.0.2.0/25 -all")}},
                  "192.0.2.127",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        CheckCase{"PrefixExcludesClient",
                  {{"example.org", TXT("v=spf1 ip4:192.0.2.0/25 -all")}},
                  "192.0.2.128",
                  "u@example.org",
                  "",
                  "fail",
                  std::nullopt},
        CheckCase{"MappedClientIsIPv4",
                  {{"example.org", TXT("v=spf1 ip4:192.0.2.1 -all")}},
                  "::ffff:192.0.2.1",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        CheckCase{"Ip4KeywordTakesIPv6Prefix",
                  {{"example.org", TXT("v=spf1 ip4:2001:db8::/32 -all")}},
                  "2001:db8:1::5",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        CheckCase{"IPv6PrefixNeverCoversIPv4",
                  {{"example.org", TXT("v=spf1 ip6:::/0 ip6:::ffff:192.0.2.1 -all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "fail",
                  std::nullopt},
        CheckCase{"NoClientOnlyAllMatches",
                  {{"example.org", TXT("v=spf1 ip4:0.0.0.0/0 ip6:::/0 ~all")}},
                  "",
                  "u@example.org",
                  "",
                  "softfail",
                  std::nullopt},
        // a, mx, exists.
        CheckCase{"AMatchesExactAddressOnly",
                  {{"example.org", TXT("v=spf1 a:host.example/24 -all")},
                   {"host.example", Host({"192.0.2.5"})}},
                  "192.0.2.6",
                  "u@example.org",
                  "",
                  "fail",
                  std::nullopt},
        CheckCase{"AWithPrefixStillMatchesHost",
                  {{"example.org", TXT("v=spf1 a:host.example/24 -all")},
                   {"host.example", Host({"198.51.100.1", "192.0.2.5"})}},
                  "192.0.2.5",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        CheckCase{"AWithoutValueUsesCurrentDomain",
                  {{"example.org", Zone{.txt = {"v=spf1 a -all"}, .hosts = {"2001:db8::7"}}}},
                  "2001:db8::7",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        CheckCase{"AMappedAnswerEqualsIPv4Client",
                  {{"example.org", Zone{.txt = {"v=spf1 a -all"}, .hosts = {"::ffff:192.0.2.9"}}}},
                  "192.0.2.9",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        CheckCase{"ANameWithoutAddressesIsTempError",
                  {{"example.org", TXT("v=spf1 a:gone.example +all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "temperror",
                  std::nullopt},
        CheckCase{"MXSkipsFailingHostAndMatchesLater",
                  {{"example.org", Zone{.txt = {"v=spf1 mx:ignored.example -all"},
                                        .mx = {{"gone.example.", 5}, {"mx2.example.org.", 10}}}},
                   {"mx2.example.org.", Host({"192.0.2.20"})}},
                  "192.0.2.20",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        CheckCase{"MXWithoutRecordsIsTempError",
                  {{"example.org", TXT("v=spf1 mx +all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "temperror",
                  std::nullopt},
        CheckCase{"ExistsMatchesAnyAddress",
                  {{"example.org", TXT("v=spf1 exists:Flag.Example -all")},
                   {"flag.example", Host({"127.0.0.2"})}},
                  "203.0.113.1",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        // include and redirect.
        CheckCase{"IncludePassMatches",
                  {{"example.org", TXT("v=spf1 include:inc.example -all")},
                   {"inc.example", TXT("v=spf1 ip4:192.0.2.1 -all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "pass",
                  std::nullopt},
        CheckCase{"IncludeFailIsNonMatch",
                  {{"example.org", TXT("v=spf1 include:inc.example ~all")},
                   {"inc.example", TXT("v=spf1 -all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "softfail",
                  std::nullopt},
        CheckCase{"IncludeWithoutPolicyIsSkipped",
                  {{"example.org", TXT("v=spf1 include:inc.example ?all")},
                   {"inc.example", TXT("not spf")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "neutral",
                  std::nullopt},
        CheckCase{"IncludedRecordIsNotTrimmed",
                  {{"example.org", TXT("v=spf1 include:inc.example ?all")},
                   {"inc.example", TXT(" v=spf1 +all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "neutral",
                  std::nullopt},
        CheckCase{"IncludeTempErrorEndsCheck",
                  {{"example.org", TXT("v=spf1 include:inc.example +all")},
                   {"inc.example", Zone{.timeout = true}}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "temperror",
                  std::nullopt},
        CheckCase{"NestedTempErrorEndsCheck",
                  {{"example.org", TXT("v=spf1 include:inc.example +all")},
                   {"inc.example", TXT("v=spf1 a:gone.example -all")}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "temperror",
                  std::nullopt},
        CheckCase{
            "RedirectPassDoesNotDecide",
            {{"example.org", TXT("v=spf1 redirect:r.example")}, {"r.example", TXT("v=spf1 +all")}},
            "192.0.2.1",
            "u@example.org",
            "",
            "neutral",
            std::nullopt},
        CheckCase{"RedirectTempErrorEndsCheck",
                  {{"example.org", TXT("v=spf1 redirect:r.example +all")},
                   {"r.example", Zone{.timeout = true}}},
                  "192.0.2.1",
                  "u@example.org",
                  "",
                  "temperror",
                  std::nullopt},
        // Limits.
        CheckCase{"DepthTenIsEvaluated", Chain(9, "v=spf1 +all"), "192.0.2.1", "u@example.org", "",
                  "pass", std::nullopt},
        CheckCase{"DepthElevenIsNotEvaluated", Chain(10, "v=spf1 +all"), "192.0.2.1",
                  "u@example.org", "", "fail", std::nullopt},
        CheckCase{"HundredTermsAllowed", Budget(3), "192.0.2.1", "u@example.org", "", "pass",
                  std::nullopt},
        CheckCase{"HundredAndFirstTermIsTempError", Budget(4), "192.0.2.1", "u@example.org", "",
                  "temperror", std::nullopt}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(SPFCheckerTest, RefusedDepthIsGivenBack) {
  // A refused over-deep chain must not leave the depth raised: a chain of
  // exactly the allowed depth evaluated after it still reaches its end.
  Zones zones;
  // deep0..deep11 puts twelve records below example.org, past the limit, so that include is
  // refused and does not match. ok0..ok8 then reaches exactly depth ten and its +all must pass. If
  // the refused descent left the depth raised, the ok chain would be refused too and -all would
  // give fail.
  zones["example.org"] = TXT("v=spf1 include:deep0 include:ok0 -all");
  AddChain(zones, "deep", 12, "v=spf1 +all");
  AddChain(zones, "ok", 9, "v=spf1 +all");
  EXPECT_EQ(RunCheck(zones, "192.0.2.1", "u@example.org").result, Verdict::kPass);
}

TEST(SPFCheckerTest, CountersResetBetweenChecks) {
  // Budget(3) uses all 100 terms. If the term count carried over from one check to the next, the
  // second check would go past the budget and give temperror instead of pass.
  const Zones zones = Budget(3);
  Checker checker(std::make_shared<FakeResolver>(zones));
  const auto client = ClientIP("192.0.2.1");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(checker.Check(base::Context::Background(), client, "u@example.org", "").result,
              Verdict::kPass)
        << "check " << i;
  }
}

// Cases transcribed from the RFC 7208 test suite (rfc7208-tests.yml shipped
// with python3-spf), keeping the suite's names, where this evaluator and the
// standard agree. The suite's SPF-type records are given as TXT, as its
// drivers do.
struct SuiteCase {
  // name doubles as the gtest parameter name, so it follows the same naming rules.
  std::string name;
  // Client address text, passed through ClientIP; helo takes RunCheck's default.
  std::string host;
  std::string mailfrom;
  std::string want;
};

// Built afresh for every case. Each section's names carry the section as an extra label, so the
// suite's repeated names do not collide.
Zones SuiteZones() {
  Zones z;
  // Addresses only; exists:mail.example.com in e4.exists matches on them.
  z["mail.example.com"] = Host({"1.2.3.4"});
  // Record lookup.
  z["txtonly.example.net"] = TXT("v=spf1 -all");
  // Every lookup here fails with a timeout, so the record fetch itself gives temperror.
  z["alltimeout.example.net"] = Zone{.timeout = true};
  // Selecting records.
  z["example1.com"] = TXT("v=spf1");
  // The version tag is recognised in any mix of capitals.
  z["example9.com"] = TXT("v=SpF1 ~all");
  // Record evaluation.
  z["t2.example.com"] = TXT("v=spf1 moo.cow-far_out=man:dog/cat ip4:1.2.3.4 -all");
  // redirect= is skipped as an unknown term, leaving ~all to decide; its naming its own domain
  // therefore causes no loop.
  z["t5.example.com"] = TXT("v=spf1 redirect=t5.example.com ~all");
  z["t7.example.com"] = TXT("v=spf1 ip4:1.2.3.4");
  // ALL mechanism.
  z["e4.all.example.com"] = TXT("v=spf1 ?all");
  // The first all matches with "+", so the trailing -all is never reached.
  z["e5.all.example.com"] = TXT("v=spf1 all -all");
  // A mechanism.
  z["ipv6.example.com"] = Zone{.txt = {"v=spf1 a -all"}, .hosts = {"1234::1", "1.1.1.1"}};
  // Include.
  z["ip5.example.com"] = TXT("v=spf1 ip4:1.2.3.5 -all");
  z["ip6.example.com"] = TXT("v=spf1 ip4:1.2.3.6 ~all");
  z["ip7.example.com"] = TXT("v=spf1 ip4:1.2.3.7 ?all");
  // Times out, so e4.inc's include gives temperror and ends the check before its -all.
  z["ip8.example.com"] = Zone{.timeout = true};
  // An include matches only when the included record passes. Fail, softfail and neutral all count
  // as no match, so each e*.inc record's own all term decides: ~all, all, and -all.
  z["e1.inc.example.com"] = TXT("v=spf1 include:ip5.example.com ~all");
  z["e2.inc.example.com"] = TXT("v=spf1 include:ip6.example.com all");
  z["e3.inc.example.com"] = TXT("v=spf1 include:ip7.example.com -all");
  z["e4.inc.example.com"] = TXT("v=spf1 include:ip8.example.com -all");
  // Exists.
  z["err.example.com"] = Zone{.timeout = true};
  z["e4.exists.example.com"] = TXT("v=spf1 exists:mail.example.com");
  // exists on a timed-out name gives temperror even though the client is IPv6 and would otherwise
  // fail.
  z["e6.exists.example.com"] = TXT("v=spf1 exists:err.example.com -all");
  // IP4 and IP6.
  z["e1.ip4.example.com"] = TXT("v=spf1 ip4:1.1.1.1/0 -all");
  z["e2.ip4.example.com"] = TXT("v=spf1 ip4:1.2.3.4/32 -all");
  // The mapped client counts as IPv4, so -ip4 matches first and gives fail; the ip6 term is never
  // reached.
  z["e7.ip4.example.com"] = TXT("v=spf1 -ip4:1.2.3.4 ip6:::FFFF:1.2.3.4");
  // An IPv6 prefix never covers an IPv4 client, mapped or not, even at /0. cidr6_0_ip4 and
  // cidr6_ip4 therefore fall through to neutral, while an IPv6 client passes.
  z["e2.ip6.example.com"] = TXT("v=spf1 ip6:::1.1.1.1/0");
  // /33 keeps the first two groups and the top bit of the third, so CAFE:BABE:8000:: is inside and
  // an IPv4 client is not.
  z["e5.ip6.example.com"] = TXT("v=spf1 ip6:Cafe:Babe:8000::/33");
  // Processing limits.
  z["e6.limits.example.com"] = Zone{.txt = {"v=spf1 a mx a mx a mx a mx a ptr ip4:1.2.3.4 -all"},
                                    .hosts = {"1.2.3.8"},
                                    .mx = {{"e6.limits.example.com", 10}}};
  z["e10.limits.example.com"] =
      Zone{.txt = {"v=spf1 a -all"},
           .hosts = {"1.2.3.1", "1.2.3.2", "1.2.3.3", "1.2.3.4", "1.2.3.5", "1.2.3.6", "1.2.3.7",
                     "1.2.3.8", "1.2.3.9", "1.2.3.10", "1.2.3.11", "1.2.3.12"}};
  return z;
}

void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.name; }

class RFC7208SuiteTest : public testing::TestWithParam<SuiteCase> {};

TEST_P(RFC7208SuiteTest, AgreesWithSuite) {
  const SuiteCase& c = GetParam();
  // Each case gets a fresh zone table and a fresh checker through RunCheck.
  EXPECT_EQ(VerdictText(RunCheck(SuiteZones(), c.host, c.mailfrom).result), c.want);
}

// The suite reuses names such as e4.example.com in every section; here each
// section's names carry the section as an extra label.
INSTANTIATE_TEST_SUITE_P(
    Suite, RFC7208SuiteTest,
    testing::Values(
        SuiteCase{"txtonly", "1.2.3.4", "foo@txtonly.example.net", "fail"},
        SuiteCase{"alltimeout", "1.2.3.4", "foo@alltimeout.example.net", "temperror"},
        SuiteCase{"empty", "1.2.3.4", "foo@example1.com", "neutral"},
        SuiteCase{"case_insensitive", "1.2.3.4", "foo@example9.com", "softfail"},
        SuiteCase{"modifier_charset_good", "1.2.3.4", "foo@t2.example.com", "pass"},
        SuiteCase{"redirect_after_mechanisms1", "1.2.3.4", "foo@t5.example.com", "softfail"},
        SuiteCase{"default_result", "1.2.3.5", "foo@t7.example.com", "neutral"},
        SuiteCase{"all_neutral", "1.2.3.4", "foo@e4.all.example.com", "neutral"},
        SuiteCase{"all_double", "1.2.3.4", "foo@e5.all.example.com", "pass"},
        SuiteCase{"a_ip6_dualstack", "1234::1", "foo@ipv6.example.com", "pass"},
        SuiteCase{"include_fail", "1.2.3.4", "foo@e1.inc.example.com", "softfail"},
        SuiteCase{"include_softfail", "1.2.3.4", "foo@e2.inc.example.com", "pass"},
        SuiteCase{"include_neutral", "1.2.3.4", "foo@e3.inc.example.com", "fail"},
        SuiteCase{"include_temperror", "1.2.3.4", "foo@e4.inc.example.com", "temperror"},
        SuiteCase{"exists_ip4", "1.2.3.4", "foo@e4.exists.example.com", "pass"},
        SuiteCase{"exists_dnserr", "CAFE:BABE::3", "foo@e6.exists.example.com", "temperror"},
        SuiteCase{"cidr4_0", "1.2.3.4", "foo@e1.ip4.example.com", "pass"},
        SuiteCase{"cidr4_32", "1.2.3.4", "foo@e2.ip4.example.com", "pass"},
        SuiteCase{"ip4_mapped_ip6", "::FFFF:1.2.3.4", "foo@e7.ip4.example.com", "fail"},
        SuiteCase{"cidr6_0_ip4", "1.2.3.4", "foo@e2.ip6.example.com", "neutral"},
        SuiteCase{"cidr6_ip4", "::FFFF:1.2.3.4", "foo@e2.ip6.example.com", "neutral"},
        SuiteCase{"cidr6_0", "DEAF:BABE::CAB:FEE", "foo@e2.ip6.example.com", "pass"},
        SuiteCase{"cidr6_33", "CAFE:BABE:8000::", "foo@e5.ip6.example.com", "pass"},
        SuiteCase{"cidr6_33_ip4", "1.2.3.4", "foo@e5.ip6.example.com", "neutral"},
        SuiteCase{"mech_at_limit", "1.2.3.4", "foo@e6.limits.example.com", "pass"},
        SuiteCase{"false_a_limit", "1.2.3.12", "foo@e10.limits.example.com", "pass"}),
    [](const testing::TestParamInfo<SuiteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace spf
