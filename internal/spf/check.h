// Sender Policy Framework evaluation for inbound mail: decides whether the
// connecting client may send for the envelope sender's domain.
//
// The evaluator is deliberately small: the first "v=spf1" string wins, terms
// split at the first ":" only (so "redirect=" and "exp=" are unknown terms),
// no macros, no "ptr", prefix lengths on "a" are ignored, "mx" always uses
// the current domain, a term that cannot be evaluated is skipped, and the
// limits are a nesting depth of 10 and a budget of 100 evaluated terms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/spf/verdict.h"

namespace spf {

// One parsed term of a record.
struct Mechanism {
  std::string Qualifier;  // "+", "-", "~" or "?"
  std::string Keyword;    // lower case
  std::string Value;      // text after the first ":", may be empty

  bool operator==(const Mechanism&) const = default;
};

struct MX {
  std::string Host;  // as the answer gives it (may end in ".")
  uint16_t Pref = 0;
};

// The DNS the checker needs. A name that does not exist, or has no records
// of the asked type, is an error like any other.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Address texts of the name (IPv4 and IPv6).
  virtual base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                            std::string_view name) const = 0;
  virtual base::Result<std::vector<MX>> LookupMX(const base::Context& ctx,
                                                 std::string_view name) const = 0;
  // Each TXT record's character strings joined into one.
  virtual base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                           std::string_view name) const = 0;
};

struct Outcome {
  Verdict result = Verdict::kNone;
  // Why "none" or "temperror"; the record itself when one was evaluated.
  std::string detail;
};

inline constexpr int kDefaultMaxDepth = 10;
inline constexpr int kDefaultMaxTerms = 100;

// A Checker keeps per-check counters, so it serves one check at a time;
// build one per message.
class Checker {
 public:
  // Over the system's stub resolver with the default limits.
  Checker();
  explicit Checker(std::shared_ptr<const Resolver> resolver, int max_depth = kDefaultMaxDepth,
                   int max_terms = kDefaultMaxTerms);

  // client is the connecting address in 4-byte or 16-byte form, empty when
  // unknown. sender is the envelope sender (may be empty); helo is the name
  // the client greeted with, checked when the sender has no domain.
  Outcome Check(const base::Context& ctx, std::span<const uint8_t> client, std::string_view sender,
                std::string_view helo);

 private:
  struct TermResult {
    bool matched = false;
    std::optional<Verdict> error;  // kPermError or kTempError
  };

  Verdict evaluate(const base::Context& ctx, std::span<const uint8_t> client,
                   std::string_view domain, const std::vector<Mechanism>& terms);
  TermResult checkMechanism(const base::Context& ctx, std::span<const uint8_t> client,
                            std::string_view domain, std::string_view qualifier,
                            std::string_view keyword, std::string_view value);
  // Fetches and evaluates the record of a domain named by include or redirect.
  // kPermError when it publishes none, kTempError when the lookup fails.
  Verdict evaluateNamed(const base::Context& ctx, std::span<const uint8_t> client,
                        std::string_view domain);
  TermResult matchHost(const base::Context& ctx, std::span<const uint8_t> client,
                       std::string_view name) const;
  TermResult matchMX(const base::Context& ctx, std::span<const uint8_t> client,
                     std::string_view domain) const;

  std::shared_ptr<const Resolver> resolver_;
  int max_depth_;
  int max_terms_;
  int depth_ = 0;
  int terms_ = 0;
};

// Splits a record into its terms; accepts any text.
std::vector<Mechanism> parsePolicy(std::string_view record);

}  // namespace spf
