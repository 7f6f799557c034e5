// Checks every DKIM-Signature field of an incoming message and reports one
// result per signature. Narrower than the full standard on purpose: only
// rsa-sha256 and q=dns/txt, only p= of the key record is read, l= counts
// only when shorter than the body, and signatures older than 30 days fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dkim/canonical.h"
#include "internal/dkim/result.h"
#include "internal/dkim/rsa.h"

namespace dkim {

// The DNS this package needs. Errors of kind kNotFound mean no such name or
// no TXT records; every error counts as temporary here.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The TXT records at the name, each record's strings joined.
  virtual base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                           std::string_view name) const = 0;
};

// Signatures after this many in one message are not evaluated.
inline constexpr size_t kMaxSignatures = 8;

class Verifier {
 public:
  using Clock = std::function<int64_t()>;  // the current Unix time in seconds

  // The system's resolver, a 10-minute future tolerance and a 30-day
  // maximum age: the verifier the MX pipeline uses.
  Verifier();
  explicit Verifier(std::shared_ptr<const Resolver> resolver);

  // Replaces the system clock; tests check old signatures against the time
  // they were made.
  void SetClock(Clock now) { now_ = std::move(now); }

  // One result per DKIM-Signature field in header order, at most
  // kMaxSignatures of them, or a single "none" (no signature) or
  // "permerror" (no header/body split) result. Once the context ends the
  // remaining signatures are temperror without being evaluated.
  std::vector<VerificationResult> Verify(const base::Context& ctx, std::string_view message) const;

 private:
  struct bodyCache;
  VerificationResult verifyOne(const base::Context& ctx, const headerField& signature,
                               const std::vector<headerField>& fields, std::string_view body,
                               bodyCache& cache) const;

  std::shared_ptr<const Resolver> resolver_;
  std::chrono::seconds futureTolerance_ = std::chrono::minutes(10);
  std::chrono::seconds maxAge_ = std::chrono::days(30);
  Clock now_;
};

// The tag=value list of a DKIM-Signature value or key record; a later
// duplicate replaces an earlier one, names are case-sensitive.
using tagList = std::map<std::string, std::string, std::less<>>;
tagList parseDKIMTags(std::string_view text);

// RSA keys shorter than this do not verify.
inline constexpr int kMinKeyBits = 1024;

// The first RSA public key of at least kMinKeyBits among the TXT strings'
// p= tags.
base::Result<PKey> parseDKIMPublicKey(const std::vector<std::string>& txts);

// b= to bytes: white space dropped, padded Base64, else unpadded; empty when
// neither decodes.
std::string mustBase64Decode(std::string_view text);

}  // namespace dkim
