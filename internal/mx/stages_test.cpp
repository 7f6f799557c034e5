// Each stage of the MX pipeline on its own: given settings, an envelope
// and the verdicts of the stages before it, what it finds, which reply ends
// the message, and the time limit and stop token its outside calls get.
#include "internal/mx/stages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/dkim/key.h"
#include "internal/dkim/sign.h"
#include "internal/mx/fakes_for_test.h"

namespace mx {
namespace {

using testing::FakeDNS;
using testing::FakeScanner;
using testing::ReplyOf;

// Envelope holds a reference to its recipients, so this list must outlive every Envelope built
// from it.
const std::vector<std::string> kRcpts = {"bob@local.test", "team@local.test"};

// A peer string that does not parse, such as "pipe", gives an envelope with no peer, which the
// blocklist and SPF stages pass over.
Envelope EnvelopeOf(std::string_view peer, std::string_view mail_from = "alice@sender.test") {
  return Envelope{.peerIP = peer,
                  .peer = base::ParseIP(peer),
                  .tlsMode = "tls",
                  .helo = "mail.sender.test",
                  .mailFrom = mail_from,
                  .rcpts = kRcpts};
}

// Only the resolvers are set; the lists, the scanner, enforcement and the stop token keep the
// defaults of Settings.
Settings SettingsOver(const std::shared_ptr<FakeDNS>& dns) {
  Settings settings;
  settings.resolvers = FakeDNS::Of(dns);
  return settings;
}

// --- time limits ---

// Answers every lookup as not found, and keeps what each call's context
// allowed: the time left and whether it carries the daemon's stop token.
class RecordingDNS final : public spf::Resolver, public dkim::Resolver, public dmarc::Resolver {
 public:
  // What one outside call's context allowed at the moment the call was made.
  struct Seen {
    base::Context::Clock::duration remaining;
    bool hasDeadline;
    bool daemonStop;
  };

  explicit RecordingDNS(std::stop_token daemon) : daemon_(std::move(daemon)) {}

  // Host lookups, which the blocklist queries go through, are recorded and fail as not found, so
  // no peer is ever listed here.
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view) const override {
    return record(ctx);
  }
  base::Result<std::vector<spf::MX>> LookupMX(const base::Context& ctx,
                                              std::string_view) const override {
    record(ctx);
    return base::Fail("no such host", base::ErrorKind::kNotFound);
  }
  // TXT answers come from txt, so a stage that needs a record can be given one. Every call is
  // noted, whether or not it finds an answer.
  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) const override {
    record(ctx);
    auto found = txt.find(std::string(name));
    if (found == txt.end()) return base::Fail("no such host", base::ErrorKind::kNotFound);
    return found->second;
  }

  // The copy is taken under the same lock that record holds, so it never sees a half-added entry.
  std::vector<Seen> Calls() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Lets the scanner below record its context in the same list as the DNS calls.
  void Note(const base::Context& ctx) const { record(ctx); }

  std::map<std::string, std::vector<std::string>> txt;

 private:
  // Comparing stop tokens is true only when both share the daemon's stop state, so a stage that
  // made a token of its own would be caught.
  base::Result<std::vector<std::string>> record(const base::Context& ctx) const {
    std::lock_guard lock(mu_);
    seen_.push_back(Seen{ctx.Remaining(), ctx.HasDeadline(), ctx.StopToken() == daemon_});
    return base::Fail("no such host", base::ErrorKind::kNotFound);
  }

  std::stop_token daemon_;
  // Mutable because the resolver interfaces are const, yet every call must still be recorded.
  mutable std::mutex mu_;
  mutable std::vector<Seen> seen_;
};

// The scanner's calls land in the DNS recorder, so the scan stage is held to the same expectations
// as the lookups.
class RecordingScanner final : public antispam::Scanner {
 public:
  explicit RecordingScanner(const RecordingDNS& dns) : dns_(dns) {}
  antispam::Verdict Scan(const base::Context& ctx, std::string_view) const override {
    dns_.Note(ctx);
    // An empty verdict; this test looks only at the context the scanner was given.
    return {};
  }

 private:
  const RecordingDNS& dns_;
};

