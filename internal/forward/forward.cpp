/*
 * Expands an address through nested groups depth first. Each address reached is sorted into the
 * local, external or unknown list, keeping the spelling it was given in.
 */
#include "internal/forward/forward.h"

#include <set>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace forward {
namespace {

class Walk {
 public:
  explicit Walk(Directory& directory) : directory_(directory) {}

  void Visit(std::string_view address, int depth) {
    const std::string key = base::ToLower(base::TrimSpace(address));
    // Repeats are matched on the trimmed lower-case form and dropped with a log line, which also
    // ends cycles.
    if (seen_.contains(key)) {
      base::Logf("[forward] cycle/overflow: dropping {}", address);
      return;
    }
    // The depth check comes after the seen check and before marking, so an address that is too
    // deep is dropped without a log and stays unmarked.
    if (depth > kMaxDepth) return;
    seen_.insert(key);

    const size_t at = key.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == key.size()) {
      result_.Unknown.emplace_back(address);
      return;
    }
    const std::string local = key.substr(0, at), domain = key.substr(at + 1);
    if (!directory_.IsLocalDomain(domain)) {
      result_.External.emplace_back(address);
      return;
    }
    auto members = directory_.GroupMembers(domain, local);
    if (!members) {
      // A failed lookup is treated as "no group": the address may still be a mailbox.
      base::Logf("[forward] group lookup {}: {}", address, members.error());
    } else if (members->has_value()) {
      for (const std::string& member : **members) Visit(base::TrimSpace(member), depth + 1);
      return;
    }
    if (directory_.HasUser(key)) {
      result_.Local.emplace_back(address);
    } else {
      result_.Unknown.emplace_back(address);
    }
  }

  Expansion Take() { return std::move(result_); }

 private:
  Directory& directory_;
  std::set<std::string> seen_;
  Expansion result_;
};

}  // namespace

Expansion Expand(Directory& directory, std::string_view address) {
  Walk walk(directory);
  walk.Visit(address, 0);
  return walk.Take();
}

}  // namespace forward
