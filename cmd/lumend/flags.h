// The entry point's command-line flags, parsed by the usual rules: a flag is
// written with one or two dashes, parsing stops at the first argument that
// is not a flag or after "--", and -h/-help asks for the usage listing.
#pragma once

#include <string>
#include <vector>

struct Flags {
  bool version = false;
  std::vector<std::string> rest;  // the command word and its arguments
};

enum class FlagOutcome { kRun, kHelp, kBadUsage };

struct FlagParse {
  FlagOutcome outcome = FlagOutcome::kRun;
  Flags flags;
  std::string error;  // for kBadUsage: what was wrong, one line
};

FlagParse parseFlags(const std::vector<std::string>& args);

// The listing printed for -h and after a bad flag.
std::string usageText();
