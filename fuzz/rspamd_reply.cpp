// The content scanner's reply as the scanner's HTTP interface (or anything
// answering in its place) returns it: the JSON body goes through the
// production Scan path over a client that returns the input. The first
// byte picks the HTTP status. Any reply must end in a verdict, without a
// crash or a hang.
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "internal/antispam/http_client.h"
#include "internal/antispam/rspamd.h"
#include "internal/base/context.h"

namespace {

class CannedClient final : public antispam::HTTPClient {
 public:
  CannedClient(long status, std::string body) : status_(status), body_(std::move(body)) {}
  base::Result<antispam::HTTPResponse> Post(const base::Context&, std::string_view,
                                            const antispam::HTTPHeaders&,
                                            std::string_view) const override {
    return antispam::HTTPResponse{status_, body_};
  }

 private:
  long status_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const long status = (input.Byte() & 7) == 7 ? 500 : 200;
  antispam::RspamdScanner scanner;
  scanner.URL = "http://127.0.0.1:11333";
  scanner.Client = std::make_shared<CannedClient>(status, std::string(input.Rest()));
  const antispam::Verdict verdict =
      scanner.Scan(base::Context::Background(), "Subject: x\r\n\r\nbody\r\n");
  fuzz::Echo(std::string(antispam::ActionText(verdict.Action)) + " " + verdict.Reason);
  return 0;
}
