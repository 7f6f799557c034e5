// SEARCH criteria: the search-key grammar parsed into a tree once per
// command, then evaluated per message. Parsing is strict: an unknown key, a
// missing or malformed argument, an unbalanced parenthesis or trailing text
// is an error, so no key is ever silently read as matching everything.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/imap/flags.h"
#include "internal/imap/sets.h"

namespace imap {

// The charsets a search string may be given in, as BADCHARSET lists them.
inline constexpr std::string_view kSearchCharsets = "US-ASCII UTF-8";
// How deep parentheses, NOT and OR may nest, and how many keys one search
// may hold (NOT, OR and a group each count as one): the parser recurses per
// level and every key costs per message.
inline constexpr int kMaxSearchDepth = 32;
inline constexpr int kMaxSearchKeys = 256;

// What the evaluator may ask of one message. header and text are called at
// most once per Matches call and only when a key needs them, so the caller
// can read the file lazily; the views must stay valid for that call.
// Without a header function the header block of the text is used.
struct SearchMessage {
  uint32_t seq = 0;
  uint32_t uid = 0;
  const FlagSet& flags;  // effective flags, names without the backslash ("Seen")
  bool recent = false;
  uint64_t size = 0;                         // RFC822.SIZE
  std::time_t internal_date = 0;             // seconds since the epoch
  std::function<std::string_view()> header;  // the header block, CR LF line ends
  std::function<std::string_view()> text;    // the whole message, header and body
};

// Parsed criteria: a tree of keys, ANDed at the top. Immutable, cheap to copy.
class SearchProgram {
 public:
  struct Node;  // defined where it is parsed and evaluated

  bool Matches(const SearchMessage& message) const;
  // Whether some key reads the header (header fields, SENT*) or the whole
  // text (BODY, TEXT); a caller may use this to pick what it reads.
  bool NeedsHeader() const { return needsHeader_; }
  bool NeedsText() const { return needsText_; }

 private:
  friend base::Result<SearchProgram> ParseSearch(std::string_view, uint32_t, uint32_t);
  std::shared_ptr<const Node> root_;
  bool needsHeader_ = false;
  bool needsText_ = false;
};

// Parses the criteria that follow "SEARCH " (or "UID SEARCH "), literals
// inlined as the command reader leaves them ("{n}" CR LF and n bytes).
// messageCount resolves "*" in sequence sets, maxUID in UID sets.
// An unsupported CHARSET fails with kind kNotFound (IsBadCharset; answer
// NO [BADCHARSET]); every other error has kind kInvalidArgument (answer
// BAD). Error texts are fit to show to the client.
base::Result<SearchProgram> ParseSearch(std::string_view criteria, uint32_t messageCount,
                                        uint32_t maxUID);
inline bool IsBadCharset(const base::Error& error) { return error.Is(base::ErrorKind::kNotFound); }

}  // namespace imap
