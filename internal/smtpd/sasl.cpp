#include "internal/smtpd/sasl.h"

#include <openssl/evp.h>

namespace smtpd {
namespace {

class PlainServer final : public SaslServer {
 public:
  explicit PlainServer(PlainAuthenticator authenticate) : authenticate_(std::move(authenticate)) {}

  SessionResult<Step> Next(std::optional<std::string_view> response) override {
    if (done_) return std::unexpected(base::Error(std::string(kErrUnexpectedClientResponse)));
    if (!response) return Step{};  // ask for the credentials with an empty challenge
    std::string_view text = *response;
    size_t first = text.find('\0');
    size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
    if (second == std::string_view::npos || text.find('\0', second + 1) != std::string_view::npos) {
      return std::unexpected(base::Error(std::string(kErrInvalidResponse)));
    }
    done_ = true;
    auto checked = authenticate_(text.substr(0, first), text.substr(first + 1, second - first - 1),
                                 text.substr(second + 1));
    if (!checked) return std::unexpected(checked.error());
    return Step{.challenge = {}, .done = true};
  }

 private:
  PlainAuthenticator authenticate_;
  bool done_ = false;
};

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::unique_ptr<SaslServer> NewPlainServer(PlainAuthenticator authenticate) {
  return std::make_unique<PlainServer>(std::move(authenticate));
}

std::string EncodeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Char(text[i])) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace smtpd
