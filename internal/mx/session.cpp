// The envelope side of an MX session: no logins, a sender taken as given,
// and recipients only in the hosted domains.
#include "internal/mx/session.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/metrics/lumend.h"
#include "internal/srs/srs.h"

namespace mx {

// Builds the reply from a numeric code, an enhanced code written as text, and the message. For
// example, "5.7.1" parses to {5,7,1}, and text that does not parse falls back to {5,0,0}. The
// numeric code passes through unchanged, so a 4xx code still goes out as given.
smtpd::SessionError smtpPermError(int code, std::string_view enhanced, std::string text) {
  smtpd::EnhancedCode parsed =
      smtpd::EnhancedCode::Parse(enhanced).value_or(smtpd::EnhancedCode{5, 0, 0});
  return smtpd::SmtpError{code, parsed, std::move(text)};
}

namespace {

// Wraps the reply in std::unexpected, so the recipient checks can return it directly as a failed
// SessionResult.
std::unexpected<smtpd::SessionError> Refuse(int code, std::string_view enhanced, std::string text) {
  return std::unexpected(smtpPermError(code, enhanced, std::move(text)));
}

}  // namespace

// Every AUTH attempt fails, and AuthMechanisms returns an empty list, so no mechanism is
// advertised either.
smtpd::SessionResult<std::unique_ptr<smtpd::SaslServer>> Session::Auth(std::string_view) {
  return base::Fail("AUTH not permitted on MX");
}

// The sender is stored lower-cased and otherwise taken as given, with no check. A new MAIL also
// drops any recipients left from an earlier transaction.
smtpd::SessionResult<void> Session::Mail(std::string_view from, const smtpd::MailOptions&) {
  mailFrom_ = base::ToLower(from);
  rcpts_.clear();
  return {};
}

// Refusals are counted by reason. A failure with no SMTP reply (a failed lookup) counts as
// temporary, 5.1.2 counts as relay, and every other refusal counts as unknown_recipient. The
// result of checkRecipient goes back to the client unchanged.
smtpd::SessionResult<void> Session::Rcpt(std::string_view to, const smtpd::RcptOptions&) {
  auto accepted = checkRecipient(to);
  if (!accepted) {
    const smtpd::SmtpError* smtp = accepted.error().Smtp();
    const std::string reason = smtp == nullptr                 ? "temporary"
                               : smtp->enhanced.Text() == "5.1.2" ? "relay"
                                                                : "unknown_recipient";
    metrics::CachedCounter(metrics::MessagesRefused(), {"mx", reason}).Inc();
  }
  return accepted;
}

// The address needs an '@' with something on each side, so "@local.test", "bob@" and "bob" are all
// refused with 5.1.3 before any lookup.
smtpd::SessionResult<void> Session::checkRecipient(std::string_view to) {
  const size_t at = to.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == to.size()) {
    return Refuse(550, "5.1.3", "invalid recipient");
  }
  const std::string_view local = to.substr(0, at);
  // Only the domain is lower-cased for the hosted-domain check; the local part and the full
  // address keep the client's spelling.
  const std::string domain = base::ToLower(to.substr(at + 1));
  if (!backend_.HasDomain(domain)) {
    return Refuse(550, "5.1.2", fmt::format("domain {} is not local", domain));
  }
  // SRS addresses skip the user and group lookups. Only one that reverses is accepted, and with no
  // signer set every one is refused.
  if (srs::IsSRS(to)) {
    // Checked here, so a forged address costs the sender no DATA transfer
    // and us no scan.
    const auto& signer = settings_->srs;
    if (!signer) return Refuse(550, "5.1.1", "SRS relay not enabled");
    if (!signer->Reverse(to)) return Refuse(550, "5.1.1", fmt::format("unknown recipient {}", to));
  } else if (!backend_.HasUser(to)) {
    auto group = backend_.GroupMembers(domain, local);
    if (!group) return base::Fail(group.error().Wrap("group lookup"));
    if (!group->has_value()) return Refuse(550, "5.1.1", fmt::format("unknown recipient {}", to));
  }
  // The address is kept as the client wrote it, and a repeated RCPT adds it again.
  rcpts_.emplace_back(to);
  return {};
}

void Session::Reset() {
  mailFrom_.clear();
  rcpts_.clear();
}

// Trims and lower-cases the whole address before splitting at the first '@'. An address with no
// '@', a failed lookup, or an empty lookup result all count as not a group.
bool Session::isGroup(std::string_view address) {
  const std::string key = base::ToLower(base::TrimSpace(address));
  const size_t at = key.find('@');
  if (at == std::string::npos) return false;
  auto group = backend_.GroupMembers(key.substr(at + 1), key.substr(0, at));
  return group && group->has_value();
}

}  // namespace mx
