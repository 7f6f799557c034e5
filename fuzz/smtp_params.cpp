// SMTP command-line parsing: the verb split, the MAIL FROM / RCPT TO path
// with its parameters, BDAT's arguments and the reply-text cleaner. The
// first byte picks the keyword, the rest is the argument as a client sends it.
#include <cstdlib>

#include "fuzz/support.h"
#include "internal/smtpd/syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view keyword = (input.Byte() & 1) ? "TO" : "FROM";
  const std::string_view line = input.Rest();

  const smtpd::Command command = smtpd::SplitCommand(line);
  smtpd::ParsePathArg(command.arg, keyword);
  smtpd::ParsePathArg(line, keyword);
  if (auto bdat = smtpd::ParseBdatArg(command.arg)) {
    if (bdat->size > 999999999999999999ULL) std::abort();
  }
  smtpd::ParseDecimal(line);
  // The cleaned text must be safe to put in a reply line.
  for (char c : smtpd::CleanReplyText(line)) {
    if (c == '\r' || c == '\n') std::abort();
  }
  return 0;
}
