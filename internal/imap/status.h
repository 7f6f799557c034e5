// The STATUS item list, shared by STATUS and LIST's RETURN (STATUS ...).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/imap/tokenizer.h"

namespace imap {

// "(" item *(SP item) ")" with every item one this server answers
// (MESSAGES, RECENT, UIDNEXT, UIDVALIDITY, UNSEEN, SIZE), in upper case and
// in the order given. Nothing for an empty list or an unknown item.
std::optional<std::vector<std::string>> parseStatusItems(Tokenizer& args);

}  // namespace imap
