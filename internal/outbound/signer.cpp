#include "internal/outbound/signer.h"

namespace outbound {
namespace {

class dkimSigner : public Signer {
 public:
  explicit dkimSigner(dkim::Signer inner) : inner_(std::move(inner)) {}
  // The key lookup runs on the database, whose busy timeout bounds it; the
  // signing itself is local work, so the context has nothing to cut short.
  base::Result<std::string> Sign(const base::Context& /*ctx*/, std::string_view message,
                                 std::string_view sender) override {
    return inner_.Sign(message, sender);
  }

 private:
  dkim::Signer inner_;
};

}  // namespace

std::shared_ptr<Signer> NewDKIMSigner(dkim::Signer inner) {
  return std::make_shared<dkimSigner>(std::move(inner));
}

}  // namespace outbound
