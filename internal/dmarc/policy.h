// DMARC policy records: finding a domain's record in DNS and reading its
// tags. The record is looked up at the exact domain only (no fallback to an
// organizational domain), the first "v=DMARC1" string wins, and tag values
// are taken as they come.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace dmarc {

// How closely an authenticated domain must match the author's domain
// (aspf= and adkim=): relaxed allows the same organizational domain.
enum class Alignment { kRelaxed, kStrict };

struct Policy {
  std::string Domain;           // as looked up, case kept
  std::string Version;          // always "DMARC1"
  std::string Policy;           // p=, lower case, may be empty
  std::string SubdomainPolicy;  // sp=, lower case; p= when absent
  Alignment AlignmentSPF = Alignment::kRelaxed;
  Alignment AlignmentDKIM = Alignment::kRelaxed;
  int Percent = 100;  // pct=, published in reports but not applied
  std::vector<std::string> ReportURI;
  std::vector<std::string> FailureReportURI;
};

// The DNS this package needs.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Each TXT record's character strings joined into one.
  virtual base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                           std::string_view name) const = 0;
};

// Looks up policies; holds only its resolver, so calls may run concurrently.
class Evaluator {
 public:
  // Over the system's stub resolver.
  Evaluator();
  explicit Evaluator(std::shared_ptr<const Resolver> resolver);

  // The policy published for domain, or nothing (and no error) when the
  // domain publishes no DMARC record.
  base::Result<std::optional<Policy>> LookupPolicy(const base::Context& ctx,
                                                   std::string_view domain) const;

 private:
  std::shared_ptr<const Resolver> resolver_;
};

// Reads the tags of a record; never fails.
Policy parsePolicy(std::string_view record, std::string_view domain);

}  // namespace dmarc
