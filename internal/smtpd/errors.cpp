/*
 * Parses and prints RFC 3463 enhanced codes, and turns SMTP and plain session errors into text for
 * logs.
 */
#include "internal/smtpd/errors.h"

#include <fmt/format.h>

#include <charconv>

namespace smtpd {

std::optional<EnhancedCode> EnhancedCode::Parse(std::string_view text) {
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(0, dot);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        parts[i] < 0) {
      return std::nullopt;
    }
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return EnhancedCode{parts[0], parts[1], parts[2]};
}

std::string EnhancedCode::Text() const { return fmt::format("{}.{}.{}", klass, subject, detail); }

std::string SmtpError::Text() const { return fmt::format("SMTP error {:03d}: {}", code, message); }

std::string SessionError::Message() const {
  if (const SmtpError* smtp = Smtp()) return smtp->Text();
  return std::get<base::Error>(error_).Message();
}

std::string MessageTooLargeText() {
  return SmtpError{552, {5, 3, 4}, "Maximum message size exceeded"}.Text();
}

}  // namespace smtpd
