// The IMAP command loop over a socket pair, as a client drives it: login
// (LOGIN and AUTHENTICATE PLAIN), literals, LIST/SELECT/EXAMINE/STATUS,
// FETCH, STORE, SEARCH, COPY, APPEND, EXPUNGE, IDLE and UID commands, on a
// small mail tree that is laid out afresh for every input. The account's
// password hash has a low bcrypt cost so that a login costs microseconds.
#include <crypt.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "internal/imap/backend.h"
#include "internal/imap/session.h"
#include "internal/maildir/maildir.h"

namespace {

constexpr char kDomain[] = "example.test";
constexpr char kUser[] = "alice";

const std::string& Root() {
  static const std::string root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumend-fuzz-imap-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return root;
}

// bcrypt of "secret" at the lowest cost.
const std::string& PasswordHash() {
  static const std::string hash = [] {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting) == nullptr) std::abort();
    auto work = std::make_unique<crypt_data>();
    const char* out = crypt_rn("secret", setting, work.get(), sizeof(crypt_data));
    if (out == nullptr || out[0] == '*') std::abort();
    return std::string(out);
  }();
  return hash;
}

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Three messages in the inbox (one new, two with flags), one in Junk.
void LayOutTree(const maildir::Maildir& store) {
  const auto mailbox = std::filesystem::path(Root()) / kDomain / kUser / "Maildir";
  std::filesystem::remove_all(std::filesystem::path(Root()) / kDomain);
  if (!store.Init(kDomain, kUser)) std::abort();
  std::filesystem::create_directories(mailbox / "Junk");
  WriteFile(
      mailbox / "cur" / "1700000001.a.host:2,S",
      "From: \"Doe, Jane\" <jane@example.org>, bob@example.net\r\n"
      "Subject: Hello there\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "part one\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>two</p>\r\n--b--\r\n");
  WriteFile(mailbox / "cur" / "1700000002.b.host:2,FRT", "Subject: Second\r\n\r\nBody two\r\n");
  WriteFile(mailbox / "new" / "1700000003.c.host", "Subject: no blank line");
  WriteFile(mailbox / "Junk" / "1700000004.d.host:2,", "Subject: junk\r\n\r\nbuy\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const maildir::Maildir store(Root());
  LayOutTree(store);
  imap::Backend backend(store);
  backend.AddAccount(std::string(kUser) + "@" + kDomain, PasswordHash());

  imap::Timeouts timeouts;
  timeouts.command = std::chrono::seconds(3);
  timeouts.write = std::chrono::seconds(3);
  timeouts.idleWait = std::chrono::milliseconds(20);
  timeouts.idleWaits = 2;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::WithPeer(input, [&](net::Conn& conn) {
    imap::Session session(backend, conn, nullptr, timeouts);
    session.Run();
  });
  return 0;
}
