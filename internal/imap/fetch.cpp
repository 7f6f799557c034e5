// FETCH. A message file is read only as far as its items need: FLAGS and
// UID come from the file name, RFC822.SIZE and INTERNALDATE from the
// file's status, ENVELOPE and the top-level header sections from the header
// block alone; whole messages and texts are streamed from the file in
// 8192-byte pieces. Only the structure and the numbered sections (BODY,
// BODYSTRUCTURE, BODY[1.2], BINARY) read the whole message and parse it.
//
// Every item's data is worked out before anything of a message's answer is
// written, so a part that cannot be decoded leaves no half answer behind and
// \Seen is set only for a message that is answered.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <variant>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/imap/fetch_items.h"
#include "internal/imap/mime.h"
#include "internal/imap/parse.h"
#include "internal/imap/session.h"

namespace imap {
namespace {

constexpr size_t kPiece = 8192;
// The header is read in steps of this size until its end is found.
constexpr size_t kHeaderStep = 16 * 1024;

using Kind = FetchAtt::Kind;
using Text = Section::Text;

// An open message file, its size and its modification time (the message's
// internal date).
struct OpenFile {
  base::Fd fd;
  uint64_t size = 0;
  std::time_t mtime = 0;
};

std::optional<OpenFile> openMessage(const std::string& path) {
  OpenFile file;
  file.fd = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.fd.Valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  file.size = static_cast<uint64_t>(st.st_size);
  file.mtime = st.st_mtim.tv_sec;
  return file;
}

// Reads up to n bytes at the offset; fewer only at the end of the file.
std::string readAt(int fd, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// At most n bytes from the offset; none past the end.
std::string_view slice(std::string_view text, uint64_t offset, size_t n) {
  if (offset >= text.size()) return {};
  return text.substr(static_cast<size_t>(offset), n);
}

// One message's bytes, read as far as they are asked for.
class MessageData {
 public:
  explicit MessageData(OpenFile file) : file_(std::move(file)) {}

  const OpenFile& File() const { return file_; }

  // The whole file, read once.
  std::string_view Whole() {
    if (!whole_) whole_ = readAt(file_.fd.Get(), 0, file_.size);
    return *whole_;
  }
  bool HasWhole() const { return whole_.has_value(); }

  // The header block through its empty line, or the whole message when no
  // line is empty. Read in steps, so only the header of a large message is
  // read; each line is looked at once, however long the header.
  std::string_view Header() {
    if (header_) return *header_;
    if (whole_) {
      header_ = std::string(whole_->substr(0, findHeaderEnd(*whole_).value_or(whole_->size())));
      return *header_;
    }
    std::string data;
    size_t line = 0;  // start of the first line not yet looked at
    for (;;) {
      for (size_t lf; (lf = data.find('\n', line)) != std::string::npos; line = lf + 1) {
        const size_t length = lf - line - (lf > line && data[lf - 1] == '\r' ? 1 : 0);
        if (length == 0) {
          data.resize(lf + 1);
          header_ = std::move(data);
          return *header_;
        }
      }
      std::string more = data.size() < file_.size ? readAt(file_.fd.Get(), data.size(), kHeaderStep)
                                                  : std::string();
      if (more.empty()) break;
      data += more;
    }
    header_ = std::move(data);
    return *header_;
  }

  const MimeEntity& Tree() {
    if (!tree_) tree_ = ParseMime(Whole());
    return *tree_;
  }

 private:
  OpenFile file_;
  std::optional<std::string> whole_;
  std::optional<std::string> header_;
  std::optional<MimeEntity> tree_;
};

// Bytes of the message file, streamed when they are written.
struct FileRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
using Piece = std::variant<std::string, FileRange>;

// An item's data before it is framed: bytes of the file, bytes made here
// (a decoded part, a header selection), or NIL for a part the message lacks.
struct Data {
  std::variant<std::monostate, FileRange, std::string> bytes;
};

Data cut(Data data, const std::optional<Partial>& partial) {
  if (!partial) return data;
  if (auto* range = std::get_if<FileRange>(&data.bytes)) {
    const uint64_t skip = std::min(partial->offset, range->length);
    range->offset += skip;
    range->length = std::min(range->length - skip, partial->length);
  } else if (auto* text = std::get_if<std::string>(&data.bytes)) {
    const size_t skip = std::min<uint64_t>(partial->offset, text->size());
    *text = text->substr(skip, std::min<uint64_t>(text->size() - skip, partial->length));
  }
  return data;
}

// The literal (or NIL) that carries the data; literal8 ("~{n}") for BINARY
// data holding a NUL, which a plain literal may not carry.
std::vector<Piece> frame(Data data, bool binary) {
  if (auto* range = std::get_if<FileRange>(&data.bytes)) {
    return {fmt::format("{{{}}}\r\n", range->length), *range};
  }
  if (auto* text = std::get_if<std::string>(&data.bytes)) {
    const bool nul = binary && text->find('\0') != std::string::npos;
    std::string out = fmt::format("{}{{{}}}\r\n", nul ? "~" : "", text->size());
    out += *text;
    return {std::move(out)};
  }
  return {std::string("NIL")};
}

Data fromRange(const ByteRange& range) { return {FileRange{range.begin, range.size()}}; }

// The header lines of the named fields (or of all others), with the empty
// line that ends the header when it has one.
std::string selectFields(std::string_view header, const Section& section) {
  std::string out =
      filterHeaderFields(header, section.fields, section.text == Text::kFieldsNot);
  if (findHeaderEnd(header)) out += "\r\n";
  return out;
}

// BODY[section]: the top-level sections need no parse; numbered ones do.
Data sectionData(const Section& section, MessageData& data) {
  const uint64_t size = data.File().size;
  if (section.part.empty()) {
    switch (section.text) {
      case Text::kNone:
        return {FileRange{0, size}};
      case Text::kHeader:
        return {std::string(data.Header())};
      case Text::kFields:
      case Text::kFieldsNot:
        return {selectFields(data.Header(), section)};
      case Text::kText: {
        const uint64_t start = std::min<uint64_t>(data.Header().size(), size);
        return {FileRange{start, size - start}};
      }
      case Text::kMime:
        break;  // never without part numbers
    }
    return {};
  }
  const MimeEntity& root = data.Tree();
  const std::string_view whole = data.Whole();
  if (section.text == Text::kNone || section.text == Text::kMime) {
    const MimeEntity* part = findPart(root, section.part);
    if (part == nullptr) return {};
    return fromRange(section.text == Text::kMime ? part->header : part->body);
  }
  const MimeEntity* message = findMessage(root, section.part);
  if (message == nullptr) return {};
  switch (section.text) {
    case Text::kHeader:
      return fromRange(message->header);
    case Text::kText:
      return fromRange(message->body);
    default:
      return {selectFields(message->header.of(whole), section)};
  }
}

// BINARY[section]: the part's content without its transfer encoding.
base::Result<Data> binaryData(const Section& section, MessageData& data) {
  if (section.part.empty()) return Data{FileRange{0, data.File().size}};
  const MimeEntity* part = findPart(data.Tree(), section.part);
  if (part == nullptr) return Data{};
  auto decoded = decodeBody(*part, data.Whole());
  if (!decoded) return base::Fail(decoded.error());
  return Data{std::move(*decoded)};
}

// "dd-Mon-yyyy hh:mm:ss +0000", the day's first digit a blank when zero.
std::string internalDate(std::time_t when) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  return fmt::format("\"{:2}-{}-{:04} {:02}:{:02}:{:02} +0000\"", tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// An item's answer: its label, a blank and its value. FLAGS is left empty
// here: it is written last, once \Seen may have been set.
base::Result<std::vector<Piece>> itemAnswer(const FetchAtt& att, MessageData& data, uint32_t uid) {
  const auto text = [&](std::string value) {
    return std::vector<Piece>{att.label + " " + value};
  };
  const auto literal = [&](Data value, bool binary = false) {
    std::vector<Piece> out = frame(cut(std::move(value), att.partial), binary);
    out.insert(out.begin(), att.label + " ");
    return out;
  };
  switch (att.kind) {
    case Kind::kFlags:
      return std::vector<Piece>{};
    case Kind::kUID:
      return text(std::to_string(uid));
    case Kind::kInternalDate:
      return text(internalDate(data.File().mtime));
    case Kind::kSize:
      return text(std::to_string(data.File().size));
    case Kind::kEnvelope:
      return text(buildEnvelope(data.Header()));
    case Kind::kBody:
    case Kind::kBodyStructure:
      return text(bodyStructure(data.Tree(), data.Whole(), att.kind == Kind::kBodyStructure));
    case Kind::kRFC822:
      return literal({FileRange{0, data.File().size}});
    case Kind::kRFC822Header:
      return literal({std::string(data.Header())});
    case Kind::kRFC822Text: {
      Section text;
      text.text = Text::kText;
      return literal(sectionData(text, data));
    }
    case Kind::kSection:
      return literal(sectionData(att.section, data));
    case Kind::kBinary: {
      auto value = binaryData(att.section, data);
      if (!value) return base::Fail(value.error());
      return literal(std::move(*value), true);
    }
    case Kind::kBinarySize: {
      auto value = binaryData(att.section, data);
      if (!value) return base::Fail(value.error());
      uint64_t size = 0;
      if (auto* range = std::get_if<FileRange>(&value->bytes)) size = range->length;
      if (auto* bytes = std::get_if<std::string>(&value->bytes)) size = bytes->size();
      return text(std::to_string(size));
    }
  }
  return std::vector<Piece>{};
}

bool needsTree(const FetchAtt& att) {
  switch (att.kind) {
    case Kind::kBody:
    case Kind::kBodyStructure:
      return true;
    case Kind::kSection:
    case Kind::kBinary:
    case Kind::kBinarySize:
      return !att.section.part.empty();
    default:
      return false;
  }
}

}  // namespace

Session::Next Session::fetchCommand(const Command& command) {
  std::string_view items;
  const auto seqs = commandSet(command, &items);
  if (!seqs) return Next::kContinue;
  if (items.empty()) {
    send(fmt::format("{} BAD Invalid FETCH\r\n", command.tag));
    return Next::kContinue;
  }
  fetch(command.tag, *seqs, items, command.uid);
  return Next::kContinue;
}

void Session::fetch(const std::string& tag, const std::vector<Range>& seqs,
                    std::string_view itemText, bool uidCommand) {
  const auto atts = parseFetchAtts(itemText);
  if (!atts) {
    send(fmt::format("{} BAD Invalid FETCH: {}\r\n", tag, atts.error().Message()));
    return;
  }
  const auto asked = [&](Kind kind) {
    return std::any_of(atts->begin(), atts->end(), [&](const FetchAtt& a) { return a.kind == kind; });
  };
  const bool askedFlags = asked(Kind::kFlags);
  // Answers to UID FETCH always carry the UID: clients match them by it.
  const bool addUID = uidCommand && !asked(Kind::kUID);
  // EXAMINE never changes a flag.
  const bool marksSeen =
      !readOnly_ && std::any_of(atts->begin(), atts->end(), [](const FetchAtt& a) {
        return a.SetsSeen();
      });
  const bool wantsTree = std::any_of(atts->begin(), atts->end(), needsTree);
  bool undecodable = false;

  for (const Range& range : seqs) {
    for (uint64_t n = range.low; n <= range.high && n <= messages_.size(); ++n) {
      // A client that has gone gets no more work done for it.
      if (wire_.Broken()) return;
      Message& message = messages_[n - 1];
      auto path = messagePath(message);
      if (!path) continue;
      auto file = openMessage(*path);
      if (!file) continue;  // gone meanwhile: nothing for this message
      MessageData data(std::move(*file));
      if (wantsTree) (void)data.Whole();
      const uint32_t uid = message.uid ? message.uid : static_cast<uint32_t>(n);

      std::vector<std::vector<Piece>> answers;
      bool ok = true;
      for (const FetchAtt& att : *atts) {
        auto answer = itemAnswer(att, data, uid);
        if (!answer) {
          ok = false;
          break;
        }
        answers.push_back(std::move(*answer));
      }
      if (!ok) {
        undecodable = true;
        continue;
      }
      bool seenNow = false;
      if (marksSeen && !hasFlag(message.name, message.flags.get(), "Seen")) {
        FlagSet flags = flagsOf(message);
        flags.insert("Seen");
        seenNow = setFlags(message, std::move(flags));
      }
      const std::string flags = fmt::format("FLAGS ({})", flagListOf(message));

      std::vector<Piece> out{fmt::format("* {} FETCH (", n)};
      for (size_t i = 0; i < atts->size(); ++i) {
        if (i) out.emplace_back(" ");
        if ((*atts)[i].kind == Kind::kFlags) out.emplace_back(flags);
        for (Piece& piece : answers[i]) out.push_back(std::move(piece));
      }
      if (addUID) out.emplace_back(fmt::format(" UID {}", uid));
      if (seenNow && !askedFlags) out.emplace_back(" " + flags);
      out.emplace_back(")\r\n");

      for (const Piece& piece : out) {
        if (const auto* bytes = std::get_if<std::string>(&piece)) {
          send(*bytes);
          continue;
        }
        // A large literal goes out piece by piece as it is read; a small
        // one leaves with the rest of the answer, in as few writes as
        // possible.
        const FileRange& bytes = std::get<FileRange>(piece);
        for (uint64_t done = 0; done < bytes.length;) {
          const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, bytes.length - done));
          std::string chunk = data.HasWhole()
                                  ? std::string(slice(data.Whole(), bytes.offset + done, want))
                                  : readAt(data.File().fd.Get(), bytes.offset + done, want);
          // The size is promised already; a file cut short meanwhile is
          // padded so the client stays in step.
          chunk.resize(want, ' ');
          send(chunk);
          done += want;
          if (done < bytes.length && !wire_.Flush()) break;
        }
      }
    }
  }
  if (undecodable) {
    send(fmt::format("{} NO [UNKNOWN-CTE] Cannot decode a part's content transfer encoding\r\n",
                     tag));
    return;
  }
  send(fmt::format("{} OK FETCH completed\r\n", tag));
}

}  // namespace imap
