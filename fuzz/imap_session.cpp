// The IMAP command loop over a socket pair, as a client drives it: login
// (LOGIN and AUTHENTICATE PLAIN), literals, LIST/SELECT/EXAMINE/STATUS,
// FETCH, STORE, SEARCH, COPY, APPEND, EXPUNGE, IDLE and UID commands, on a
// small mail tree that is laid out afresh for every input. The account's
// password hash has a low bcrypt cost so that a login costs microseconds.
#include <crypt.h>
#include <dlfcn.h>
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

const std::string& Root() { return fuzz::ScratchDir("imap"); }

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

}  // namespace

// A login for a name the backend does not know is checked against a cost-12
// hash so that it takes as long as a real one: a second per input under the
// sanitizers on a busy machine, most of what an input costs. This takes the
// place of libxcrypt's crypt_rn in the harness and runs such a setting at
// cost 4; the check still fails, as against the real hash, only sooner.
extern "C" char* crypt_rn(const char* phrase, const char* setting, void* data, int size) noexcept {
  using Real = char* (*)(const char*, const char*, void*, int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "crypt_rn"));
  if (real == nullptr) std::abort();
  std::string cheaper;
  if (setting != nullptr && std::string_view(setting).starts_with("$2b$12$")) {
    cheaper = std::string("$2b$04$") + (setting + 7);
    setting = cheaper.c_str();
  }
  return real(phrase, setting, data, size);
}

namespace {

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
  timeouts.idle_wait = std::chrono::milliseconds(20);
  timeouts.idle_waits = 2;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::WithPeer(input, [&](net::Conn& conn) {
    imap::Session session(backend, conn, nullptr, timeouts);
    session.Run();
  });
  return 0;
}
