// Parsing of SMTP command lines: the verb, the MAIL/RCPT path with its
// parameters, the BDAT arguments; and the cleaning of reply texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace smtpd {

struct Command {
  std::string verb;  // upper case
  std::string arg;   // the rest, trimmed
};
Command SplitCommand(std::string_view line);

struct Param {
  std::string key;  // upper case
  std::optional<std::string> value;
};

struct PathArg {
  std::string address;  // without angle brackets or source route
  std::vector<Param> params;
};

// Parses "FROM:<address> params" (keyword "FROM") or "TO:<address> params".
// Angle brackets may be left out around an address without spaces; a
// source route ("@a,@b:user@c") is dropped as RFC 5321 asks.
base::Result<PathArg> ParsePathArg(std::string_view arg, std::string_view keyword);

struct BdatArg {
  uint64_t size = 0;
  bool last = false;
};
// "size" or "size LAST".
std::optional<BdatArg> ParseBdatArg(std::string_view arg);

// Parses a decimal number of at most 18 digits (no sign, no spaces).
std::optional<uint64_t> ParseDecimal(std::string_view text);

// A reply text that cannot break the reply's framing: control characters,
// line ends above all, become spaces.
std::string CleanReplyText(std::string_view text);

}  // namespace smtpd
