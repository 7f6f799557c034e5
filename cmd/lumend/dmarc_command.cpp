// `lumend dmarc reports`: files the aggregate reports other receivers mail
// to our domains and prints a digest of each new one. `dmarc send-reports`
// lives in its own file.
#include <fmt/format.h>

#include <cstdio>

#include "cmd/lumend/admin.h"
#include "cmd/lumend/commands.h"
#include "internal/base/text.h"
#include "internal/dmarc/ingest.h"

namespace {

// The store and the mail tree behind the intake's two interfaces.
class StoreReports : public dmarc::ReportStore {
 public:
  // Holds only a reference, so the Store passed in must outlive the adapter.
  explicit StoreReports(store::Store& st) : st_(st) {}
  base::Result<bool> InsertDMARCReport(std::string_view fromDomain, std::string_view reportID,
                                       std::string_view messageID, std::string_view reportXML,
                                       std::string_view policyP, std::string_view policySP,
                                       int64_t policyPct, int64_t rawRecords) override {
    // Forwards every field unchanged and returns the store's result as it is.
    return st_.InsertDMARCReport(fromDomain, reportID, messageID, reportXML, policyP, policySP,
                                 policyPct, rawRecords);
  }

 private:
  store::Store& st_;
};

class MaildirMailbox : public dmarc::MailboxLister {
 public:
  // Takes the Maildir by value and moves it in, so the adapter keeps its own copy of the handle.
  explicit MaildirMailbox(maildir::Maildir mail) : mail_(std::move(mail)) {}
  base::Result<std::vector<std::string>> ListMessages(std::string_view domain,
                                                      std::string_view user,
                                                      std::string_view folder) const override {
    return mail_.ListMessages(domain, user, folder);
  }
  base::Result<std::string> GetMessage(std::string_view domain, std::string_view user,
                                       std::string_view folder,
                                       std::string_view name) const override {
    return mail_.GetMessage(domain, user, folder, name);
  }

 private:
  maildir::Maildir mail_;
};

// One scan target: a local part and a domain.
struct Mailbox {
  std::string user, domain;
};

// Exit codes: 2 for a malformed --account, 1 when domains cannot be listed or the mail root cannot
// be opened, and 0 otherwise. A failing mailbox does not change the exit code.
int reports(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  std::vector<Mailbox> mailboxes;
  if (const auto account = flagValue(args, "--account")) {
    const std::string address = base::ToLower(base::TrimSpace(*account));
    const auto [user, domain] = store::splitEmail(address);
    if (user.empty() || domain.empty()) {
      std::fputs("not a valid account\n", stderr);
      return 2;
    }
    // The account is not checked against the store, so an unknown mailbox is still scanned.
    mailboxes.push_back({user, domain});
  } else {
    auto domains = st.ListDomainsPaged(0, 0);
    if (!domains) {
      printError("list domains:", domains.error());
      return 1;
    }
    for (const store::Domain& d : *domains) {
      auto accounts = st.ListEmailAccountsPaged(d.ID, 0, 0);
      // A domain whose accounts cannot be listed is skipped quietly and does not fail the run.
      if (!accounts) continue;
      for (const store::EmailAccount& a : *accounts) mailboxes.push_back({a.LocalPart, d.Name});
    }
  }
  // With no mailboxes at all, the command returns 0 before it touches the mail tree.
  if (mailboxes.empty()) {
    fmt::print("no mailboxes to scan\n");
    return 0;
  }

  auto mail = openMailRoot(cfg);
  if (!mail) {
    std::fprintf(stderr, "%s\n", mail.error().Message().c_str());
    return 1;
  }
  // The MX stamps stored mail with its host name as authserv-id.
  dmarc::Trust trust;
  // The trimmed host name is the authserv-id expected in stored mail. A blank host name falls back
  // to "localhost".
  trust.AuthServID = base::TrimSpace(cfg.Hostname);
  if (trust.AuthServID.empty()) trust.AuthServID = "localhost";
  // The domains are listed again here because the --account path never listed them. Names are
  // lowercased for the hosted-domain check.
  auto hosted = st.ListDomainsPaged(0, 0);
  if (!hosted) {
    printError("list domains:", hosted.error());
    return 1;
  }
  for (const store::Domain& d : *hosted) trust.HostedDomains.insert(base::ToLower(d.Name));
  StoreReports reportStore(st);
  const MaildirMailbox mailbox(*mail);
  int64_t scanned = 0, stored = 0, total = 0, passed = 0, failed = 0;
  for (const Mailbox& m : mailboxes) {
    // A mailbox that cannot be scanned is reported on stderr, and the remaining mailboxes are
    // still scanned.
    auto result = dmarc::ScanAccount(reportStore, mailbox, m.domain, m.user, trust);
    if (!result) {
      fmt::print(stderr, "scan {}@{}: {}\n", m.user, m.domain, result.error().Message());
      continue;
    }
    scanned += result->Scanned;
    stored += result->Stored;
    // Each digest is printed as it comes, and its counts are added to the run totals. For example,
    // two digests of 5 msgs (3 pass, 2 fail) add up to 10 (6 pass, 4 fail).
    for (const dmarc::Digest& digest : result->Digests) {
      fmt::print("{}\n", dmarc::FormatDigest(digest));
      total += digest.Total;
      passed += digest.Passed;
      failed += digest.Failed;
    }
  }
  // The summary is printed even when nothing was found, so every scan ends with one line.
  fmt::print(
      "scanned {} message(s) in {} mailbox(es): {} new report(s), {} reported msgs ({} pass, {} "
      "fail)\n",
      scanned, mailboxes.size(), stored, total, passed, failed);
  return 0;
}

}  // namespace

// Both subcommands receive the full argument list, including the subcommand word. Any other first
// word, or none at all, prints usage and returns 2.
int RunDMARCCommand(const config::Config& cfg, store::Store& st, const CommandArgs& args) {
  if (!args.empty() && args[0] == "reports") return reports(cfg, st, args);
  if (!args.empty() && args[0] == "send-reports") return RunDMARCSendReports(cfg, st, args);
  std::fputs(
      "usage: lumend dmarc [reports [--account user@domain]|send-reports [--domain D] [--date "
      "YYYY-MM-DD]]\n",
      stderr);
  return 2;
}
