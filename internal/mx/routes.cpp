// Where a message goes for each kind of recipient: a local mailbox, a group
// (expanded to mailboxes here and forwarded copies for members elsewhere),
// or one of our own SRS addresses (relayed back to the sender it encodes).
#include <fmt/format.h>

#include <chrono>
#include <spanstream>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/forward/forward.h"
#include "internal/mx/session.h"

namespace mx {
namespace {

// The bare file name, whatever the store returns.
std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool Session::Outcome::FirstReach(std::string_view address) {
  return reached.insert(base::ToLower(base::TrimSpace(address))).second;
}

void Session::deliverLocal(std::string_view address, std::string& stamped, std::string_view folder,
                           Outcome& outcome) {
  if (!outcome.FirstReach(address)) return;
  // The mailbox directory carries the account's stored spelling, while the
  // address was matched without regard to case.
  Mailbox mailbox;
  if (auto stored = backend_.mailboxFor(address)) {
    mailbox = std::move(*stored);
  } else {
    const size_t at = address.find('@');
    mailbox.LocalPart = address.substr(0, at);
    if (at != std::string_view::npos) mailbox.Domain = address.substr(at + 1);
  }

  const maildir::Maildir& mail = backend_.mailStore();
  std::ispanstream in(std::span<char>(stamped.data(), stamped.size()));
  DomainResolver* db = backend_.db();
  int64_t quota = 0;
  if (db) {
    // A quota that cannot be read must not turn into a bounce: the mail is
    // kept without the check, and the operator is told.
    auto limit = db->QuotaFor(mailbox.LocalPart, mailbox.Domain);
    if (limit) {
      quota = *limit;
    } else {
      base::Logf("[mx] {}: {} (delivering without the quota check)", address, limit.error());
    }
  }
  base::Result<std::string> stored;
  if (folder == kJunkFolder) {
    // Quarantine fills the same disk as the inbox, so it is held to the
    // same quota; an outsider could otherwise fill it through Junk.
    if (auto room = mail.CheckQuota(mailbox.Domain, mailbox.LocalPart, quota); !room) {
      stored = base::Fail(room.error());
    } else {
      stored = mail.DeliverToFolder(mailbox.Domain, mailbox.LocalPart, kJunkFolder, in);
    }
  } else {
    stored = mail.Deliver(mailbox.Domain, mailbox.LocalPart, in, quota);
  }
  if (!stored) {
    // The reply says what failed; where on the disk is for the log only.
    base::Logf("[mx] deliver to {} failed: {}", address, stored.error());
    outcome.failures.push_back(
        fmt::format("{}: {}", address, maildir::DescribeFailure(stored.error())));
    if (maildir::IsTemporary(stored.error())) outcome.temporary = true;
  } else if (outcome.firstFile.empty()) {
    outcome.firstFile = baseName(*stored);
  }
}

void Session::routeGroup(std::string_view group, std::string& stamped, std::string_view received,
                         std::string_view folder, Outcome& outcome) {
  const forward::Expansion members = forward::Expand(backend_, group);
  for (const std::string& unknown : members.Unknown) {
    base::Logf("[mx] group {}: dropping unknown member {} (fix group membership)", group, unknown);
  }
  for (const std::string& local : members.Local) deliverLocal(local, stamped, folder, outcome);
  if (members.External.empty()) return;

  const auto& signer = settings_->srs;
  const auto& enqueuer = settings_->enqueuer;
  const std::string_view forwardDomain = group.substr(group.rfind('@') + 1);
  for (const std::string& external : members.External) {
    if (!outcome.FirstReach(external)) continue;
    if (!signer || !enqueuer) {
      base::Logf("[mx] group {}: SKIPPING external {} (SRS/forwarding not configured)", group,
                 external);
      continue;
    }
    // The null sender cannot be rewritten, so bounces are never forwarded.
    auto sender = signer->Forward(mailFrom_, forwardDomain, std::chrono::system_clock::now());
    if (!sender) {
      base::Logf("[mx] group {}: SRS forward for {} failed: {}", group, external, sender.error());
      continue;
    }
    auto queued =
        enqueuer->Enqueue(base::Context::Background(), received, *sender, {external}, "", "");
    if (!queued) {
      outcome.failures.push_back(fmt::format("{}: {}", external, queued.error()));
      outcome.temporary = true;
      continue;
    }
    base::Logf("[mx] group {}: forwarded to {} as {}", group, external, *sender);
  }
}

void Session::routeSRSRelay(std::string_view address, std::string_view received, Outcome& outcome) {
  if (!outcome.FirstReach(address)) return;
  const auto& signer = settings_->srs;
  const auto& enqueuer = settings_->enqueuer;
  if (!signer) {
    outcome.failures.push_back(fmt::format("{}: SRS not enabled", address));
    return;
  }
  auto original = signer->Reverse(address);
  if (!original) {
    outcome.failures.push_back(fmt::format("{}: {}", address, original.error()));
    return;
  }
  if (!enqueuer) {
    outcome.failures.push_back(fmt::format("{}: relay not configured", address));
    return;
  }
  auto queued = enqueuer->Enqueue(base::Context::Background(), received, "", {*original}, "", "");
  if (!queued) {
    outcome.failures.push_back(fmt::format("{}: {}", address, queued.error()));
    outcome.temporary = true;
    return;
  }
  base::Logf("[mx] SRS relay {} -> {}", address, *original);
}

}  // namespace mx
