// MTA-STS texts from outside: the policy document a domain serves and the
// "_mta-sts" TXT records, the first line of the input taken as records
// separated by "|", the rest as the document; then the document's mx
// patterns against a few host names.
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/base/text.h"
#include "internal/mtasts/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::vector<std::string> records = base::Split(input.Line(), '|');
  auto id = mtasts::RecordID(records);
  const std::string_view document = input.Rest();
  auto policy = mtasts::ParsePolicy(document);
  if (policy) {
    for (const char* host : {"mx.example.com", "a.b.example.com", "example.com.", ""}) {
      (void)mtasts::AllowsMX(*policy, host);
    }
  }
  fuzz::Echo(id ? "id " + *id : "no id");
  fuzz::Echo(policy ? std::string(mtasts::ModeName(policy->mode)) : policy.error().Message());
  return 0;
}
