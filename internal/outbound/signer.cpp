#include "internal/outbound/signer.h"

namespace outbound {

base::Result<std::string> dkimSigner::Sign(const base::Context& /*ctx*/, std::string_view message,
                                           std::string_view sender) {
  return inner_.Sign(message, sender);
}

std::shared_ptr<Signer> NewDKIMSigner(dkim::Signer inner) {
  return std::make_shared<dkimSigner>(std::move(inner));
}

}  // namespace outbound