// Each stage runs with fresh settings whose every outside dependency is the recorder. Every call
// it makes must carry a deadline within the stage's limit and the daemon's stop token.
TEST(StageLimitsTest, EachOutsideStageRunsUnderItsLimitAndTheDaemonStop) {
  auto key = dkim::NewKey("sender.test", "sel");
  ASSERT_TRUE(key) << key.error().Message();
  // The signed message gives DKIM a signature to verify and DMARC an author, so both stages reach
  // their lookups.
  auto signedMessage =
      dkim::signMessage("From: alice@sender.test\r\n\r\nHi.\r\n", *key, std::time(nullptr));
  ASSERT_TRUE(signedMessage) << signedMessage.error().Message();

  struct Case {
    std::string stage;
    std::chrono::seconds limit;  // what the stage's outside calls are left
    std::function<void(const Settings&, Verdicts&)> run;
  };
  // A public address, so the blocklist stage does send its queries.
  const Envelope envelope = EnvelopeOf("203.0.113.5");
  const std::vector<Case> cases = {
      // Each blocklist query has five seconds of its own within the stage's.
      {"blocklist", std::min<std::chrono::seconds>(kBlocklistLimit, std::chrono::seconds(5)),
       [&](const Settings& s, Verdicts&) { EXPECT_TRUE(CheckBlocklists(s, envelope)); }},
      {"SPF", kSPFLimit, [&](const Settings& s, Verdicts& v) { CheckSPF(s, envelope, v); }},
      {"DKIM", kDKIMLimit,
       [&](const Settings& s, Verdicts& v) {
         // DKIM and DMARC do nothing without an author, so ReadAuthor runs first.
         ReadAuthor(*signedMessage, v);
         CheckDKIM(s, *signedMessage, v);
       }},
      {"DMARC", kDMARCLimit,
       [&](const Settings& s, Verdicts& v) {
         ReadAuthor(*signedMessage, v);
         CheckDMARC(s, envelope, v);
       }},
      {"scan", kScanLimit,
       [&](const Settings& s, Verdicts& v) { Scan(s, envelope, *signedMessage, v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    std::stop_source daemon;
    // A new recorder and stop source for each case keep one stage's calls apart from the next.
    auto dns = std::make_shared<RecordingDNS>(daemon.get_token());
    Settings settings;
    settings.resolvers = CheckResolvers{
        .SPF = dns,
        .DKIM = dns,
        .DMARC = dns,
        .DNSBLHost = [dns](const base::Context& ctx,
                           std::string_view name) { return dns->LookupHost(ctx, name); },
    };
    // Everything a stage may use is switched on, so a stage that skipped its lookups would leave
    // the list empty and fail below.
    settings.dnsblEnable = true;
    settings.dnsblZones = {"bl.test"};
    settings.scanner = std::make_shared<RecordingScanner>(*dns);
    settings.stop = daemon.get_token();
    // A published SPF record for the sender's domain, so the SPF stage has a record to evaluate.
    dns->txt["sender.test"] = {"v=spf1 -all"};

    Verdicts verdicts;
    c.run(settings, verdicts);
    const auto calls = dns->Calls();
    // An empty list would let the checks below pass without testing anything.
    ASSERT_FALSE(calls.empty());
    for (const RecordingDNS::Seen& seen : calls) {
      EXPECT_TRUE(seen.hasDeadline);
      // For example, at DMARC's 3-second limit every call must see between 1 and 3 seconds left.
      EXPECT_LE(seen.remaining, c.limit);
      // The slack allows for the time the stage took to reach the call; it
      // is shorter than the gap between two different limits.
      EXPECT_GT(seen.remaining, c.limit - std::chrono::seconds(2));
      EXPECT_TRUE(seen.daemonStop);
    }
  }
}

// --- blocklists ---

TEST(BlocklistStageTest, ListedPeerIsRefusedOthersGoOn) {
  // lookups counts the host queries over all zones together.
  struct Case {
    std::string name;
    bool enable;
    std::string peer;
    std::string listed;  // the query name that answers, if any
    std::string reply;   // empty: the message goes on
    int lookups;
  };
  const std::vector<Case> cases = {
      {"off", false, "203.0.113.5", "5.113.0.203.listed.test", "", 0},
      {"listed in the second zone", true, "203.0.113.5", "5.113.0.203.listed.test",
       "550 5.7.1 sending IP listed in listed.test", 2},
      {"listed nowhere", true, "203.0.113.5", "", "", 2},
      {"private peer", true, "10.1.2.3", "3.2.1.10.listed.test", "", 0},
      {"loopback peer", true, "127.0.0.1", "1.0.0.127.listed.test", "", 0},
      {"peer that is no address", true, "pipe", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dns = std::make_shared<FakeDNS>();
    if (!c.listed.empty()) dns->hosts[c.listed] = {"127.0.0.2"};
    Settings settings = SettingsOver(dns);
    settings.dnsblEnable = c.enable;
    settings.dnsblZones = {"bl.test", "listed.test"};
    // The "off", private, loopback and unparsed peers make no query at all.
    const auto result = CheckBlocklists(settings, EnvelopeOf(c.peer));
    EXPECT_EQ(result ? "" : ReplyOf(result), c.reply);
    EXPECT_EQ(dns->host_lookups.load(), c.lookups);
  }
}

// --- SPF ---

TEST(SPFStageTest, VerdictAndDetail) {
  struct Case {
    std::string peer;
    std::string record;  // of sender.test; empty for none
    spf::Verdict verdict;
    std::string detail;
  };
  // The detail is the record that decided, whether it passed or failed; an unparsed peer keeps the
  // default detail.
  const std::vector<Case> cases = {
      {"203.0.113.5", "v=spf1 ip4:203.0.113.5 -all", spf::Verdict::kPass,
       "v=spf1 ip4:203.0.113.5 -all"},
      {"198.51.100.7", "v=spf1 ip4:203.0.113.5 -all", spf::Verdict::kFail,
       "v=spf1 ip4:203.0.113.5 -all"},
      {"pipe", "v=spf1 ip4:203.0.113.5 -all", spf::Verdict::kNone, "no peer IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    auto dns = std::make_shared<FakeDNS>();
    if (!c.record.empty()) dns->txt["sender.test"] = {c.record};
    Verdicts verdicts;
    CheckSPF(SettingsOver(dns), EnvelopeOf(c.peer), verdicts);
    EXPECT_EQ(verdicts.spf, c.verdict);
    EXPECT_EQ(verdicts.spfDetail, c.detail);
  }
}

// --- the author, DKIM and DMARC ---

TEST(AuthorStageTest, OnlyASingleParsableAuthorHasADomain) {
  struct Case {
    std::string message;
    std::string fromValue;
    std::optional<std::string> domain;
  };
  // In the second case the From field is in the body, after the blank line, so the header block
  // names no author. Two fields, or two addresses in one field, give no domain, though fromValue
  // still shows the first field as written. The domain comes back lower-cased: Sender.test becomes
  // sender.test.
  const std::vector<Case> cases = {
      {"From: Alice <alice@Sender.test>\r\n\r\nx", "Alice <alice@Sender.test>", "sender.test"},
      {"Subject: none\r\n\r\nFrom: body@x.test\r\n", "", std::nullopt},
      {"From: a@x.test\r\nFrom: b@y.test\r\n\r\n", "a@x.test", std::nullopt},
      {"From: a@x.test, b@y.test\r\n\r\n", "a@x.test, b@y.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Verdicts verdicts;
    verdicts.parsedFrom = "left.over";  // from nothing earlier: the stage decides alone
    ReadAuthor(c.message, verdicts);
    EXPECT_EQ(verdicts.fromValue(), c.fromValue);
    EXPECT_EQ(verdicts.parsedFrom, c.domain);
  }
}

TEST(DKIMStageTest, SignaturesAreVerifiedOnlyForASingleAuthor) {
  auto key = dkim::NewKey("sender.test", "sel");
  ASSERT_TRUE(key) << key.error().Message();
  auto record = dkim::DNSRecord(*key);
  ASSERT_TRUE(record);
  struct Case {
    std::string from;
    std::vector<dkim::Verdict> results;
  };
  // Every case carries a valid signature, but only the single author gives a result. Two From
  // fields or none give no results, because verification is skipped.
  const std::vector<Case> cases = {
      {"From: alice@sender.test\r\n", {dkim::Verdict::kPass}},
      {"From: alice@sender.test\r\nFrom: boss@forged.test\r\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto dns = std::make_shared<FakeDNS>();
    // The public key is published under the selector, so a single-author message verifies as pass.
    dns->txt["sel._domainkey.sender.test"] = {*record};
    auto message =
        dkim::signMessage(c.from + "Subject: hi\r\n\r\nHi.\r\n", *key, std::time(nullptr));
    ASSERT_TRUE(message) << message.error().Message();
    Verdicts verdicts;
    ReadAuthor(*message, verdicts);
    CheckDKIM(SettingsOver(dns), *message, verdicts);
    std::vector<dkim::Verdict> seen;
    for (const auto& r : verdicts.dkim) seen.push_back(r.Result);
    EXPECT_EQ(seen, c.results);
  }
}

TEST(DMARCStageTest, ResultActionAndDetail) {
  struct Case {
    std::string name;
    std::string from;      // the header block's From fields
    std::string mailFrom;  // the envelope sender
    spf::Verdict spf;
    std::string record;  // at _dmarc.sender.test; empty for none
    dmarc::Verdict verdict;
    antispam::Action action;
    std::string detail;
    std::string policy;
  };
  // The SPF-for-another-domain case fails because SPF's domain does not match the author's. A
  // temperror under p=reject still gives an accept action, leaving the deferral to Decide. With no
  // single author, the policy stays empty even though a record is published.
  const std::vector<Case> cases = {
      {"aligned SPF pass", "From: alice@sender.test\r\n", "alice@sender.test", spf::Verdict::kPass,
       "v=DMARC1; p=reject", dmarc::Verdict::kPass, antispam::Action::kAccept,
       "policy=reject action=accept no policy", "reject"},
      {"SPF pass for another domain", "From: alice@sender.test\r\n", "alice@other.test",
       spf::Verdict::kPass, "v=DMARC1; p=quarantine", dmarc::Verdict::kFail,
       antispam::Action::kQuarantine, "policy=quarantine action=quarantine no policy",
       "quarantine"},
      {"SPF fail under p=reject", "From: alice@sender.test\r\n", "alice@sender.test",
       spf::Verdict::kFail, "v=DMARC1; p=reject", dmarc::Verdict::kFail, antispam::Action::kReject,
       "policy=reject action=reject no policy", "reject"},
      {"SPF temperror", "From: alice@sender.test\r\n", "alice@sender.test",
       spf::Verdict::kTempError, "v=DMARC1; p=reject", dmarc::Verdict::kTempError,
       antispam::Action::kAccept, "policy=reject action=accept no policy", "reject"},
      {"no policy", "From: alice@sender.test\r\n", "alice@sender.test", spf::Verdict::kFail, "",
       dmarc::Verdict::kNone, antispam::Action::kAccept, "no policy published", ""},
      {"no author", "", "alice@sender.test", spf::Verdict::kPass, "v=DMARC1; p=none",
       dmarc::Verdict::kPermError, antispam::Action::kReject,
       "0 From fields, no single usable author", ""},
      {"two authors", "From: alice@sender.test\r\nFrom: alice@sender.test\r\n", "alice@sender.test",
       spf::Verdict::kPass, "v=DMARC1; p=none", dmarc::Verdict::kPermError,
       antispam::Action::kReject, "2 From fields, no single usable author", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dns = std::make_shared<FakeDNS>();
    if (!c.record.empty()) dns->txt["_dmarc.sender.test"] = {c.record};
    Verdicts verdicts;
    verdicts.spf = c.spf;
    // The SPF verdict is set by hand, so the SPF stage itself is not run here; the message needs a
    // header block for ReadAuthor.
    ReadAuthor(c.from + "Subject: hi\r\n\r\nHi.\r\n", verdicts);
    CheckDMARC(SettingsOver(dns), EnvelopeOf("203.0.113.5", c.mailFrom), verdicts);
    EXPECT_EQ(verdicts.dmarc, c.verdict);
    EXPECT_EQ(verdicts.dmarcAction, c.action);
    EXPECT_EQ(verdicts.dmarcDetail, c.detail);
    EXPECT_EQ(verdicts.policy, c.policy);
  }
}

// --- the scan ---

TEST(ScanStageTest, VerdictOnlyWithAScanner) {
  // The same scanner is built on both passes, but only when it is set in the settings must it see
  // the message and yield a verdict.
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    auto scanner =
        std::make_shared<FakeScanner>(antispam::Verdict{antispam::Action::kReject, 12.5, "spam"});
    Settings settings;
    if (configured) settings.scanner = scanner;
    Verdicts verdicts;
    Scan(settings, EnvelopeOf("203.0.113.5"), "the message", verdicts);
    EXPECT_EQ(verdicts.scan.has_value(), configured);
    EXPECT_EQ(scanner->Scanned(),
              configured ? std::vector<std::string>{"the message"} : std::vector<std::string>{});
    if (configured) {
      EXPECT_EQ(verdicts.scan->Score, 12.5);
    }
  }
}

// --- the decision ---

TEST(DecisionStageTest, RefuseDeferOrFile) {
  using antispam::Action;
  struct Case {
    std::string name;
    bool enforce;
    bool stopping;
    dmarc::Verdict dmarc;
    Action dmarcAction;
    std::string policy;
    std::optional<std::string> author;  // the author's domain
    std::optional<Action> scan;
    std::string reply;  // empty: the message is kept
    std::string folder;
  };
  // The reply expected when an enforced reject or quarantine policy meets a temporary DMARC error.
  const std::string kTempDefer =
      "451 4.7.5 DMARC check for sender.test failed temporarily, try later";
  // The cases fix the precedence: a shutdown comes before every verdict, the scanner's reject
  // before DMARC's, and a reject before a quarantine. A temperror defers only when enforced under
  // p=reject or p=quarantine. A refused or deferred message keeps an empty folder.
  const std::vector<Case> cases = {
      {"clean", true, false, dmarc::Verdict::kPass, Action::kAccept, "reject", "sender.test",
       std::nullopt, "", ""},
      {"shutdown", false, true, dmarc::Verdict::kPass, Action::kAccept, "reject", "sender.test",
       std::nullopt, "451 4.3.2 shutting down, try again later", ""},
      {"shutdown before a reject", true, true, dmarc::Verdict::kFail, Action::kReject, "reject",
       "sender.test", Action::kReject, "451 4.3.2 shutting down, try again later", ""},
      {"enforced reject", true, false, dmarc::Verdict::kFail, Action::kReject, "reject",
       "sender.test", std::nullopt, "550 5.7.1 message rejected: DMARC p=reject for sender.test",
       ""},
      {"reject not enforced", false, false, dmarc::Verdict::kFail, Action::kReject, "reject",
       "sender.test", std::nullopt, "", ""},
      {"enforced quarantine", true, false, dmarc::Verdict::kFail, Action::kQuarantine, "quarantine",
       "sender.test", std::nullopt, "", "Junk"},
      {"quarantine not enforced", false, false, dmarc::Verdict::kFail, Action::kQuarantine,
       "quarantine", "sender.test", std::nullopt, "", ""},
      {"no single author", true, false, dmarc::Verdict::kPermError, Action::kReject, "",
       std::nullopt, std::nullopt,
       "550 5.7.1 message rejected: DMARC permerror: no single valid From", ""},
      {"scanner rejects", false, false, dmarc::Verdict::kPass, Action::kAccept, "reject",
       "sender.test", Action::kReject, "550 5.7.1 message rejected: content policy", ""},
      {"scanner's reject named before DMARC's", true, false, dmarc::Verdict::kFail, Action::kReject,
       "reject", "sender.test", Action::kReject, "550 5.7.1 message rejected: content policy", ""},
      {"scanner quarantines", false, false, dmarc::Verdict::kPass, Action::kAccept, "reject",
       "sender.test", Action::kQuarantine, "", "Junk"},
      {"scanner rejects a quarantined message", true, false, dmarc::Verdict::kFail,
       Action::kQuarantine, "quarantine", "sender.test", Action::kReject,
       "550 5.7.1 message rejected: content policy", ""},
      {"temperror under p=reject", true, false, dmarc::Verdict::kTempError, Action::kAccept,
       "reject", "sender.test", std::nullopt, kTempDefer, ""},
      {"temperror under p=quarantine", true, false, dmarc::Verdict::kTempError, Action::kAccept,
       "quarantine", "sender.test", Action::kQuarantine, kTempDefer, ""},
      {"temperror under p=none", true, false, dmarc::Verdict::kTempError, Action::kAccept, "none",
       "sender.test", std::nullopt, "", ""},
      {"temperror not enforced", false, false, dmarc::Verdict::kTempError, Action::kAccept,
       "reject", "sender.test", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source daemon;
    // A stop requested on the source of the settings' token is what makes Decide see a shutdown.
    if (c.stopping) daemon.request_stop();
    Settings settings;
    settings.dmarcEnforce = c.enforce;
    settings.stop = daemon.get_token();
    Verdicts verdicts;
    verdicts.dmarc = c.dmarc;
    verdicts.dmarcAction = c.dmarcAction;
    verdicts.policy = c.policy;
    // parsedFrom is set directly: with no value the reject names the missing single author,
    // otherwise the domain appears in the reject and deferral replies.
    verdicts.parsedFrom = c.author;
    // Decide reads only the action; the score and reason go unchecked.
    if (c.scan) verdicts.scan = antispam::Verdict{*c.scan, 9, "scanned"};
    const auto result = Decide(settings, EnvelopeOf("203.0.113.5"), verdicts);
    EXPECT_EQ(result ? "" : ReplyOf(result), c.reply);
    // Decide sets the folder only for a message it keeps.
    EXPECT_EQ(verdicts.folder, c.folder);
  }
}

// --- delivery's record ---

TEST(DeliveryStageTest, RecordKeepsThePassingSignatureElseTheFirst) {
  using dkim::Verdict;
  struct Case {
    std::vector<std::pair<Verdict, std::string>> dkim;
    std::string result;
    std::string domain;
  };
  // No signatures give none. A pass anywhere wins over an earlier fail and over a later pass, and
  // without a pass the first result is kept.
  const std::vector<Case> cases = {
      {{}, "none", ""},
      {{{Verdict::kFail, "a.test"}, {Verdict::kPass, "b.test"}, {Verdict::kPass, "c.test"}},
       "pass",
       "b.test"},
      {{{Verdict::kTempError, "a.test"}, {Verdict::kFail, "b.test"}}, "temperror", "a.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result + " " + c.domain);
    Verdicts verdicts;
    // The other fields are fixed so each one's mapping into the record can be checked in every
    // case; for example, kSoftFail is written as "softfail".
    verdicts.spf = spf::Verdict::kSoftFail;
    verdicts.spfDetail = "v=spf1 ~all";
    verdicts.parsedFrom = "sender.test";
    verdicts.dmarc = dmarc::Verdict::kFail;
    verdicts.dmarcDetail = "policy=none action=accept no policy";
    for (const auto& [verdict, domain] : c.dkim) {
      dkim::VerificationResult result;
      result.Domain = domain;
      result.Result = verdict;
      verdicts.dkim.push_back(std::move(result));
    }
    // The file name passes through unchanged as MessagePath.
    const InboundAuth record = AuthRecord(EnvelopeOf("203.0.113.5"), verdicts, "1.M2.host");
    EXPECT_EQ(record.DKIMResult, c.result);
    EXPECT_EQ(record.DKIMDomain, c.domain);
    EXPECT_EQ(record.MessagePath, "1.M2.host");
    EXPECT_EQ(record.PeerIP, "203.0.113.5");
    EXPECT_EQ(record.PeerTLS, "tls");
    EXPECT_EQ(record.HELO, "mail.sender.test");
    EXPECT_EQ(record.EnvFrom, "alice@sender.test");
    // The recipients are joined with commas in the order of kRcpts.
    EXPECT_EQ(record.EnvTo, "bob@local.test,team@local.test");
    EXPECT_EQ(record.SPFResult, "softfail");
    EXPECT_EQ(record.SPFDetail, "v=spf1 ~all");
    EXPECT_EQ(record.DMARCResult, "fail");
    EXPECT_EQ(record.DMARCPolicy, "policy=none action=accept no policy");
    EXPECT_EQ(record.HeaderFrom, "sender.test");
  }
}

}  // namespace
}  // namespace mx
