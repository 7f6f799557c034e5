// ID and ENABLE: what client and server tell each other about themselves.
// ID names the server and nothing more (no version, no host); ENABLE
// enables nothing yet, as no extension that needs it is served.
#include "internal/imap/session.h"
#include "internal/imap/tokenizer.h"
#include "internal/imap/writer.h"

namespace imap {
namespace {

// The limits a client's ID list must keep.
constexpr size_t kMaxIDFields = 30;
constexpr size_t kMaxIDFieldName = 30;
constexpr size_t kMaxIDValue = 1024;

// "NIL" or "(" [string SP nstring *(SP string SP nstring)] ")".
bool validIDParams(Tokenizer& args) {
  if (auto nil = args.NString()) return !nil->has_value();  // a string alone is no list
  if (!args.Char('(')) return false;
  for (size_t fields = 0; !args.Char(')'); ++fields) {
    if (fields == kMaxIDFields || (fields > 0 && !args.SP())) return false;
    auto name = args.String();
    if (!name || name->size() > kMaxIDFieldName || !args.SP()) return false;
    auto value = args.NString();
    if (!value || (*value && (*value)->size() > kMaxIDValue)) return false;
  }
  return true;
}

}  // namespace

Session::Next Session::id(const Command& command) {
  Tokenizer args(command.rest);
  args.SkipBlanks();
  if (!validIDParams(args) || !args.OnlyBlanksLeft()) {
    send(fmt::format("{} BAD Invalid ID\r\n", command.tag));
    return Next::kContinue;
  }
  send(fmt::format("* ID ({} {})\r\n", imapString("name"), imapString("lumend")));
  send(fmt::format("{} OK ID completed\r\n", command.tag));
  return Next::kContinue;
}

Session::Next Session::enable(const Command& command) {
  // 1*(SP capability); none of the names is one this server enables.
  Tokenizer args(command.rest);
  args.SkipBlanks();
  bool any = false;
  while (args.Atom()) {
    any = true;
    if (!args.Blanks()) break;
  }
  if (!any || !args.AtEnd()) {
    send(fmt::format("{} BAD Invalid ENABLE\r\n", command.tag));
    return Next::kContinue;
  }
  send("* ENABLED\r\n");
  send(fmt::format("{} OK ENABLE completed\r\n", command.tag));
  return Next::kContinue;
}

}  // namespace imap
