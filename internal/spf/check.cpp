/*
 * Evaluates a domain's SPF policy for a client address. Check chooses the domain from the sender
 * or the HELO name, fetches its TXT strings, takes the first that carries the version tag, and
 * parses it into Mechanism terms. evaluate tries the terms in order through checkMechanism, and
 * the include and redirect terms come back into evaluate through evaluateNamed. The members depth_
 * and terms_ hold the nesting depth and the number of terms tried across the whole check; Check
 * resets both at its start.
 */
#include "internal/spf/check.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/text.h"
#include "internal/spf/address.h"

namespace spf {
namespace {

// Compared against lower-cased text, so "V=SPF1" is recognised too.
constexpr std::string_view kVersionTag = "v=spf1";

bool IsQualifier(char c) { return c == '+' || c == '-' || c == '?' || c == '~'; }

// Any qualifier other than "-", "~" or "?" gives a pass, which covers both "+" and the implied
// default.
Verdict VerdictFor(std::string_view qualifier) {
  if (qualifier == "-") return Verdict::kFail;
  if (qualifier == "~") return Verdict::kSoftFail;
  if (qualifier == "?") return Verdict::kNeutral;
  return Verdict::kPass;
}

// Splits on the six ASCII whitespace characters and never yields an empty field, so "a  \tb" gives
// {"a", "b"}.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// The first string that, lower-cased, starts with the version tag. Nested
// records are tested as they come, the top-level one after trimming.
const std::string* FirstPolicy(const std::vector<std::string>& txts, bool trim) {
  // Returns a pointer into txts, so the vector must outlive the result.
  for (const std::string& txt : txts) {
    const std::string_view candidate = trim ? base::TrimSpace(txt) : std::string_view(txt);
    if (base::ToLower(candidate).starts_with(kVersionTag)) return &txt;
  }
  return nullptr;
}

}  // namespace

std::vector<Mechanism> parsePolicy(std::string_view record) {
  // The whole record is lower-cased, values included, and the version tag is removed only when it
  // leads; text without it is still split into terms.
  std::string text = base::ToLower(base::TrimSpace(record));
  std::string_view rest = text;
  if (rest.starts_with(kVersionTag)) rest.remove_prefix(kVersionTag.size());

  std::vector<Mechanism> terms;
  for (std::string_view field : SplitFields(rest)) {
    // Built whole rather than assigned field by field: gcc 12 at -O2 with
    // the sanitizers takes assigning "+" for an overlapping copy.
    const bool qualified = IsQualifier(field.front());
    const char qualifier = qualified ? field.front() : '+';
    if (qualified) field.remove_prefix(1);
    const size_t colon = field.find(':');
    terms.push_back(Mechanism{
        .Qualifier = std::string(1, qualifier),
        .Keyword = std::string(field.substr(0, colon)),
        .Value =
            colon == std::string_view::npos ? std::string() : std::string(field.substr(colon + 1)),
    });
  }
  return terms;
}

Checker::Checker(std::shared_ptr<const Resolver> resolver, int max_depth, int max_terms)
    : resolver_(std::move(resolver)), max_depth_(max_depth), max_terms_(max_terms) {}

Outcome Checker::Check(const base::Context& ctx, std::span<const uint8_t> client,
                       std::string_view sender, std::string_view helo) {
  // Reset on every call, so the limits apply to one check at a time, nested records included.
  depth_ = 0;
  terms_ = 0;

  std::string domain;
  const size_t at = sender.rfind('@');
  if (at != std::string_view::npos && at + 1 < sender.size()) {
    domain = base::ToLower(sender.substr(at + 1));
  } else {
    domain = base::ToLower(helo);
  }
  if (domain.empty()) return {Verdict::kNone, "empty sender domain"};

  auto txts = resolver_->LookupTXT(ctx, domain);
  // A failed lookup is temporary, while an answer with no strings at all means there is no policy.
  if (!txts) return {Verdict::kTempError, fmt::format("dns: {}", txts.error())};
  if (txts->empty()) return {Verdict::kNone, "no SPF record"};

  const std::string* record = FirstPolicy(*txts, /*trim=*/true);
  if (record == nullptr) return {Verdict::kNone, "no v=spf1 record"};

  // The trimmed record is both parsed and returned as the outcome's text.
  const std::string trimmed(base::TrimSpace(*record));
  return {evaluate(ctx, client, domain, parsePolicy(trimmed)), trimmed};
}

Verdict Checker::evaluate(const base::Context& ctx, std::span<const uint8_t> client,
                          std::string_view domain, const std::vector<Mechanism>& terms) {
  // The depth counts evaluations in progress, so it comes down on every exit.
  struct DepthGuard {
    int& depth;
    ~DepthGuard() { --depth; }
  } guard{++depth_};
  // The depth has already been raised, so with max_depth 1 the top-level record evaluates and any
  // include inside it gets a PermError.
  if (depth_ > max_depth_) return Verdict::kPermError;

  for (const Mechanism& m : terms) {
    const TermResult r = checkMechanism(ctx, client, domain, m.Qualifier, m.Keyword, m.Value);
    // The first matching term decides, with its own qualifier. A term whose error is not temporary
    // is passed over, and evaluation goes on to the next term.
    if (r.matched) return VerdictFor(m.Qualifier);
    if (r.error == Verdict::kTempError) return Verdict::kTempError;
  }
  return Verdict::kNeutral;
}

Checker::TermResult Checker::checkMechanism(const base::Context& ctx,
                                            std::span<const uint8_t> client,
                                            std::string_view domain, std::string_view /*qualifier*/,
                                            std::string_view keyword, std::string_view value) {
  // The count runs across nested records too; once it is past max_terms_, every further term
  // returns a temporary error, which evaluate returns at once.
  if (++terms_ > max_terms_) return {false, Verdict::kTempError};

  if (keyword == "all") return {true, {}};

  if (keyword == "ip4" || keyword == "ip6") {
    // Client bytes that do not form an address simply fail to match, while a value that does not
    // parse as a prefix is a permanent error. Either keyword accepts either family, because
    // Contains compares families.
    const auto address = base::IPFromBytes(client);
    if (!address) return {false, {}};
    const auto prefix = ParsePrefix(value);
    if (!prefix) return {false, Verdict::kPermError};
    return {prefix->Contains(*address), {}};
  }

  if (keyword == "a") {
    // A prefix length after the name has no effect.
    const std::string_view name = value.empty() ? domain : value.substr(0, value.find('/'));
    return matchHost(ctx, client, name);
  }

  // The value after "mx" is not used; the exchangers of the current domain are always looked up.
  if (keyword == "mx") return matchMX(ctx, client, domain);

  if (keyword == "exists") {
    auto addresses = resolver_->LookupHost(ctx, value);
    if (!addresses) return {false, Verdict::kTempError};
    return {!addresses->empty(), {}};
  }

  if (keyword == "include") {
    // Only a nested pass counts as a match, and then the include's own qualifier applies. Fail,
    // soft fail, neutral and none all just fail to match.
    const Verdict nested = evaluateNamed(ctx, client, value);
    if (nested == Verdict::kPass) return {true, {}};
    if (nested == Verdict::kPermError) return {false, Verdict::kPermError};
    if (nested == Verdict::kTempError) return {false, Verdict::kTempError};
    return {false, {}};
  }

  if (keyword == "redirect") {
    // Only a temporary failure of the named record reaches the outcome; any
    // other result lets evaluation go on with the next term.
    const Verdict nested = evaluateNamed(ctx, client, value);
    if (nested == Verdict::kTempError) return {false, Verdict::kTempError};
    return {false, {}};
  }

  // "ptr" and every unknown term (modifiers such as "redirect=" included).
  return {false, Verdict::kPermError};
}

Verdict Checker::evaluateNamed(const base::Context& ctx, std::span<const uint8_t> client,
                               std::string_view domain) {
  // Unlike the top-level record, nested strings are tested untrimmed, and having no policy here is
  // a permanent error rather than none.
  auto txts = resolver_->LookupTXT(ctx, domain);
  if (!txts) return Verdict::kTempError;
  const std::string* record = FirstPolicy(*txts, /*trim=*/false);
  if (record == nullptr) return Verdict::kPermError;
  return evaluate(ctx, client, domain, parsePolicy(*record));
}

Checker::TermResult Checker::matchHost(const base::Context& ctx, std::span<const uint8_t> client,
                                       std::string_view name) const {
  // The lookup comes first, so a DNS failure is reported as temporary even when the client bytes
  // could not have matched anyway.
  auto addresses = resolver_->LookupHost(ctx, name);
  if (!addresses) return {false, Verdict::kTempError};
  const auto address = base::IPFromBytes(client);
  if (!address) return {false, {}};
  for (const std::string& text : *addresses) {
    if (base::ParseIP(text) == address) return {true, {}};
  }
  return {false, {}};
}

Checker::TermResult Checker::matchMX(const base::Context& ctx, std::span<const uint8_t> client,
                                     std::string_view domain) const {
  auto hosts = resolver_->LookupMX(ctx, domain);
  if (!hosts) return {false, Verdict::kTempError};
  const auto address = base::IPFromBytes(client);
  // Every exchanger's addresses are still looked up when the client bytes form no address; in that
  // case none of them can match.
  for (const MX& mx : *hosts) {
    auto addresses = resolver_->LookupHost(ctx, mx.Host);
    if (!addresses) continue;  // one unreachable exchanger does not spoil the rest
    for (const std::string& text : *addresses) {
      if (address && base::ParseIP(text) == address) return {true, {}};
    }
  }
  return {false, {}};
}

}  // namespace spf
