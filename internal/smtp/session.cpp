/*
 * Carries one submission session from login to delivery. Auth hands the framework a SASL mechanism
 * whose check is authPlain, which throttles, verifies the password and sets authedUser_. Mail
 * requires that login and counts the message against the user's rate; Rcpt collects recipients_
 * and refuses unknown local ones. Data reads the message and hands it to deliver. That step
 * refuses looping or misattributed mail, adds trace and submission fields, expands groups, drops
 * duplicates, files local copies, queues remote ones in one call, then logs, counts and replies.
 */
#include "internal/smtp/session.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <spanstream>
#include <unordered_set>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/metrics/lumend.h"
#include "internal/shared/loginlog.h"
#include "internal/shared/bcrypt.h"
#include "internal/smtp/authors.h"
#include "internal/smtp/headers.h"
#include "internal/smtpd/header_fields.h"
#include "internal/smtpd/sasl.h"

namespace smtp {
namespace {

// The queue call covers a database transaction; its busy time-out is 5 s.
constexpr auto kEnqueueTimeout = std::chrono::seconds(30);

// Every refusal is counted under the submission listener with the given reason label.
void countRefused(std::string_view reason) {
  metrics::CachedCounter(metrics::MessagesRefused(), {"submission", std::string(reason)}).Inc();
}

// The LOGIN mechanism: "Username:", then "Password:", then the check.
class loginServer final : public smtpd::SaslServer {
 public:
  explicit loginServer(Session& session) : session_(session) {}

  // step_ moves 0, 1, 2, 3. A name sent with the AUTH command arrives at step 0 and skips the
  // Username prompt. An empty name, a response after success or any out-of-order response falls
  // through to the error at the end.
  smtpd::SessionResult<Step> Next(std::optional<std::string_view> response) override {
    if (step_ == 0 && !response) {
      step_ = 1;
      return Step{.challenge = "Username:", .done = false};
    }
    if ((step_ == 0 || step_ == 1) && response && !response->empty()) {
      username_ = *response;
      step_ = 2;
      return Step{.challenge = "Password:", .done = false};
    }
    if (step_ == 2 && response) {
      // The password check and its throttling are shared with PLAIN. Any failure, 535 included, is
      // passed up as the reply.
      auto checked = session_.authPlain(username_, *response);
      if (!checked) return std::unexpected(checked.error());
      step_ = 3;
      return Step{.challenge = {}, .done = true};
    }
    return std::unexpected(base::Error(std::string(smtpd::kErrUnexpectedClientResponse)));
  }

