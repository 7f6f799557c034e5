// Session: one IMAP connection from greeting to logout, run on the
// connection's own thread. It owns the session state (who is logged in, the
// selected mailbox and its messages with their UIDs and session flags) and
// answers each command in turn. The commands live in files by role:
// session.cpp (reading, login, the refresh step), dispatch.cpp (the command
// table, state rules and the UID prefix), info.cpp (ID, ENABLE),
// mailbox.cpp (SELECT, EXAMINE, IDLE, EXPUNGE, CLOSE, UNSELECT, CHECK),
// list.cpp (LIST, LSUB), status.cpp (STATUS), append.cpp (APPEND), copy.cpp
// (COPY, MOVE), folders.cpp (CREATE, DELETE, RENAME, SUBSCRIBE,
// UNSUBSCRIBE), keywords.cpp (the selected folder's keywords and flag
// lists), fetch.cpp, store.cpp and search.cpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/imap/backend.h"
#include "internal/imap/flags.h"
#include "internal/imap/sets.h"
#include "internal/imap/wire.h"
#include "internal/maildir/keywords.h"
#include "internal/maildir/uidlist.h"
#include "internal/net/conn.h"
#include "internal/net/tls.h"

namespace imap {

struct ListRequest;  // list.cpp

// Longest command line, with any literals it carries, and longest
// AUTHENTICATE continuation.
inline constexpr size_t kMaxCommandBytes = 64 * 1024;
// Largest APPEND literal (25 MiB).
inline constexpr size_t kMaxAppendBytes = 26214400;
// Failed logins one connection may make before it is closed.
inline constexpr int kMaxFailedLogins = 3;

struct Timeouts {
  std::chrono::milliseconds command{std::chrono::seconds(300)};  // silence between commands
  std::chrono::milliseconds handshake{std::chrono::seconds(30)};
  // From connecting to logging in, however busy the client keeps us.
  std::chrono::milliseconds login{std::chrono::seconds(300)};
  std::chrono::milliseconds write{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_wait{std::chrono::seconds(10)};  // IDLE looks for new mail
  int idle_waits = 174;                                           // 29 minutes of 10 seconds
};

// How the server tells its sessions that it is shutting down: the flag is
// set first, then the wake descriptor made readable, which wakes a session
// waiting for its client (net::Conn::SetReadWake).
struct ShutdownSignal {
  const std::atomic<bool>* draining = nullptr;
  int wake = -1;
};

// Where a session stands. Each state holds what the ones before it
// established: a user after login, a mailbox after SELECT or EXAMINE.
enum class SessionState { kNotAuthenticated, kAuthenticated, kSelected, kLogout };

class Session {
 public:
  // tls is null for a plain-text listener. onLogin is called once, when
  // the client has logged in.
  // A session waiting for its client when shutdown is signalled says
  // "* BYE Server shutting down" and ends; one inside a command finishes it
  // first.
  Session(Backend& backend, net::Conn& conn, std::shared_ptr<const net::TLSServerConfig> tls,
          const Timeouts& timeouts, std::function<void()> onLogin = {},
          ShutdownSignal shutdown = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Shakes hands, greets and serves until logout or the connection ends.
  // The server has applied the connection limits already.
  void Run();

  // The capability list the server announces, from its command table and
  // its extensions: "IMAP4rev1 AUTH=PLAIN ...".
  static std::string Capabilities();

 private:
  struct Command {
    std::string tag;
    std::string word;  // upper case
    std::string rest;  // may carry literals as "{n}" CR LF and n bytes
    bool uid = false;  // given after the UID prefix
  };
  // One row of the command table (dispatch.cpp).
  struct CommandSpec;
  static const CommandSpec kCommands[];
  static const CommandSpec* findCommand(std::string_view verb);
  // One message of the selected mailbox; its index + 1 is its sequence number.
  struct Message {
    std::string name;                // the file name as listed
    uint32_t uid = 0;                // ascending with the sequence number
    std::unique_ptr<FlagSet> flags;  // flags set in this session, once STORE touched it
  };
  enum class Next { kContinue, kEnd };

  // session.cpp
  bool handshake();
  // When the next command must have arrived: within the command time-out,
  // and before logging in also within the login time.
  net::Deadline commandDeadline() const;
  Next readCommand(Command* command);
  bool shuttingDown() const { return shutdown_.draining && shutdown_.draining->load(); }
  // Reads while waiting for the client, which a shutdown interrupts: sets
  // the wake, checks the flag (a shutdown signalled before the wake was
  // set), reads, and clears the wake. Nothing when shutting down.
  template <typename Read>
  auto waitForClient(Read read) -> std::optional<decltype(read())> {
    conn_.SetReadWake(shutdown_.wake);
    if (shuttingDown()) {
      conn_.SetReadWake(-1);
      return std::nullopt;
    }
    auto result = read();
    conn_.SetReadWake(-1);
    return result;
  }
  // Tells the client the server is going away; the session then ends.
  Next sayGoodbye();
  // dispatch.cpp
  Next dispatch(const Command& command);
  Next uid(const Command& command);
  // The answer to a command the state does not allow.
  std::string refusal(const CommandSpec& spec) const;
  // The messages a FETCH or STORE names ("sequence-set SP rest", or a UID
  // set in the UID form), after the refresh step; `rest` is what follows.
  // Nothing once an invalid UID set has been answered.
  std::optional<std::vector<Range>> commandSet(const Command& command, std::string_view* rest);

  // Handlers, called only in the states the table allows.
  Next capability(const Command& command);
  Next noop(const Command& command);
  Next logout(const Command& command);
  Next login(const Command& command);
  Next authenticate(const Command& command);
  // Sends a continuation with the challenge and reads the client's answer;
  // nothing once the exchange has been answered (cancelled, too long, the
  // connection gone: then *next is kEnd).
  std::optional<std::string> saslResponse(const std::string& tag, std::string_view challenge,
                                          Next* next);
  // info.cpp
  Next id(const Command& command);
  Next enable(const Command& command);
  // Takes the outcome of a login attempt; after too many failures on one
  // connection the session ends.
  Next loginResult(const std::string& tag, base::Result<Identity> identity, std::string_view okText,
                   std::string_view failText);
  // Brings the session list up to date with the folder and announces growth.
  void refresh();
  // The modification times of the selected folder's directories.
  using Stamp = std::array<std::timespec, 2>;
  std::optional<Stamp> stampFolder() const;
  // Remembers the stamp taken before a listing when it can be trusted to
  // change with the next change of the folder.
  void noteListing(const std::optional<Stamp>& before, std::timespec listedAt);
  void announceExists();
  void resetSelection();
  void rebuildIndex();
  std::vector<Range> uidsToSeqs(const std::vector<Range>& uids) const;
  uint32_t maxUID() const;
  base::Result<std::string> messagePath(const Message& message) const;
  // False once a write to the client has failed: loops over messages stop
  // there instead of working on for a client that has gone.
  bool send(std::string_view text) {
    if (!tag_.empty() && text.size() > tag_.size() + 3 && text.starts_with(tag_) &&
        text[tag_.size()] == ' ') {
      noteCompletion(text.substr(tag_.size() + 1));
    }
    return wire_.Send(text);
  }
  // Notes a NO or BAD completing the command under way, for its log line.
  void noteCompletion(std::string_view status);
  // The operator's lines: a refused command (tag and verb, never its
  // arguments), and the end of a logged-in session.
  void logRefusal(const Command& command) const;
  void logLogout() const;
  // user@domain of the logged-in user.
  std::string loginName() const;

  // mailbox.cpp
  // The folder a client's mailbox name stands for ("INBOX" for inbox in any
  // case), whether it exists or not. A name the folder rules refuse, or one
  // below INBOX, fails with kInvalidArgument; no name ever falls back to
  // INBOX.
  base::Result<std::string> checkedName(std::string_view name) const;
  // The same for a folder that exists and can be selected; another fails
  // with kNotFound.
  base::Result<std::string> folderFor(std::string_view name) const;
  // Answers a mailbox name that folderFor refused; for APPEND a missing
  // folder gets TRYCREATE.
  void refuseName(const std::string& tag, const base::Error& problem, bool append);
  bool folderExists(const std::string& folder) const;
  Next select(const Command& command);
  // append.cpp
  Next append(const Command& command);
  // Whether a message of this size still fits the account's quota.
  base::Result<void> checkRoom(uint64_t size) const;
  // Reads and drops a refused literal the client sends without waiting,
  // and any more such literals on the rest of its command line.
  Next dropLiterals(size_t size);
  Next idle(const Command& command);
  Next expunge(const Command& command);
  Next close(const Command& command);
  Next unselect(const Command& command);
  Next check(const Command& command);
  // Deletes the messages marked \Deleted (with uids, only those among
  // them) and drops them from the session list, reporting each with EXPUNGE
  // when announce is set.
  void removeDeleted(bool announce, const std::vector<Range>* uids = nullptr);
  // Deletes the chosen messages (by index) and drops them from the session
  // list; one whose file cannot be removed stays and is not reported.
  void removeMessages(const std::vector<bool>& chosen, bool announce);
  uint32_t countRecent() const;
  // The listing and UIDs of a folder as SELECT would give them.
  struct Listing {
    std::string folder;
    std::vector<Message> messages;
    std::shared_ptr<maildir::UIDList> uidList;
    uint32_t uidNext = 0;
    uint32_t validity = 0;
    std::optional<Stamp> stamp;  // the folder's directories before listing
    std::timespec listedAt{};
  };
  base::Result<Listing> openFolder(const std::string& mailbox);
  // The listing of the existing folder the client named; nothing once a
  // refusal (a refused or missing name, a folder that cannot be listed) has
  // been answered.
  std::optional<Listing> openNamedFolder(const std::string& tag, std::string_view name);

  // list.cpp
  Next list(const Command& command);
  void listFolders(const std::string& tag, const ListRequest& request,
                   const std::function<bool(const std::string&)>& matches);
  // status.cpp
  Next status(const Command& command);
  // "MESSAGES 3 UNSEEN 1" for the items asked; nothing when the folder
  // cannot be listed.
  std::optional<std::string> statusData(const std::string& folder,
                                        const std::vector<std::string>& items);

  // folders.cpp
  Next create(const Command& command);
  Next deleteFolder(const Command& command);
  Next rename(const Command& command);
  Next namespaces(const Command& command);
  // SUBSCRIBE and UNSUBSCRIBE.
  Next subscribeCommand(const Command& command);
  std::optional<std::string> newFolderName(const std::string& tag, std::string name, bool revive);
  base::Result<std::vector<std::string>> makeFolder(const std::string& folder);
  base::Result<void> emptyFolder(const std::string& folder);
  base::Result<void> removeFolder(const std::string& folder);
  std::optional<std::string> mailboxArgument(const Command& command);
  base::Result<void> moveFolder(const std::string& from, const std::string& to);
  base::Result<void> moveInbox(const std::string& to);

  // copy.cpp
  // COPY and MOVE.
  Next copyCommand(const Command& command);

  // keywords.cpp
  // Reads the selected folder's keyword list again; a change is told to the
  // client with FLAGS and PERMANENTFLAGS when announce is set.
  void loadKeywords(bool announce);
  // Takes the folder's list as saved; a change is announced.
  void noteKeywords(const maildir::KeywordList& keywords);
  // "* FLAGS" and "* OK [PERMANENTFLAGS ...]" for the selected folder.
  void sendFlagLines();
  // A message's flags: the session's set once STORE touched it, else those
  // of its file name.
  FlagSet flagsOf(const Message& message) const;
  // The text of a FETCH FLAGS list for the message.
  std::string flagListOf(const Message& message) const;
  // The folder's keyword list with a letter for every keyword among the
  // flags; nothing once the refusal (no letter left: NO [LIMIT]) has been
  // answered.
  std::optional<maildir::KeywordList> keywordsFor(const std::string& tag,
                                                  const std::string& folder,
                                                  const FlagSet& flags);

  // fetch.cpp
  Next fetchCommand(const Command& command);
  void fetch(const std::string& tag, const std::vector<Range>& seqs, std::string_view items,
             bool uidCommand);

  // store.cpp
  Next storeCommand(const Command& command);
  void store(const std::string& tag, const std::vector<Range>& seqs, std::string_view rest,
             bool uidCommand);
  // Gives the message exactly these flags, renaming its file to carry
  // them; false when the file could not be moved (it keeps its old state).
  bool setFlags(Message& message, FlagSet flags);
  // Moves a message file of the folder to its new name (for INBOX into
  // cur); false, with a log line, when the file could not be moved.
  bool renameMessageWithFlags(const std::string& folder, const std::string& oldName,
                              const std::string& newName);

  // search.cpp
  Next searchCommand(const Command& command);
  // reportUIDs for UID SEARCH, which answers with UIDs.
  void search(const std::string& tag, std::string_view criteria, bool reportUIDs);

  Backend& backend_;
  const maildir::Maildir& store_;
  net::Conn& conn_;
  std::shared_ptr<const net::TLSServerConfig> tls_;
  const Timeouts timeouts_;
  std::function<void()> onLogin_;
  const ShutdownSignal shutdown_;
  Wire wire_;
  const std::string peer_;  // the client's address, without the port

  SessionState state_ = SessionState::kNotAuthenticated;
  std::string user_;
  std::string domain_;
  std::chrono::steady_clock::time_point loggedInAt_;
  std::string tag_;      // the tag of the command under way
  std::string refused_;  // "NO" or "BAD" once that command was refused
  std::string selected_;  // the selected folder's name in kSelected
  std::vector<Message> messages_;
  std::unordered_map<std::string, size_t> byBase_;  // base name to index in messages_
  std::shared_ptr<maildir::UIDList> uidList_;
  uint32_t uidNext_ = 1;
  uint32_t uidValidity_;
  bool readOnly_ = false;  // selected with EXAMINE
  int failedLogins_ = 0;
  net::Deadline loginDeadline_ = net::kNoDeadline;
  size_t announced_ = 0;  // the message count the client was last told
  maildir::KeywordList keywords_;  // the selected folder's, as last read
  // The folder as last listed; while its directories keep these times,
  // nothing was added, renamed or removed, and refresh need not list it.
  std::optional<Stamp> listed_;
};

}  // namespace imap
