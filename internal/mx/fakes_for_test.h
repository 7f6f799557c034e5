// Test doubles for the MX package: an in-memory directory database, a DNS
// table serving every check, a scanner with a fixed verdict, a recording
// queue, a temporary directory, and a fixture with a back end over them;
// and the reply a client reads for a message's result.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/antispam/scanner.h"
#include "internal/base/tempdir_for_test.h"
#include "internal/base/text.h"
#include "internal/maildir/maildir.h"
#include "internal/mx/backend.h"
#include "internal/mx/enqueuer.h"
#include "internal/mx/resolvers.h"
#include "internal/smtpd/errors.h"

namespace mx::testing {

using base::testutil::TempDir;

// What the client reads for a DATA result, by the framework's reply rules.
inline std::string ReplyOf(const smtpd::SessionResult<void>& result) {
  // A successful result always reads as this queued reply, whatever was stored or forwarded.
  if (result) return "250 2.0.0 OK: queued";
  // An SMTP error prints its own code, enhanced code and text: 451, 4.3.0 and "delivery failed: x"
  // give "451 4.3.0 delivery failed: x".
  if (const smtpd::SmtpError* smtp = result.error().Smtp()) {
    return fmt::format("{} {} {}", smtp->code, smtp->enhanced.Text(), smtp->message);
  }
  // Every other error gets a permanent 554 with its message appended, which is how the fault
  // handler's "5.7.1 internal error processing message" reaches the client behind "554 5.0.0".
  return "554 5.0.0 Error: transaction failed: " + result.error().Message();
}

// Groups and quotas keyed by the lower-cased address; records kept in order.
class FakeDB final : public DomainResolver {
 public:
  base::Result<store::GroupLookup> GroupMembers(std::string_view domain,
                                                std::string_view local_part) override {
    const std::string key = base::ToLower(std::string(local_part) + "@" + std::string(domain));
    std::lock_guard lock(mu_);
    // A key in failing_groups fails before the table is consulted, so such a group cannot be
    // expanded even if listed.
    if (failing_groups.contains(key)) return base::Fail("database is locked");
    auto found = groups.find(key);
    // An unknown address gets a default-constructed lookup; a listed one gets its members and
    // true.
    if (found == groups.end()) return store::GroupLookup{};
    return store::GroupLookup{found->second, true};
  }
  base::Result<bool> IsLocalDomain(std::string_view) override { return false; }
  base::Result<int64_t> QuotaFor(std::string_view local_part, std::string_view domain) override {
    std::lock_guard lock(mu_);
    // The address is kept as asked, before lower-casing, so a test sees which spelling the
    // delivery used; a failing lookup is still counted here.
    quota_asks.push_back(std::string(local_part) + "@" + std::string(domain));
    if (fail_quotas) return base::Fail("quota lookup: database is locked");
    auto found = quotas.find(base::ToLower(std::string(local_part) + "@" + std::string(domain)));
    // No entry gives 0, which the interface reads as no quota.
    return found == quotas.end() ? 0 : found->second;
  }
  base::Result<void> RecordInboundAuth(const InboundAuth& record) override {
    std::lock_guard lock(mu_);
    // A failing record leaves records unchanged.
    if (fail_records) return base::Fail("disk I/O error");
    records.push_back(record);
    return {};
  }

  // Hands out a copy taken under the lock, so the caller never reads while a session writes.
  std::vector<InboundAuth> Records() {
    std::lock_guard lock(mu_);
    return records;
  }

  // Set up before use.
  std::map<std::string, std::vector<std::string>> groups;
  // Lower-cased keys, matching how GroupMembers compares.
  std::set<std::string> failing_groups;
  std::map<std::string, int64_t> quotas;
  bool fail_quotas = false;
  bool fail_records = false;

  std::mutex mu_;
  std::vector<InboundAuth> records;
  std::vector<std::string> quota_asks;
};

// Answers from fixed tables; every other name does not exist. Counts the
// address lookups, which only the blocklist check makes here.
class FakeDNS final : public spf::Resolver, public dkim::Resolver, public dmarc::Resolver {
 public:
  base::Result<std::vector<std::string>> LookupHost(const base::Context&,
                                                    std::string_view name) const override {
    // Counted before the table is searched, so names that do not exist count too.
    ++host_lookups;
    return Find(hosts, name);
  }
  base::Result<std::vector<spf::MX>> LookupMX(const base::Context&,
                                              std::string_view) const override {
    // No name has MX records: every MX lookup is not-found.
    return base::Fail("no such host", base::ErrorKind::kNotFound);
  }
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view name) const override {
    // Compared lower-cased but with any trailing dot kept. The error has no not-found kind, which
    // the pipeline tests show turns DMARC into a temperror instead of none.
    if (failing.contains(base::ToLower(name))) return base::Fail("server failure");
    return Find(txt, name);
  }

