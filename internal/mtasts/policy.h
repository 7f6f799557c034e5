// MTA-STS (RFC 8461) texts: the "_mta-sts" TXT record that announces a
// policy and its id, the policy document a domain serves over HTTPS, and
// the match of a mail exchanger against the policy's mx patterns. Both
// texts come from outside and are read strictly: anything that does not
// follow the grammar is refused, and the sender then goes on as if the
// domain had no policy (or keeps the one it has cached).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace mtasts {

// The largest policy document read; a bigger one is refused.
inline constexpr size_t kMaxPolicyBytes = 64 * 1024;
// The longest lifetime a policy may claim (about a year).
inline constexpr int64_t kMaxMaxAge = 31557600;

enum class Mode { kNone, kTesting, kEnforce };
std::string_view ModeName(Mode mode);  // "none", "testing", "enforce"
base::Result<Mode> ParseMode(std::string_view text);

struct Policy {
  Mode mode = Mode::kNone;
  std::vector<std::string> mx{};  // patterns as served, lower-cased
  int64_t max_age = 0;            // seconds
};

// The policy document: "key: value" lines ended by LF or CRLF, with
// version STSv1, one mode, one max_age and, unless the mode is none, at
// least one mx pattern. Unknown keys are skipped as the format asks.
base::Result<Policy> ParsePolicy(std::string_view text);

// The id of a TXT record "v=STSv1; id=...; ...", or an error when it is
// not one.
base::Result<std::string> ParseRecord(std::string_view text);

// The one policy record among a name's TXT records: records that do not
// start with "v=STSv1" are not ours; no record, or more than one, or one
// that does not parse, is an error (the domain has no usable policy).
base::Result<std::string> RecordID(const std::vector<std::string>& records);

// Whether name is a host name of dot-separated labels (letters, digits,
// inner hyphens), as policies name mail exchangers and as the policy's own
// host is built from the recipient domain.
bool IsHostName(std::string_view name);

// Whether host (trailing dot allowed, any case) matches pattern: the same
// name, or for "*.example.com" one label in front of example.com.
bool MatchesMX(std::string_view pattern, std::string_view host);
// Whether any pattern of the policy matches.
bool AllowsMX(const Policy& policy, std::string_view host);

}  // namespace mtasts
