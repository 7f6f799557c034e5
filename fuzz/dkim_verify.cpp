// DKIM verification of a hostile message against a hostile key: the first
// input line is the key record every TXT lookup answers with (empty: no
// record), the rest is the message with its DKIM-Signature fields. The
// signature tag lists, the key record, b= and bh= decoding, both
// canonicalizations and the RSA check all see outside bytes.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/base/context.h"
#include "internal/dkim/verify.h"

namespace {

class KeyResolver final : public dkim::Resolver {
 public:
  explicit KeyResolver(std::string record) : record_(std::move(record)) {}
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   std::string_view) const override {
    if (record_.empty()) return base::Fail(base::Error("no such name", base::ErrorKind::kNotFound));
    return std::vector<std::string>{record_};
  }

 private:
  std::string record_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::string record(input.Line());
  const std::string_view message = input.Rest();

  dkim::parseDKIMTags(record);
  dkim::parseDKIMPublicKey({record});
  dkim::mustBase64Decode(record);

  dkim::Verifier verifier(std::make_shared<KeyResolver>(std::move(record)));
  // The moment the seed signatures were made, so they pass and keep passing.
  verifier.SetClock([] { return int64_t{1797253000}; });
  for (const auto& result : verifier.Verify(base::Context::Background(), message)) {
    fuzz::Echo(result.Domain + " " + std::string(dkim::VerdictText(result.Result)) + " " +
               result.Reason);
  }
  return 0;
}
