// Tokenizer: one cursor over a command's arguments as the command reader
// assembled them (a literal inlined as "{n}" CR LF and its n bytes, "{n+}"
// for a non-synchronising one), reading the pieces of the IMAP grammar that
// the commands are made of. Every reader either takes its piece and
// returns it, or takes nothing and fails, so a command can try the next
// form or answer its own error.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : rest_(text) {}

  std::string_view Rest() const { return rest_; }
  bool AtEnd() const { return rest_.empty(); }
  bool Peek(char c) const { return !rest_.empty() && rest_.front() == c; }
  // Takes c when it comes next.
  bool Char(char c);

  // Exactly one blank, as the grammar's SP.
  bool SP() { return Char(' '); }
  // A run of blanks and tabs; false when there was none. The commands that
  // always took their arguments apart at any run of blanks keep doing so.
  bool Blanks();
  void SkipBlanks() { (void)Blanks(); }
  // Whether only blanks are left.
  bool OnlyBlanksLeft() const;

  // 1*ATOM-CHAR. Bytes above 127 count as atom characters, so a client's
  // unquoted UTF-8 is not refused.
  std::optional<std::string> Atom();
  // A quoted string. A backslash takes the next character as it is (\" and
  // \\ are the escapes the grammar names; others are let through); CR, LF
  // and NUL cannot stand in one.
  std::optional<std::string> Quoted();
  // "{n}" or "{n+}", CR LF and n bytes.
  std::optional<std::string> Literal();
  // A quoted string or a literal.
  std::optional<std::string> String();
  // An atom (with "]" allowed) or a string.
  std::optional<std::string> AString();
  // NIL (an empty inner value) or a string.
  std::optional<std::optional<std::string>> NString();
  // An astring naming a mailbox: INBOX in any case is "INBOX".
  std::optional<std::string> Mailbox();
  // A LIST pattern: atom characters with "%", "*" and "]", or a string.
  std::optional<std::string> ListMailbox();
  // The bytes up to the next blank or one of `stops` (at least one): for
  // the arguments that the commands read loosely and check themselves, such
  // as a sequence set that FETCH and STORE accept with out-of-range numbers,
  // or a search key.
  std::optional<std::string> Word(std::string_view stops = "");

  // A number of at most 32 bits, and one greater than zero.
  std::optional<uint32_t> Number();
  std::optional<uint32_t> NzNumber();
  // A sequence set in the grammar's form (nz-numbers or "*", ranges with
  // ":", comma separated), as text for sets.h to resolve against a mailbox.
  std::optional<std::string> SequenceSet();

  // "(" [word *(SP word)] ")" with atoms as the words: a STATUS item list.
  std::optional<std::vector<std::string>> AtomList();
  // "(" [flag *(SP flag)] ")": each flag a keyword atom or "\" and an atom,
  // kept as written (with its backslash).
  std::optional<std::vector<std::string>> FlagList();

  // A date ("1-Feb-1994", quoted or not) as days since 1970-01-01.
  std::optional<int64_t> Date();
  // A quoted date-time ("01-Feb-1994 21:05:00 +0100") as seconds since the
  // epoch.
  std::optional<std::time_t> DateTime();

 private:
  // "(" [item *(SP item)] ")".
  template <typename Read>
  std::optional<std::vector<std::string>> parenList(Read read);

  std::string_view rest_;
};

// Whether the calendar day exists.
bool isValidDay(int year, unsigned month, unsigned day);
// Whether the text is a sequence set in the grammar's form.
bool isSequenceSet(std::string_view text);
// The day a date-text ("1-Feb-1994") names, as days since 1970-01-01.
std::optional<int64_t> parseDate(std::string_view text);
// Days since 1970-01-01 of a calendar day.
int64_t daysFromCivil(int year, unsigned month, unsigned day);
// 1..12 for a three-letter English month name in any case, else 0.
unsigned monthNumber(std::string_view name);

}  // namespace imap
