// What the deliverer needs to sign a message, and the adapter that puts the
// DKIM signer of the sending domains behind it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dkim/sign.h"

namespace outbound {

class Signer {
 public:
  virtual ~Signer() = default;
  // The message signed for the domain of sender, or the message unchanged
  // when that domain has no key. The deliverer sends the unsigned message
  // when this fails.
  virtual base::Result<std::string> Sign(const base::Context& ctx, std::string_view message,
                                         std::string_view sender) = 0;
};

// The signer over the DKIM keys of the sending domains.
std::shared_ptr<Signer> NewDKIMSigner(dkim::Signer inner);

}  // namespace outbound