 private:
  Session& session_;
  std::string username_;
  int step_ = 0;
};

}  // namespace

// --- login ---

smtpd::SessionResult<std::unique_ptr<smtpd::SaslServer>> Session::Auth(std::string_view mechanism) {
  // Mechanism names are compared exactly. Any other name, XOAUTH2 for example, gets the
  // unsupported error naming it.
  if (mechanism == "LOGIN") return std::make_unique<loginServer>(*this);
  if (mechanism == "PLAIN") {
    return smtpd::NewPlainServer([this](std::string_view identity, std::string_view username,
                                        std::string_view password) -> smtpd::SessionResult<void> {
      // An authorization identity is accepted only when it matches the login name exactly, so a
      // login cannot act for another account.
      if (!identity.empty() && identity != username) {
        return base::Fail("identity not equal to username");
      }
      return authPlain(username, password);
    });
  }
  return base::Fail(fmt::format("unsupported mechanism: {}", mechanism));
}

smtpd::SessionResult<void> Session::authPlain(std::string_view username,
                                              std::string_view password) {
  // The name is trimmed and lowered once, so throttling, hash lookup and authedUser_ all use the
  // same key. The login records keep the name as typed.
  const std::string name = base::ToLower(base::TrimSpace(username));
  shared::AuthGuard& guard = backend_.authGuard();
  // The attempt is checked before the hash lookup, so a throttled name costs no password
  // comparison.
  shared::AuthGuard::Attempt attempt(guard, name);
  if (const auto& allowed = attempt.Allowed(); !allowed) {
    base::Logf("[smtp] AUTH throttled for {}", name);
    shared::RecordLogin("smtp", shared::LoginOutcome::kThrottled, username, trace_.peer_ip);
    return base::Fail(allowed.error());
  }
  const std::optional<std::string> hash = backend_.passwordHash(name);
  if (hash) {
    // Only the first kBcryptMaxPassword bytes are compared, the most the bcrypt hash covers.
    if (backend_.comparePassword(*hash, password.substr(0, shared::kBcryptMaxPassword))) {
      guard.Record(name, true);
      shared::RecordLogin("smtp", shared::LoginOutcome::kOK, username, trace_.peer_ip);
      // A non-empty authedUser_ is what Mail and the author checks test for a login.
      authedUser_ = name;
      return {};
    }
  } else {
    // An unknown name costs as much as a wrong password.
    (void)backend_.comparePassword(shared::DummyHash(),
                                   password.substr(0, shared::kBcryptMaxPassword));
  }
  // Unknown names are recorded as failures too, so they count against the same throttle as wrong
  // passwords.
  guard.Record(name, false);
  shared::RecordLogin("smtp", shared::LoginOutcome::kFailed, username, trace_.peer_ip,
                      hash ? shared::kWrongPassword : shared::kUnknownUser);
  // 535 says these credentials will not do (RFC 4954); a temporary code
  // would have clients try them again.
  return smtpd::Reject(535, {5, 7, 8}, shared::ErrInvalidCredentials().Message());
}

// --- envelope ---

smtpd::SessionResult<void> Session::Mail(std::string_view, const smtpd::MailOptions&) {
  // The envelope sender is ignored; only the login matters here.
  if (authedUser_.empty()) return smtpd::Reject(530, {5, 7, 0}, "authentication required");
  // Counting happens at MAIL, so every started transaction counts, even one that is later reset or
  // refused.
  if (auto counted = backend_.CountMessage(authedUser_); !counted) {
    countRefused("rate_limit");
    return base::Fail(counted.error());
  }
  // A new MAIL starts an empty recipient list, so recipients from an abandoned transaction never
  // carry over.
  recipients_.clear();
  return {};
}

smtpd::SessionResult<void> Session::Rcpt(std::string_view to, const smtpd::RcptOptions&) {
  const size_t at = to.find('@');
  // Only the presence of '@' and a non-empty domain are checked here. These plain failures are
  // answered with temporary 451 replies.
  if (at == std::string_view::npos) return base::Fail(fmt::format("invalid recipient: {}", to));
  if (at + 1 == to.size()) return base::Fail("invalid recipient domain");
  // A local recipient is checked now, as the MX checks it: refused at DATA
  // it would fail the whole message after the other copies were kept.
  const std::string domain = base::ToLower(to.substr(at + 1));
  // Remote domains and existing local users pass without further lookup. Only an unknown local
  // name is looked up as a group, with its local part lowered.
  if (backend_.IsLocalDomain(domain) && !backend_.HasUser(to)) {
    auto group = backend_.GroupMembers(domain, base::ToLower(to.substr(0, at)));
    // A failed lookup stays a temporary failure so the client may retry; only a definite absence
    // gets 550.
    if (!group) return base::Fail(group.error().Wrap("group lookup"));
    if (!group->has_value()) {
      countRefused("unknown_recipient");
      return smtpd::Reject(550, {5, 1, 1}, fmt::format("unknown recipient {}", to));
    }
  }
  // The address is stored as the client spelled it. Case and duplicates are handled at delivery.
  recipients_.emplace_back(to);
  return {};
}

// --- message ---

smtpd::SessionResult<void> Session::Data(smtpd::DataReader& reader) {
  try {
    // ReadAll returns the message with dot-stuffing removed. Its errors, the size limit included,
    // come back wrapped as "read data".
    auto message = reader.ReadAll();
    if (!message) return base::Fail(message.error().Wrap("read data"));
    return deliver(std::move(*message));
  } catch (const std::exception& e) {
    base::Logf("[smtp] PANIC in DATA from={}: {} (message rejected, daemon survives)", authedUser_,
               e.what());
  } catch (...) {
    base::Logf("[smtp] PANIC in DATA from={}: {} (message rejected, daemon survives)", authedUser_,
               "unknown exception");
  }
  return base::Fail("5.7.1 internal error processing message");
}

smtpd::SessionResult<void> Session::checkAuthors(std::string_view message) {
  for (std::string_view field : {"From", "Sender"}) {
    // Every From and Sender field is checked, repeated ones included, and every address in each of
    // them.
    for (const std::string& value : smtpd::HeaderFieldValues(message, field)) {
      const auto addresses = parseAddressList(value);
      if (!addresses) {
        constexpr size_t kShown = 100;
        // The offending value is quoted up to 100 characters with "..." appended, so a huge field
        // cannot make a huge reply.
        return smtpd::Reject(
            550, {5, 7, 1},
            fmt::format("unreadable {} field: {}", field,
                        value.size() > kShown ? value.substr(0, kShown) + "..." : value));
      }
      for (const std::string& address : *addresses) {
        if (auto allowed = mayUseAddress(address); !allowed) return allowed;
      }
    }
  }
  return {};
}

smtpd::SessionResult<void> Session::mayUseAddress(const std::string& address) {
  // Both sides are lowered, so differences in case never decide the match.
  const std::string key = base::ToLower(address);
  if (key == authedUser_) return {};
  const size_t at = key.rfind('@');
  // Only local domains can hold groups. Any other address that differs from the login is refused.
  if (backend_.IsLocalDomain(key.substr(at + 1))) {
    auto group = backend_.GroupMembers(key.substr(at + 1), key.substr(0, at));
    if (!group) {
      // A lookup failure is answered with a temporary 451, not a refusal of the author.
      return smtpd::Reject(451, {4, 3, 0}, fmt::format("group lookup: {}", group.error()));
    }
    // Members of nested groups receive the group's mail, so they may send
    // as it too.
    if (group->has_value()) {
      // The full expansion is walked, each member is trimmed and lowered, and the first match with
      // the login allows the address.
      for (const std::string& member : forward::Expand(backend_, key).Local) {
        if (base::ToLower(base::TrimSpace(member)) == authedUser_) return {};
      }
    }
  }
  return smtpd::Reject(550, {5, 7, 1}, fmt::format("{} may not send as {}", authedUser_, address));
}

smtpd::SessionResult<void> Session::deliver(std::string received) {
  // The hop check runs first, on the message as read, so a looping message is refused whatever its
  // From field says.
  if (auto refusal = smtpd::HopLimitRefusal(received)) {
    base::Logf("[smtp] REJECT from={} to={} (too many hops)", authedUser_,
               base::ListText(recipients_));
    countRefused("hops");
    return std::unexpected(*refusal);
  }
  if (auto allowed = checkAuthors(received); !allowed) {
    base::Logf(
        "[smtp] REJECT from={} to={} ({})", authedUser_, base::ListText(recipients_),
        allowed.error().Smtp() ? allowed.error().Smtp()->message : allowed.error().Message());
    countRefused("sender");
    return allowed;
  }
  // A copy of the session's trace data, marked as authenticated (the ESMTPSA in the Received
  // field). The client is hidden when the back end option asks for it.
  smtpd::TraceInfo trace = trace_;
  trace.authenticated = true;
  trace.hide_client = backend_.options().hideClientIP;
  const auto now = std::chrono::system_clock::now();
  // The Received field is built from recipients_ as given. It names the recipient when there is
  // exactly one, and none when there are more. Submission fields are then ensured using the host
  // name and the same timestamp.
  std::string message = smtpd::ReceivedField(trace, recipients_, now) +
                        ensureSubmissionHeaders(received, backend_.getHostname(), now);
  const std::shared_ptr<Enqueuer> queue = backend_.outbound();
  const std::shared_ptr<DatabaseLookup> db = backend_.db();
  std::vector<std::string> errors;
  bool temporary = false;  // some failure may pass when the client tries again

  // Groups of hosted domains stand for their members.
  std::vector<std::string> working;
  // Only recipients in local domains that resolve to a group are expanded. All others, remote ones
  // included, go through as given.
  for (const std::string& recipient : recipients_) {
    const std::string key = base::ToLower(base::TrimSpace(recipient));
    const size_t at = key.find('@');
    bool group = false;
    if (at != std::string::npos && backend_.IsLocalDomain(key.substr(at + 1))) {
      auto found = backend_.GroupMembers(key.substr(at + 1), key.substr(0, at));
      // A failed group lookup counts as no group, so that address goes on as a plain recipient.
      group = found && found->has_value();
    }
    if (!group) {
      working.push_back(recipient);
      continue;
    }
    forward::Expansion members = forward::Expand(backend_, recipient);
    for (std::string& local : members.Local) working.push_back(std::move(local));
    // Members that cannot be resolved each add an error. Local members join the working list
    // before external ones.
    for (std::string& remote : members.External) working.push_back(std::move(remote));
    for (const std::string& unknown : members.Unknown) {
      errors.push_back(fmt::format("{}: unknown group member", unknown));
    }
  }

  std::vector<std::string> local, remote;
  // An address named twice, in another case or through a group, gets one
  // copy, as from the MX service.
  std::unordered_set<std::string> seen;
  for (const std::string& address : working) {
    if (!seen.insert(base::ToLower(base::TrimSpace(address))).second) continue;
    const size_t at = address.find('@');
    // An '@' that is first, missing or last marks the address invalid. The error is recorded and
    // the other recipients still go ahead.
    if (at == 0 || at == std::string::npos || at + 1 == address.size()) {
      errors.push_back(fmt::format("{}: invalid recipient address", address));
    } else if (backend_.IsLocalDomain(base::ToLower(address.substr(at + 1)))) {
      local.push_back(address);
    } else {
      remote.push_back(address);
    }
  }

  const maildir::Maildir& mail = backend_.mailStore();
  std::vector<std::string> filed;  // local recipients whose copy was kept
  std::vector<std::string> queuedIDs;
  for (const std::string& address : local) {
    // Mail goes to the account's directory as the database spells it; an
    // address that is no account names no directory at all.
    const std::optional<Mailbox> mailbox = backend_.mailboxFor(address);
    if (!mailbox) {
      errors.push_back(fmt::format("{}: no such mailbox", address));
      continue;
    }
    // Each mailbox reads the same message buffer in place through its own stream. The quota is
    // looked up per address.
    std::ispanstream in(std::span<char>(message.data(), message.size()));
    auto stored = mail.Deliver(mailbox->Domain, mailbox->LocalPart, in, backend_.QuotaFor(address));
    if (!stored) {
      // The reply says what failed; where on the disk is for the log only.
      base::Logf("[smtp] deliver to {} failed: {}", address, stored.error());
      errors.push_back(fmt::format("{}: {}", address, maildir::DescribeFailure(stored.error())));
      // One temporary store failure is enough to make the whole reply temporary.
      if (maildir::IsTemporary(stored.error())) temporary = true;
      continue;
    }
    // filed lists only the copies actually kept; it feeds the log line.
    filed.push_back(address);
  }

  if (!remote.empty()) {
    std::string accountID, domainID;
    if (db) {
      // The IDs stay empty when there is no database or a lookup finds nothing. Enqueueing still
      // goes ahead.
      if (auto id = db->GetEmailAccountIDByEmail(authedUser_)) accountID = std::move(*id);
      if (std::string domain = domainOfAddr(authedUser_); !domain.empty()) {
        if (auto id = db->GetDomainIDByName(domain)) domainID = std::move(*id);
      }
    }
    // The result starts as a failure, so with no queue every remote recipient gets the "no
    // outbound queue" error.
    base::Result<std::vector<std::string>> queued = base::Fail("no outbound queue");
    if (queue) {
      auto ctx = base::Context::Background().WithTimeout(kEnqueueTimeout);
      // A single call carries all remote recipients under a 30 s deadline. On success it returns
      // the queue row ids.
      queued = queue->Enqueue(ctx, message, authedUser_, remote, accountID, domainID);
    }
    if (queued) {
      queuedIDs = std::move(*queued);
    } else {
      for (const std::string& address : remote) {
        errors.push_back(fmt::format("{}: enqueue: {}", address, queued.error()));
      }
      // Only a queue that exists and failed marks the reply temporary. A missing queue is a
      // permanent failure.
      if (queue) temporary = true;
    }
  }

  // One line per message for the operator: who sent it from where, and
  // where its copies went (the queue rows' ids for `lumend queue show`).
  base::Logf("[smtp] submitted by {} from {} recipients={} size={} queued={} local={}{}",
             base::Quote(authedUser_), trace_.peer_ip, recipients_.size(), received.size(),
             base::ListText(queuedIDs), base::ListText(filed),
             errors.empty() ? "" : fmt::format(" failed={}", errors.size()));
  if (errors.empty()) {
    // The static reference resolves the labelled counter only once per process.
    static metrics::Counter& accepted = metrics::MessagesAccepted().With({"submission"});
    accepted.Inc();
  } else {
    // A message with any error counts as refused, even when some of its copies were filed or
    // queued.
    countRefused(temporary ? "temporary" : "delivery");
  }
  if (!errors.empty()) {
    std::string text = fmt::format("delivery failed: {}", base::Join(errors, "; "));
    // Copies already kept may arrive twice when the client retries; a copy
    // lost to a passing store or queue fault would never arrive.
    if (temporary) return smtpd::Reject(451, {4, 3, 0}, std::move(text));
    return base::Fail(std::move(text));
  }
  return {};
}

}  // namespace smtp
