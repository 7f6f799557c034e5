// TXTOver: the system resolver behind a check's own TXT-lookup interface.
// DKIM verification and DMARC policy lookup each declare the small
// interface they need (a class with a virtual `LookupTXT(context, name)
// const`); in the running system both are answered the same way, by this
// one adapter.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dns/system_resolver.h"

namespace dns {

template <typename Interface>
class TXTOver final : public Interface {
 public:
  explicit TXTOver(std::shared_ptr<const SystemResolver> inner) : inner_(std::move(inner)) {}

  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) const override {
    return inner_->LookupTXT(ctx, name);
  }

 private:
  std::shared_ptr<const SystemResolver> inner_;
};

// The interface answered by the process-wide system resolver.
template <typename Interface>
std::shared_ptr<const Interface> PlatformTXT() {
  return std::make_shared<TXTOver<Interface>>(Platform());
}

}  // namespace dns
