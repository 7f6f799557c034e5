// DMARC policy records: the tag reader on one record, and the lookup over
// a resolver that answers with the input's lines as TXT records.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/base/context.h"
#include "internal/dmarc/policy.h"

namespace {

class LinesResolver final : public dmarc::Resolver {
 public:
  explicit LinesResolver(std::vector<std::string> records) : records_(std::move(records)) {}
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view) const override {
    if (records_.empty())
      return base::Fail(base::Error("no such name", base::ErrorKind::kNotFound));
    return records_;
  }

 private:
  std::vector<std::string> records_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::vector<std::string> records;
  while (!input.Empty() && records.size() < 8) records.emplace_back(input.Line());
  for (const auto& record : records) dmarc::parsePolicy(record, "example.com");

  dmarc::Evaluator evaluator(std::make_shared<LinesResolver>(records));
  evaluator.LookupPolicy(base::Context::Background(), "example.com");
  return 0;
}
