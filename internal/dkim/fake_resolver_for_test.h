// Test helper: a DNS resolver answering TXT lookups from a table; names it
// does not know give a "not found" error, as the platform resolver does.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/dkim/verify.h"

namespace dkim::testing {

class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>, std::less<>> records;
  std::map<std::string, base::Error, std::less<>> failures;

  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view name) const override {
    if (auto failure = failures.find(name); failure != failures.end()) {
      return base::Fail(failure->second);
    }
    if (auto found = records.find(name); found != records.end()) return found->second;
    return base::Fail("lookup " + std::string(name) + ": no such host", base::ErrorKind::kNotFound);
  }
};

}  // namespace dkim::testing
