// DNSSEC-validated look-ups for DANE (RFC 7672), over libunbound: a
// validating resolver of its own, starting from a trust anchor (the root
// key, or a test zone's key), never the stub resolver of resolv.conf,
// whose AD bit proves nothing. Each answer says whether it is secure,
// insecure (no chain of trust reaches it) or bogus (the chain is broken:
// an attack or a broken zone).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/tls.h"

struct ub_ctx;

namespace dane {

// The root trust anchor as Debian's dns-root-data installs it.
inline constexpr std::string_view kRootAnchorFile = "/usr/share/dns/root.key";

enum class Security { kInsecure, kSecure, kBogus };
std::string_view SecurityName(Security security);  // "insecure", "secure", "bogus"

struct Answer {
  Security security = Security::kInsecure;
  // The records' data in wire form; empty when the name or type does not
  // exist.
  std::vector<std::string> rdata;
  std::string why_bogus;  // libunbound's reason, for a bogus answer
};

struct ValidatorOptions {
  // Files of trust anchors in zone-file form, and anchors given as text
  // ("example. IN DS ..." or "example. IN DNSKEY ...").
  std::vector<std::string> AnchorFiles{std::string(kRootAnchorFile)};
  std::vector<std::string> Anchors{};
  // Zones asked directly at a server ("ip@port"), for tests; without them
  // the resolver recurses from the root.
  std::vector<std::pair<std::string, std::string>> Stubs{};
};

class Validator {
 public:
  static base::Result<std::shared_ptr<Validator>> New(ValidatorOptions options);
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // One question under the context's deadline and stop token.
  base::Result<Answer> Resolve(const base::Context& ctx, std::string_view name, int type) const;

  explicit Validator(ValidatorOptions options) : options_(std::move(options)) {}

 private:
  // Contexts are used by one look-up at a time and kept for their caches.
  base::Result<ub_ctx*> take() const;
  void giveBack(ub_ctx* ctx) const;

  ValidatorOptions options_;
  mutable std::mutex mu_;
  mutable std::vector<ub_ctx*> idle_;
};

// What DANE asks of one mail exchanger.
struct HostTLSA {
  Security security = Security::kInsecure;
  std::vector<net::TLSARecord> records;  // secure and present: DANE applies
  std::string detail;                    // why bogus
};

// Whether the domain's MX records are secure: only then do the TLSA
// records of its hosts count (RFC 7672 section 2.2.1).
base::Result<Security> MXSecurity(const Validator& validator, const base::Context& ctx,
                                  std::string_view domain);

// The TLSA records at _25._tcp.<host>.
base::Result<HostTLSA> LookupTLSA(const Validator& validator, const base::Context& ctx,
                                  std::string_view host);

// The TLSA record data in wire form, or an error when it is too short.
base::Result<net::TLSARecord> ParseTLSA(std::string_view rdata);

}  // namespace dane
