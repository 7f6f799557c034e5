/*
 * Parses lumend's leading command-line flags and returns the rest of the words as the command and
 * its arguments. parseFlags walks the words from the start and stops at the first word that is not
 * a flag, or just after "--". It knows only -version, which may take a boolean, and -h or -help.
 * It returns at the first problem with an outcome and a message, so later words are never looked
 * at. usageText is the matching help text.
 */
#include "cmd/lumend/flags.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace {

// The boolean words a "-version=value" flag accepts.
bool parseBool(const std::string& text, bool& value) {
  // Only these exact spellings count, so "yes" or "on" is rejected as a parse error.
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* word : kTrue) {
    // The comma expression sets value and then returns true. On a failed parse value is left as it
    // was.
    if (text == word) return value = true, true;
  }
  for (const char* word : kFalse) {
    if (text == word) return value = false, true;
  }
  return false;
}

}  // namespace

std::string usageText() {
  return "Usage: lumend [-version] [command [arguments]]\n"
         "  -version\n"
         "    \tprint version and exit\n"
         "Commands:\n"
         "  serve     run the mail daemon (the default)\n"
         "  domain    add, list, onboard and verify hosted domains\n"
         "  account   add and list mail accounts\n"
         "  group     add and list alias groups\n"
         "  dkim      show a domain's DKIM record\n"
         "  queue     show outbound queue statistics\n"
         "  dmarc     import received DMARC reports and send our own\n";
}

// A single or double dash makes no difference: "-version" and "--version=true" are read the same
// way.
FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse parse;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any word that does not start with '-' ends the flags and stays in rest,
    // together with everything after it.
    if (arg.size() < 2 || arg[0] != '-') break;
    // "--" itself is consumed and does not appear in rest.
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Rejects forms such as "---x", "-=1" and "--=1", whose name would be empty or start with a
    // dash or '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parse.outcome = FlagOutcome::kBadUsage;
      parse.error = fmt::format("bad flag syntax: {}", arg);
      return parse;
    }
    std::string value;
    const size_t eq = name.find('=');
    const bool has_value = eq != std::string::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Help wins at once, even as "-h=1", because the value is split off first. Later words are
    // ignored.
    if (name == "h" || name == "help") {
      parse.outcome = FlagOutcome::kHelp;
      return parse;
    }
    if (name != "version") {
      parse.outcome = FlagOutcome::kBadUsage;
      parse.error = fmt::format("flag provided but not defined: -{}", name);
      return parse;
    }
    // With no value the flag means true. "-version=F" sets it to false, and "-version=yes" fails.
    if (!has_value) {
      parse.flags.version = true;
    } else if (!parseBool(value, parse.flags.version)) {
      parse.outcome = FlagOutcome::kBadUsage;
      parse.error =
          fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name);
      return parse;
    }
  }
  // For {"-version", "dmarc", "reports"}, i stops at 1, so rest is {"dmarc", "reports"}.
  parse.flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parse;
}
