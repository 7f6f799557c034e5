// The DNSSEC-validated facts DANE needs for outbound delivery: whether a
// recipient domain's MX records are secure, and the TLSA records of a mail
// exchanger. The daemon's answers come from the validating resolver;
// tests hand in their own.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dane/validator.h"

namespace outbound {

class DANELookup {
 public:
  virtual ~DANELookup() = default;
  virtual base::Result<dane::Security> MXSecurity(const base::Context& ctx,
                                                  std::string_view domain) = 0;
  virtual base::Result<dane::HostTLSA> TLSA(const base::Context& ctx, std::string_view host) = 0;
};

class ValidatorLookup : public DANELookup {
 public:
  explicit ValidatorLookup(std::shared_ptr<const dane::Validator> validator)
      : validator_(std::move(validator)) {}
  base::Result<dane::Security> MXSecurity(const base::Context& ctx,
                                          std::string_view domain) override {
    return dane::MXSecurity(*validator_, ctx, domain);
  }
  base::Result<dane::HostTLSA> TLSA(const base::Context& ctx, std::string_view host) override {
    return dane::LookupTLSA(*validator_, ctx, host);
  }

 private:
  std::shared_ptr<const dane::Validator> validator_;
};

}  // namespace outbound
