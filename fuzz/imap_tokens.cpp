// IMAP command arguments as a client sends them, through the tokenizer every
// command reads with. Whatever the bytes, each reader either takes a piece
// from the front or takes nothing; a string written by the response writer
// reads back as the same bytes.
#include <cstdlib>

#include "fuzz/support.h"
#include "internal/imap/tokenizer.h"
#include "internal/imap/writer.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The reader took a prefix when it succeeded and nothing when it failed.
template <typename Read>
void Check(std::string_view text, Read read) {
  imap::Tokenizer tokens(text);
  const bool took = read(tokens).has_value();
  const std::string_view rest = tokens.Rest();
  Require(rest.data() + rest.size() == text.data() + text.size());
  Require(took ? rest.size() <= text.size() : rest.size() == text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using T = imap::Tokenizer;
  Check(text, [](T& t) { return t.Atom(); });
  Check(text, [](T& t) { return t.AString(); });
  Check(text, [](T& t) { return t.NString(); });
  Check(text, [](T& t) { return t.Mailbox(); });
  Check(text, [](T& t) { return t.ListMailbox(); });
  Check(text, [](T& t) { return t.NzNumber(); });
  Check(text, [](T& t) { return t.SequenceSet(); });
  Check(text, [](T& t) { return t.AtomList(); });
  Check(text, [](T& t) { return t.FlagList(); });
  Check(text, [](T& t) { return t.Date(); });
  Check(text, [](T& t) { return t.DateTime(); });

  // A command's arguments one after another, as a command reads them.
  imap::Tokenizer tokens(text);
  while (!tokens.AtEnd()) {
    const size_t before = tokens.Rest().size();
    if (!tokens.AString() && !tokens.FlagList()) (void)tokens.Word("()");
    tokens.SkipBlanks();
    if (tokens.Rest().size() == before) break;
  }

  const std::string written = imap::imapString(text);
  imap::Tokenizer back(written);
  Require(back.AString() == text && back.AtEnd());
  return 0;
}
