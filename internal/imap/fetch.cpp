// FETCH. A message file is opened only when an item needs its bytes: FLAGS,
// UID and RFC822.SIZE come from the file name and the file's size. Whole
// messages and texts are streamed from the file in 8192-byte pieces, so a
// large message is never held in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/imap/fetch_items.h"
#include "internal/imap/parse.h"
#include "internal/imap/session.h"

namespace imap {
namespace {

constexpr size_t kPiece = 8192;
// The header is read in steps of this size until its end is found.
constexpr size_t kHeaderStep = 16 * 1024;

// An open message file and its size.
struct OpenFile {
  base::Fd fd;
  uint64_t size = 0;
};

std::optional<OpenFile> openMessage(const std::string& path) {
  OpenFile file;
  file.fd = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.fd.Valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  file.size = static_cast<uint64_t>(st.st_size);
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

// The message's header block (through the first empty line), read in steps
// so that only the header is read of a large message.
std::string readHeader(const OpenFile& file) {
  std::string data;
  while (data.size() < file.size) {
    const size_t from = data.size() >= 3 ? data.size() - 3 : 0;
    std::string more = readAt(file.fd.Get(), data.size(), kHeaderStep);
    if (more.empty()) break;
    data += more;
    if (data.find("\r\n\r\n", from) != std::string::npos) break;
  }
  return std::string(headerBlock(data));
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
  FetchItems items = parseFetchItems(base::ToUpper(itemText));
  // Answers to UID FETCH always carry the UID: clients match them by it.
  if (uidCommand) items.uid = true;
  using L = FetchItems::Literal;

  for (const Range& range : seqs) {
    for (uint64_t n = range.low; n <= range.high && n <= messages_.size(); ++n) {
      if (!items.Any()) break;
      // A client that has gone gets no more work done for it.
      if (wire_.Broken()) return;
      const Message& message = messages_[n - 1];
      auto path = messagePath(message);
      if (!path) continue;
      auto file = openMessage(*path);
      if (!file) continue;  // gone meanwhile: nothing for this message

      std::string header;
      if (items.NeedsHeader()) header = readHeader(*file);

      std::vector<std::string> simple;
      if (items.size) simple.push_back(fmt::format("RFC822.SIZE {}", file->size));
      if (items.flags) {
        simple.push_back(fmt::format(
            "FLAGS ({})", buildFlagList(getMessageFlags(message.name), message.flags.get())));
      }
      if (items.uid) simple.push_back(fmt::format("UID {}", message.uid ? message.uid : n));
      if (items.envelope) simple.push_back("ENVELOPE " + buildEnvelope(header));

      if (items.literal == L::kNone) {
        send(fmt::format("* {} FETCH ({})\r\n", n, fmt::join(simple, " ")));
        continue;
      }
      if (items.literal == L::kHeader || items.literal == L::kFields) {
        const std::string body = items.literal == L::kHeader
                                     ? header
                                     : filterHeaderFields(header, items.fields, items.exclude);
        simple.push_back(fmt::format("{} {{{}}}", items.label, body.size()));
        send(fmt::format("* {} FETCH ({}\r\n", n, fmt::join(simple, " ")));
        send(body);
        send(")\r\n");
        continue;
      }
      // Whole message or text: a byte range of the file, streamed.
      uint64_t start = 0;
      if (items.literal == L::kText) {
        const std::string head = readHeader(*file);
        start = head.ends_with("\r\n\r\n") ? head.size() : file->size;
      }
      uint64_t length = file->size - start;
      if (items.partial) {
        const uint64_t skip = std::min(items.partial->offset, length);
        start += skip;
        length = std::min(length - skip, items.partial->length);
      }
      simple.push_back(fmt::format("{} {{{}}}", items.label, length));
      send(fmt::format("* {} FETCH ({}\r\n", n, fmt::join(simple, " ")));
      // A large literal goes out piece by piece as it is read; a small one
      // leaves with the rest of the answer, in as few writes as possible.
      for (uint64_t done = 0; done < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - done));
        std::string piece = readAt(file->fd.Get(), start + done, want);
        // The size is promised already; a file cut short meanwhile is
        // padded so the client stays in step.
        piece.resize(want, ' ');
        send(piece);
        done += want;
        if (done < length && !wire_.Flush()) break;
      }
      send(")\r\n");
    }
  }
  send(fmt::format("{} OK FETCH completed\r\n", tag));
}

}  // namespace imap
