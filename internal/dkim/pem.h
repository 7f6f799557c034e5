// PEM armour for the key texts we store and import.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dkim {

struct pemBlock {
  std::string type;     // the word(s) after "BEGIN", e.g. "RSA PRIVATE KEY"
  std::string headers;  // the "Name: value" lines before the data, as written
  std::string der;      // the decoded contents
};

// The first PEM block in the text, or none when there is no readable block.
std::optional<pemBlock> decodePEM(std::string_view text);

// Armours DER as PEM of the given type (64-column lines, final newline).
base::Result<std::string> encodePEM(std::string_view type, std::string_view der);

}  // namespace dkim
