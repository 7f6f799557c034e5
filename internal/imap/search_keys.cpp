// SEARCH criteria: a recursive-descent parser over the search-key grammar
// and the evaluator of the tree it builds.
//
// Matching rules:
// - Strings match case-insensitively as substrings, folding ASCII letters
//   only; other bytes (UTF-8 included) must match exactly.
// - Header keys (FROM, TO, CC, BCC, SUBJECT, HEADER) look at every
//   occurrence of the field in the header block, each unfolded. Encoded
//   words are not decoded.
// - BODY and TEXT look at the bytes as stored: no MIME decoding, so a
//   base64 or quoted-printable body matches only in its encoded form.
// - BEFORE, ON and SINCE compare the calendar day of the internal date in
//   UTC. SENTBEFORE, SENTON and SENTSINCE compare the day written in the
//   Date field, ignoring its time and zone; a message whose Date field is
//   missing or unreadable matches none of the three.
#include "internal/imap/search_keys.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/text.h"
#include "internal/imap/fetch_items.h"
#include "internal/imap/parse.h"
#include "internal/imap/tokenizer.h"

namespace imap {

// The tree of parsed criteria. AND, OR and NOT hold their operands in children; a leaf uses only
// the fields its op needs.
struct SearchProgram::Node {
  enum class Op {
    kAnd,
    kOr,
    kNot,
    kAll,
    kFlag,  // name: a flag or keyword the message holds
    kRecent,
    kLarger,   // number
    kSmaller,  // number
    kBefore,   // day, internal date
    kOn,
    kSince,
    kSentBefore,  // day, Date field
    kSentOn,
    kSentSince,
    kHeader,    // name: field, needle
    kBody,      // needle
    kText,      // needle
    kSequence,  // ranges
    kUID,       // ranges
  };
  Op op = Op::kAll;
  std::string name;
  // The needle is folded when parsed, so containsFold has to fold only the message text.
  std::string needle;  // ASCII lower case
  uint64_t number = 0;
  int64_t day = 0;  // days since the epoch
  std::vector<Range> ranges;
  std::vector<Node> children;
};

using Node = SearchProgram::Node;
using Op = Node::Op;

namespace {

// These fold ASCII letters only. Bytes at 0x80 and above pass unchanged, so UTF-8 is compared byte
// for byte.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text holds the lower-case needle, ASCII case folded: a
// Horspool scan, since TEXT runs over whole messages.
bool containsFold(std::string_view text, std::string_view needle) {
  const size_t n = needle.size();
  // An empty needle is found in any text, even an empty one.
  if (n == 0) return true;
  if (text.size() < n) return false;
  // This is the bad-character shift table. Every byte defaults to the needle length n. Each needle
  // byte but the last gets its distance from the end, so for "abc" 'a' shifts 2 and 'b' shifts 1.
  std::array<size_t, 256> skip;
  skip.fill(n);
  for (size_t i = 0; i + 1 < n; ++i) {
    skip[static_cast<unsigned char>(needle[i])] = n - 1 - i;
    // The upper-case form gets the same shift, because the table is looked up with unfolded text
    // bytes.
    skip[static_cast<unsigned char>(upperASCII(needle[i]))] = n - 1 - i;
  }
  // The window moves by the shift of the text byte under the needle's last position. For needle
  // "abc" in "xxAbc", 'A' at index 2 shifts by 2, and the window "Abc" then matches.
  for (size_t at = 0; at + n <= text.size();
       at += skip[static_cast<unsigned char>(text[at + n - 1])]) {
    size_t i = n;
    while (i > 0 && lowerASCII(text[at + i - 1]) == needle[i - 1]) --i;
    if (i == 0) return true;
  }
  return false;
}

// Client text quoted back in an error: printable ASCII only and short, so
// it can never break the response line.
std::string shown(std::string_view text) {
  constexpr size_t kMax = 40;
  std::string out;
  // Only the first 40 bytes are kept, with any byte outside 0x20..0x7e turned into "?". Longer
  // text gets "...".
  for (char c : text.substr(0, kMax)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (text.size() > kMax) out += "...";
  return out;
}

// Every grammar error carries kInvalidArgument. Only the unsupported charset uses kNotFound, so
// the two kinds stay apart.
base::Error syntaxError(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::kInvalidArgument);
}

// The day a Date field value names: "[Mon,] 2 Jan 2006 ..." with the
// obsolete two and three digit years read as RFC 5322 says.
std::optional<int64_t> parseDateFieldDay(std::string_view value) {
  std::vector<std::string_view> words;
  // This takes at most four words, cut at blanks and commas. "Mon, 2 Jan 2006 15:04" yields Mon,
  // 2, Jan and 2006, and the time is never read.
  for (size_t at = 0; at < value.size() && words.size() < 4;) {
    while (at < value.size() && (isBlank(value[at]) || value[at] == ',')) ++at;
    const size_t start = at;
    while (at < value.size() && !isBlank(value[at]) && value[at] != ',') ++at;
    if (at > start) words.push_back(value.substr(start, at - start));
  }
  size_t i = 0;
  // A first word that does not start with a digit is taken as the weekday and skipped. Day, month
  // and year must then all be present.
  if (!words.empty() && !isDigit(words.front().front())) ++i;  // the day of the week
  if (words.size() < i + 3) return std::nullopt;
  const auto day = parseDecimal<unsigned>(words[i]);
  const unsigned month = monthNumber(words[i + 1]);
  const std::string_view yearText = words[i + 2];
  auto year = parseDecimal<int>(yearText);
  // The year must have 2 to 4 digits, so "6" and "02006" are refused.
  if (!day || month == 0 || !year || *year < 0 || yearText.size() < 2 || yearText.size() > 4) {
    return std::nullopt;
  }
  // "49" becomes 2049, "50" becomes 1950, and the three-digit "106" becomes 2006.
  if (yearText.size() == 2) *year += *year < 50 ? 2000 : 1900;
  if (yearText.size() == 3) *year += 1900;
  if (!isValidDay(*year, month, *day)) return std::nullopt;
  return daysFromCivil(*year, month, *day);
}

// One field of a header block, its continuation lines joined on.
struct Field {
  std::string_view name;
  std::string value;
};

std::vector<Field> parseFields(std::string_view header) {
  std::vector<Field> fields;
  bool inField = false;
  while (!header.empty()) {
    // A last line without a newline is taken whole. find returns npos there, and the min turns
    // that into the remaining size.
    const size_t end = std::min(header.find('\n'), header.size());
    std::string_view line = header.substr(0, end);
    header.remove_prefix(std::min(end + 1, header.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The header ends at an empty line, or a line holding only CR; nothing after it is read.
    if (line.empty()) break;  // the blank line that ends the header
    // A continuation is appended with its leading blank kept. Before any field, or after a line
    // without a colon, it is dropped.
    if (isBlank(line.front())) {
      if (inField) fields.back().value.append(line);
      continue;
    }
    const size_t colon = line.find(':');
    inField = colon != std::string_view::npos;
    // The name is a view into the header text, so the fields are valid only while that text lives.
    // The value keeps the blank after the colon.
    if (inField)
      fields.push_back(
          {base::TrimSpace(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  return fields;
}

// C++ division truncates toward zero, so negative times are floored by hand. For t = -1, q starts
// at 0 with remainder -1, giving day -1, the last day of 1969.
int64_t utcDay(std::time_t t) {
  constexpr std::time_t kDay = 86400;
  std::time_t q = t / kDay;
  if (t % kDay < 0) --q;
  return static_cast<int64_t>(q);
}

// The exact lookup comes first. A case-insensitive scan follows, so a key "seen" finds a held
// "Seen".
bool holdsFlag(const FlagSet& flags, std::string_view name) {
  if (flags.contains(name)) return true;
  return std::any_of(flags.begin(), flags.end(),
                     [&](const std::string& flag) { return base::EqualFold(flag, name); });
}

// What one message has given so far, fetched on first use.
class Evaluation {
 public:
  // This keeps a reference to the message, so it must not outlive the message. The cached views
  // point into strings the message's callbacks fill.
  explicit Evaluation(const SearchMessage& message) : m_(message) {}

  // AND and OR stop at the first child that decides, through all_of and any_of. With children
  // sorted by cost, a failing index key spares reading the file.
  bool Match(const Node& node) {
    switch (node.op) {
      case Op::kAnd:
        return std::all_of(node.children.begin(), node.children.end(),
                           [&](const Node& child) { return Match(child); });
      case Op::kOr:
        return std::any_of(node.children.begin(), node.children.end(),
                           [&](const Node& child) { return Match(child); });
      case Op::kNot:
        // The parser gives every NOT exactly one child.
        return !Match(node.children.front());
      case Op::kAll:
        return true;
      case Op::kFlag:
        return holdsFlag(m_.flags, node.name);
      case Op::kRecent:
        return m_.recent;
      case Op::kLarger:
        return m_.size > node.number;
      case Op::kSmaller:
        return m_.size < node.number;
      case Op::kBefore:
        return utcDay(m_.internal_date) < node.day;
      case Op::kOn:
        return utcDay(m_.internal_date) == node.day;
      case Op::kSince:
        return utcDay(m_.internal_date) >= node.day;
      case Op::kSentBefore:
        // A missing or unreadable Date field makes all three sent keys false. "NOT SENTON" is then
        // true.
        return SentDay() && *SentDay() < node.day;
      case Op::kSentOn:
        return SentDay() && *SentDay() == node.day;
      case Op::kSentSince:
        return SentDay() && *SentDay() >= node.day;
      case Op::kHeader:
        return std::any_of(Fields().begin(), Fields().end(), [&](const Field& f) {
          return base::EqualFold(f.name, node.name) && containsFold(f.value, node.needle);
        });
      case Op::kBody:
        // BODY searches the bytes after the header block, taken from the full text.
        return containsFold(Text().substr(headerBlock(Text()).size()), node.needle);
      case Op::kText:
        return containsFold(Text(), node.needle);
      case Op::kSequence:
        return inRanges(node.ranges, m_.seq);
      case Op::kUID:
        return inRanges(node.ranges, m_.uid);
    }
    // This is reached only by an op value outside the enum.
    return false;
  }

 private:
  std::string_view Text() {
    // With no callback, the text is empty and matches only an empty needle. Either way it is
    // fetched at most once per evaluation.
    if (!text_) text_ = m_.text ? m_.text() : std::string_view();
    return *text_;
  }
  std::string_view Header() {
    // Without a header callback, the header block is cut from the full text, which then gets read.
    if (!header_) header_ = m_.header ? m_.header() : headerBlock(Text());
    return *header_;
  }
  const std::vector<Field>& Fields() {
    if (!fields_) fields_ = parseFields(Header());
    return *fields_;
  }
  // The outer optional says the day was computed; the inner one holds the day, or nothing when
  // there is no readable Date field. Only the first Date field counts.
  const std::optional<int64_t>& SentDay() {
    if (!sentDay_) {
      sentDay_.emplace();
      for (const Field& f : Fields()) {
        if (base::EqualFold(f.name, "Date")) {
          *sentDay_ = parseDateFieldDay(f.value);
          break;
        }
      }
    }
    return *sentDay_;
  }

  const SearchMessage& m_;
  std::optional<std::string_view> text_;
  std::optional<std::string_view> header_;
  std::optional<std::vector<Field>> fields_;
  std::optional<std::optional<int64_t>> sentDay_;
};

// What a node costs per message: 0 from the index, 1 the header, 2 the text.
int cost(const Node& node) {
  switch (node.op) {
    case Op::kAnd:
    case Op::kOr:
    case Op::kNot: {
      int most = 0;
      for (const Node& child : node.children) most = std::max(most, cost(child));
      return most;
    }
    case Op::kSentBefore:
    case Op::kSentOn:
    case Op::kSentSince:
    case Op::kHeader:
      return 1;
    case Op::kBody:
    case Op::kText:
      return 2;
    default:
      return 0;
  }
}

struct FlagKey {
  std::string_view key;
  std::string_view flag;
  bool present;
};
// Each flag has its key and UN key. The UN form turns into NOT of the flag node.
constexpr std::array<FlagKey, 10> kFlagKeys = {{{"ANSWERED", "Answered", true},
                                                {"UNANSWERED", "Answered", false},
                                                {"DELETED", "Deleted", true},
                                                {"UNDELETED", "Deleted", false},
                                                {"DRAFT", "Draft", true},
                                                {"UNDRAFT", "Draft", false},
                                                {"FLAGGED", "Flagged", true},
                                                {"UNFLAGGED", "Flagged", false},
                                                {"SEEN", "Seen", true},
                                                {"UNSEEN", "Seen", false}}};

struct HeaderKey {
  std::string_view key;
  std::string_view field;
};
// The field names are matched against the header without regard to case.
constexpr std::array<HeaderKey, 5> kHeaderKeys = {
    {{"BCC", "Bcc"}, {"CC", "Cc"}, {"FROM", "From"}, {"SUBJECT", "Subject"}, {"TO", "To"}}};

struct DateKey {
  std::string_view key;
  Op op;
};
constexpr std::array<DateKey, 6> kDateKeys = {{{"BEFORE", Op::kBefore},
                                               {"ON", Op::kOn},
                                               {"SINCE", Op::kSince},
                                               {"SENTBEFORE", Op::kSentBefore},
                                               {"SENTON", Op::kSentOn},
                                               {"SENTSINCE", Op::kSentSince}}};

Node leaf(Op op) {
  Node node;
  node.op = op;
  return node;
}

Node withChildren(Op op, std::vector<Node> children) {
  Node node = leaf(op);
  node.children = std::move(children);
  return node;
}

Node flagNode(std::string_view flag, bool present) {
  Node node = leaf(Op::kFlag);
  node.name = flag;
  // An absent flag is expressed as NOT of the present test, so "UNSEEN" matches exactly the
  // messages "SEEN" does not.
  if (present) return node;
  return withChildren(Op::kNot, {std::move(node)});
}

// Cheap keys first, so that AND and OR decide from the index before a
// message file is read.
void orderByCost(Node& node) {
  // Children are sorted first, so groups at every depth are ordered too. stable_sort keeps the
  // client's order among equal costs, and reordering is harmless since AND and OR do not depend on
  // order.
  for (Node& child : node.children) orderByCost(child);
  if (node.op == Op::kAnd || node.op == Op::kOr) {
    std::stable_sort(node.children.begin(), node.children.end(),
                     [](const Node& a, const Node& b) { return cost(a) < cost(b); });
  }
}

class Parser {
 public:
  Parser(std::string_view text, uint32_t messageCount, uint32_t maxUID)
      : tokens_(text), messageCount_(messageCount), maxUID_(maxUID) {}

  // An optional CHARSET comes first. Top-level keys are joined by an implicit AND, and a ")" at
  // the top level has no "(" to close.
  base::Result<Node> Parse() {
    if (auto charset = Charset(); !charset) return base::Fail(charset.error());
    std::vector<Node> keys;
    while (!AtEnd()) {
      if (PeekClose()) return base::Fail(syntaxError("Unbalanced parenthesis in search criteria"));
      auto key = Key(0);
      if (!key) return base::Fail(key.error());
      keys.push_back(std::move(*key));
    }
    // Empty criteria, or CHARSET with nothing after it, is an error.
    if (keys.empty()) return base::Fail(syntaxError("Missing search criteria"));
    Node root = withChildren(Op::kAnd, std::move(keys));
    orderByCost(root);
    return root;
  }

 private:
  struct Token {
    enum class Kind { kEnd, kOpen, kClose, kAtom, kString };
    Kind kind = Kind::kEnd;
    std::string text;
  };

  bool AtEnd() {
    tokens_.SkipBlanks();
    return tokens_.AtEnd();
  }
  bool PeekClose() {
    tokens_.SkipBlanks();
    return tokens_.Peek(')');
  }

  base::Result<Token> Next() {
    tokens_.SkipBlanks();
    Token token;
    if (tokens_.AtEnd()) return token;
    if (tokens_.Peek('(') || tokens_.Peek(')')) {
      // Char consumes the parenthesis that Peek saw: "(" if it is there, otherwise ")".
      const bool open = tokens_.Char('(');
      if (!open) tokens_.Char(')');
      token.kind = open ? Token::Kind::kOpen : Token::Kind::kClose;
      token.text = open ? "(" : ")";
      return token;
    }
    if (tokens_.Peek('"') || tokens_.Peek('{')) {
      auto value = tokens_.String();
      if (!value) return base::Fail(syntaxError("Malformed string in search criteria"));
      // A string must be followed by a blank, ")" or the end. So "\"a\"b" is refused instead of
      // read as two tokens.
      if (!tokens_.AtEnd() && !tokens_.Peek(' ') && !tokens_.Peek('\t') && !tokens_.Peek(')')) {
        return base::Fail(syntaxError("Missing space after a string in search criteria"));
      }
      token.kind = Token::Kind::kString;
      token.text = std::move(*value);
      return token;
    }
    // A word stops at a parenthesis, so "SEEN)" gives SEEN and then ")".
    auto word = tokens_.Word("()");
    if (!word) return base::Fail(syntaxError("Invalid character in search criteria"));
    for (const char ch : *word) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f || c == '"') {
        return base::Fail(syntaxError("Invalid character in search criteria"));
      }
    }
    token.kind = Token::Kind::kAtom;
    token.text = std::move(*word);
    return token;
  }

  // An astring argument of the key.
  base::Result<std::string> String(std::string_view key) {
    auto token = Next();
    if (!token) return base::Fail(token.error());
    if (token->kind != Token::Kind::kAtom && token->kind != Token::Kind::kString) {
      return base::Fail(syntaxError(fmt::format("Missing argument to {}", key)));
    }
    return std::move(token->text);
  }

  // A leading "CHARSET name", which only names what the strings are in.
  base::Result<void> Charset() {
    // The tokenizer is copied so that a first token other than CHARSET can be put back. An error
    // from Next is still passed on.
    const Tokenizer saved = tokens_;
    auto token = Next();
    if (!token) return base::Fail(token.error());
    if (token->kind != Token::Kind::kAtom || !base::EqualFold(token->text, "CHARSET")) {
      tokens_ = saved;
      return {};
    }
    auto name = String("CHARSET");
    if (!name) return base::Fail(name.error());
    // Only US-ASCII and UTF-8 are accepted. Either way the strings are compared as bytes.
    if (!base::EqualFold(*name, "US-ASCII") && !base::EqualFold(*name, "UTF-8")) {
      return base::Fail(fmt::format("Unsupported charset {}", shown(*name)),
                        base::ErrorKind::kNotFound);
    }
    return {};
  }

  base::Result<Node> Key(int depth) {
    // keys_ counts every key across the whole criteria, nested ones included. It bounds the tree's
    // size whatever its depth.
    if (++keys_ > kMaxSearchKeys) return base::Fail(syntaxError("Too many search keys"));
    auto token = Next();
    if (!token) return base::Fail(token.error());
    switch (token->kind) {
      case Token::Kind::kEnd:
        return base::Fail(syntaxError("Missing search key"));
      case Token::Kind::kClose:
        return base::Fail(syntaxError("Unbalanced parenthesis in search criteria"));
      case Token::Kind::kString:
        return base::Fail(syntaxError("A search key cannot be a string"));
      case Token::Kind::kOpen:
        return Group(depth + 1);
      case Token::Kind::kAtom:
        break;
    }
    const std::string key = base::ToUpper(token->text);
    // An atom starting with a digit or "*" is a sequence set. The unfolded text is passed on.
    if (isDigit(key.front()) || key.front() == '*') return Set(Op::kSequence, token->text);

    for (const FlagKey& k : kFlagKeys) {
      if (key == k.key) return flagNode(k.flag, k.present);
    }
    for (const HeaderKey& k : kHeaderKeys) {
      if (key == k.key) return HeaderMatch(key, std::string(k.field));
    }
    for (const DateKey& k : kDateKeys) {
      if (key == k.key) return Date(key, k.op);
    }
    if (key == "ALL") return leaf(Op::kAll);
    if (key == "RECENT") return leaf(Op::kRecent);
    if (key == "OLD") return withChildren(Op::kNot, {leaf(Op::kRecent)});
    // NEW is RECENT together with UNSEEN.
    if (key == "NEW") return withChildren(Op::kAnd, {leaf(Op::kRecent), flagNode("Seen", false)});
    if (key == "KEYWORD" || key == "UNKEYWORD") {
      auto keyword = String(key);
      if (!keyword) return base::Fail(keyword.error());
      // The keyword is stored as given; holdsFlag later matches it without regard to case.
      return flagNode(*keyword, key == "KEYWORD");
    }
    if (key == "HEADER") {
      auto field = String(key);
      if (!field) return base::Fail(field.error());
      if (field->empty()) return base::Fail(syntaxError("Missing header field name to HEADER"));
      return HeaderMatch(key, std::move(*field));
    }
    if (key == "BODY" || key == "TEXT") {
      auto needle = String(key);
      if (!needle) return base::Fail(needle.error());
      Node node = leaf(key == "BODY" ? Op::kBody : Op::kText);
      node.needle = base::ToLower(*needle);
      return node;
    }
    if (key == "LARGER" || key == "SMALLER") {
      auto digits = String(key);
      if (!digits) return base::Fail(digits.error());
      auto number = parseDecimal<uint64_t>(*digits);
      // The argument must be all digits and fit 64 bits. LARGER 1000 then matches sizes above
      // 1000, and 1000 itself does not.
      if (!number || !isDigit(digits->front())) {
        return base::Fail(
            syntaxError(fmt::format("Invalid number to {}: {}", key, shown(*digits))));
      }
      Node node = leaf(key == "LARGER" ? Op::kLarger : Op::kSmaller);
      node.number = *number;
      return node;
    }
    if (key == "UID") {
      auto set = String(key);
      if (!set) return base::Fail(set.error());
      return Set(Op::kUID, *set);
    }
    if (key == "NOT" || key == "OR") {
      // NOT and OR each add a nesting level, checked against kMaxSearchDepth like a parenthesised
      // group.
      if (depth + 1 > kMaxSearchDepth)
        return base::Fail(syntaxError("Search keys nested too deeply"));
      std::vector<Node> children;
      // NOT reads one key and OR reads two. Each may be a whole group, as in "OR (SEEN FLAGGED)
      // DRAFT".
      for (int i = key == "NOT" ? 1 : 2; i > 0; --i) {
        auto child = Key(depth + 1);
        if (!child) return base::Fail(child.error());
        children.push_back(std::move(*child));
      }
      return withChildren(key == "NOT" ? Op::kNot : Op::kOr, std::move(children));
    }
    return base::Fail(syntaxError(fmt::format("Unknown search key {}", shown(token->text))));
  }

  // The keys up to the ")" that closes a "(".
  base::Result<Node> Group(int depth) {
    if (depth > kMaxSearchDepth) return base::Fail(syntaxError("Search keys nested too deeply"));
    std::vector<Node> keys;
    while (!PeekClose()) {
      if (AtEnd()) return base::Fail(syntaxError("Unbalanced parenthesis in search criteria"));
      auto key = Key(depth);
      if (!key) return base::Fail(key.error());
      keys.push_back(std::move(*key));
    }
    // This consumes the ")" that PeekClose saw.
    tokens_.Char(')');
    if (keys.empty()) return base::Fail(syntaxError("Empty parentheses in search criteria"));
    // A one-key group is that key itself, so "(SEEN)" is the same as SEEN.
    if (keys.size() == 1) return std::move(keys.front());
    return withChildren(Op::kAnd, std::move(keys));
  }

  base::Result<Node> HeaderMatch(std::string_view key, std::string field) {
    auto needle = String(key);
    if (!needle) return base::Fail(needle.error());
    Node node = leaf(Op::kHeader);
    node.name = std::move(field);
    node.needle = base::ToLower(*needle);
    return node;
  }

  base::Result<Node> Date(std::string_view key, Op op) {
    auto text = String(key);
    if (!text) return base::Fail(text.error());
    auto day = parseDate(*text);
    if (!day)
      return base::Fail(syntaxError(fmt::format("Invalid date to {}: {}", key, shown(*text))));
    Node node = leaf(op);
    node.day = *day;
    return node;
  }

  base::Result<Node> Set(Op op, std::string_view text) {
    // The text is checked by isSequenceSet before being resolved. A UID set that parseUIDSet still
    // refuses becomes an empty list, which matches nothing.
    if (!isSequenceSet(text)) {
      return base::Fail(syntaxError(
          fmt::format("Invalid {} set {}", op == Op::kUID ? "UID" : "sequence", shown(text))));
    }
    Node node = leaf(op);
    if (op == Op::kUID) {
      node.ranges = parseUIDSet(text, maxUID_).value_or(std::vector<Range>{});
    } else {
      node.ranges = parseSequence(text, messageCount_);
    }
    return node;
  }

  Tokenizer tokens_;
  uint32_t messageCount_;
  uint32_t maxUID_;
  int keys_ = 0;
};

// Whether some key of the tree costs exactly that much.
bool anyKeyCosting(const Node& node, int wanted) {
  // Only leaves are weighed, since a composite's cost just repeats its dearest child's.
  if (node.children.empty()) return cost(node) == wanted;
  return std::any_of(node.children.begin(), node.children.end(),
                     [&](const Node& child) { return anyKeyCosting(child, wanted); });
}

}  // namespace

bool SearchProgram::Matches(const SearchMessage& message) const {
  // A program without a tree, such as a default-constructed one, matches nothing.
  if (!root_) return false;
  // A new Evaluation per call keeps the cached text, header and fields tied to this one message.
  Evaluation evaluation(message);
  return evaluation.Match(*root_);
}

base::Result<SearchProgram> ParseSearch(std::string_view criteria, uint32_t messageCount,
                                        uint32_t maxUID) {
  auto root = Parser(criteria, messageCount, maxUID).Parse();
  if (!root) return base::Fail(root.error());
  SearchProgram program;
  // These record whether any leaf reads the header (cost 1) or the whole text (cost 2).
  program.needsHeader_ = anyKeyCosting(*root, 1);
  program.needsText_ = anyKeyCosting(*root, 2);
  // The tree is shared and const, so copies of the program use the same nodes.
  program.root_ = std::make_shared<const Node>(std::move(*root));
  return program;
}

}  // namespace imap