  // Resolvers for a back end, all answered by the table.
  static CheckResolvers Of(std::shared_ptr<FakeDNS> self) {
    // All three checks and the blocklist lookup share the one table; the lambda holds self,
    // keeping the table alive as long as the resolvers, and goes through LookupHost so blocklist
    // queries are counted.
    return CheckResolvers{
        .SPF = self,
        .DKIM = self,
        .DMARC = self,
        .DNSBLHost = [self](const base::Context& ctx,
                            std::string_view name) { return self->LookupHost(ctx, name); },
    };
  }

  std::map<std::string, std::vector<std::string>, std::less<>> txt;
  std::map<std::string, std::vector<std::string>, std::less<>> hosts;
  std::set<std::string, std::less<>> failing;  // TXT names whose lookup fails for now
  // Mutable and atomic because LookupHost is const and sessions may call it at once.
  mutable std::atomic<int> host_lookups{0};

 private:
  static base::Result<std::vector<std::string>> Find(
      const std::map<std::string, std::vector<std::string>, std::less<>>& table,
      std::string_view name) {
    // "Sender.Test." and "sender.test" both find the key "sender.test".
    std::string key = base::ToLower(name);
    if (!key.empty() && key.back() == '.') key.pop_back();
    auto found = table.find(key);
    if (found == table.end()) return base::Fail("no such host", base::ErrorKind::kNotFound);
    return found->second;
  }
};

class FakeScanner final : public antispam::Scanner {
 public:
  explicit FakeScanner(antispam::Verdict verdict, bool throws = false)
      : verdict_(std::move(verdict)), throws_(throws) {}
  // The message is recorded before any throw, so a throwing scanner still shows what it was
  // handed.
  antispam::Verdict Scan(const base::Context&, std::string_view message) const override {
    std::lock_guard lock(mu_);
    scanned_.emplace_back(message);
    if (throws_) throw std::runtime_error("scanner exploded");
    return verdict_;
  }
  std::vector<std::string> Scanned() const {
    std::lock_guard lock(mu_);
    return scanned_;
  }

 private:
  antispam::Verdict verdict_;
  bool throws_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> scanned_;
};

struct Enqueued {
  std::string message;
  std::string env_from;
  std::vector<std::string> recipients;
  std::string account_id;
  std::string domain_id;
};

class FakeQueue final : public Enqueuer {
 public:
  base::Result<std::vector<std::string>> Enqueue(const base::Context&, std::string_view message,
                                                 std::string_view env_from,
                                                 const std::vector<std::string>& recipients,
                                                 std::string_view account_id,
                                                 std::string_view domain_id) override {
    std::lock_guard lock(mu_);
    // A failing queue records no call.
    if (fail) return base::Fail("queue full");
    calls.push_back(Enqueued{std::string(message), std::string(env_from), recipients,
                             std::string(account_id), std::string(domain_id)});
    // One id per recipient, all the same text.
    return std::vector<std::string>(recipients.size(), "fake-id");
  }
  std::vector<Enqueued> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

  bool fail = false;
  std::mutex mu_;
  std::vector<Enqueued> calls;
};

// A back end for the domain local.test with the mailbox Bob@local.test,
// over the fakes and a mailbox tree in a temporary directory.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail_ = std::make_shared<maildir::Maildir>(dir_.Path());
    backend_ = NewBackend(db_, mail_);
    // This becomes the authserv id, so every stamped copy begins "Authentication-Results:
    // mx.local.test;".
    backend_->SetHostname("mx.local.test");
    backend_->SetResolvers(FakeDNS::Of(dns_));
    backend_->AddDomain("local.test");
    backend_->AddLocalUser("Bob@local.test");
    // Created under the stored spelling "Bob", where delivery files whatever case the client
    // wrote.
    ASSERT_TRUE(mail_->Init("local.test", "Bob"));
  }

  // The messages of a folder, in arrival order.
  std::vector<std::string> Messages(std::string_view domain, std::string_view user,
                                    std::string_view folder = "INBOX") {
    std::vector<std::string> out;
    auto names = mail_->ListMessages(domain, user, folder);
    // EXPECT, not ASSERT, since ASSERT cannot end a function returning a value; a failed listing
    // yields an empty vector and the caller's size check fails.
    EXPECT_TRUE(names) << names.error().Message();
    if (!names) return out;
    for (const std::string& name : *names) {
      auto text = mail_->GetMessage(domain, user, folder, name);
      EXPECT_TRUE(text);
      if (text) out.push_back(*text);
    }
    return out;
  }
  std::vector<std::string> BobInbox() { return Messages("local.test", "Bob"); }

  // Declared first, so the directory is removed only after the back end and maildir above it are
  // gone.
  TempDir dir_;
  std::shared_ptr<maildir::Maildir> mail_;
  std::shared_ptr<FakeDB> db_ = std::make_shared<FakeDB>();
  std::shared_ptr<FakeDNS> dns_ = std::make_shared<FakeDNS>();
  std::unique_ptr<Backend> backend_;
};

}  // namespace mx::testing
