// Test helper: dkimpy (python3-dkim under Debian's own python3) as a peer
// that signs and verifies, one interpreter run per batch of messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dkim::testing {

// The test data python3-dkim ships.
inline constexpr std::string_view kDkimpyData = "/usr/lib/python3/dist-packages/dkim/tests/data";

// dkimpy's verdict on the topmost signature of each message, with `record`
// as the answer to every key lookup. A failed run is a test failure.
std::vector<bool> dkimpyVerifies(const std::string& record,
                                 const std::vector<std::string>& messages);

struct DkimpySignJob {
  std::string message;
  std::string header;  // "relaxed" or "simple"
  std::string body;
  bool length = false;  // add l=
};

// The DKIM-Signature field (with its CRLF) dkimpy makes for each job, with
// the PKCS#1 PEM private key, the selector and the domain.
std::vector<std::string> dkimpySign(const std::string& privatePEM, const std::string& selector,
                                    const std::string& domain,
                                    const std::vector<DkimpySignJob>& jobs);

}  // namespace dkim::testing
