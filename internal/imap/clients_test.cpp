// Clients nobody here wrote: Python's imaplib (Debian's interpreter) and
// curl's imaps:// support, against the server over TLS.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/subprocess_for_test.h"
#include "internal/imap/fixture_for_test.h"

namespace imap {
namespace {

using ::testing::HasSubstr;
using testing::IMAPTest;

// Python script run by PythonImaplib with the port, the CA file and a FIFO path as arguments. It
// prints one line per command: the name, the reply type and the data's repr, with the clock-based
// APPENDUID validity masked. Authenticating through the raw AUTHENTICATE leaves imaplib's own
// state unchanged, so the script sets it to AUTH by hand. The order carries the expectations: the
// non-peek RFC822 fetch sets \Seen on message 1 and STORE sets it on 2, so UNSEEN later finds
// nothing. UNSELECT leaves the \Deleted message in place (3 on reselect), and CLOSE removes it
// (2).
constexpr char kScript[] = R"PY(
import base64, imaplib, re, ssl, sys
port, cafile, fifo = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=cafile)
def show(name, reply):
    typ, data = reply
    # A UID validity is made from the clock.
    print(name, typ, re.sub(r"APPENDUID [0-9]+", "APPENDUID V", repr(data)))

m = imaplib.IMAP4_SSL("localhost", port, ssl_context=ctx, timeout=30)
print("capabilities", " ".join(m.capabilities))
show("login", m.login("alice@example.test", "correct horse battery"))
show("logout", m.logout())

# AUTHENTICATE PLAIN, first without and then with an initial response.
m = imaplib.IMAP4_SSL("localhost", port, ssl_context=ctx, timeout=30)
show("auth", m.authenticate("PLAIN", lambda _: b"\0alice@example.test\0correct horse battery"))
m.logout()
m = imaplib.IMAP4_SSL("localhost", port, ssl_context=ctx, timeout=30)
ir = base64.b64encode(b"\0alice@example.test\0correct horse battery").decode()
show("auth-ir", m._simple_command("AUTHENTICATE", "PLAIN " + ir))
m.state = "AUTH"

# AUTHENTICATE LOGIN, then ID and ENABLE, on a connection of their own.
m2 = imaplib.IMAP4_SSL("localhost", port, ssl_context=ctx, timeout=30)
answers = iter([b"alice@example.test", b"correct horse battery"])
show("auth-login", m2.authenticate("LOGIN", lambda _: next(answers)))
show("id", m2.xatom("ID", '("name" "imaplib")'))
print("id data", repr(m2.response("ID")))
show("enable", m2.enable("CONDSTORE"))
m2.logout()

show("list", m.list())
show("namespace", m.namespace())
show("create", m.create("Projects"))
show("lsub", m.lsub('""', "P*"))
show("rename", m.rename("Projects", "Plans"))
show("unsubscribe", m.unsubscribe("Plans"))
show("subscribe", m.subscribe("Plans"))
show("delete", m.delete("Plans"))
show("select", m.select("INBOX"))
for item in ["(FLAGS)", "(UID)", "(RFC822.SIZE)", "(ENVELOPE)", "(BODY.PEEK[HEADER])",
             "(BODY.PEEK[TEXT])", "(BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])", "(BODY.PEEK[])",
             "(RFC822)"]:
    show("fetch " + item, m.fetch("1", item))
show("uid fetch", m.uid("FETCH", "2", "(FLAGS)"))
show("store", m.store("2", "+FLAGS", "(\\Seen)"))
show("flags", m.fetch("1:2", "(FLAGS)"))
show("unseen", m.search(None, "UNSEEN"))
show("seen", m.search(None, "SEEN"))
show("from", m.search(None, "FROM", '"Jane"'))
show("append", m.append("INBOX", None, None, b"Subject: appended\r\n\r\nby imaplib\r\n"))
show("after append", m.fetch("3", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))

# IDLE by hand (imaplib of this Python has no idle()).
tag = m._new_tag()
m.send(tag + b" IDLE\r\n")
print("idle", m.readline().decode().strip())
with open(fifo, "w") as f:
    f.write("idling\n")
print("idle", m.readline().decode().strip())
m.send(b"DONE\r\n")
print("idle", m.readline().decode().strip().split(" ", 1)[1])

show("store deleted", m.store("1", "+FLAGS", "(\\Deleted)"))
show("expunge", m.expunge())
show("search all", m.search(None, "ALL"))
show("check", m.check())
show("mark", m.store("1", "+FLAGS.SILENT", "(\\Deleted)"))
show("unselect", m.unselect())
show("select again", m.select("INBOX"))
show("close", m.close())
show("select after close", m.select("INBOX"))
show("logout", m.logout())
)PY";

// The folder hierarchy, the extended LIST, STATUS and SEARCH as imaplib
// sends them; the commands imaplib has no method for go through its
// _simple_command, as a client library's users do.
constexpr char kFoldersScript[] = R"PY(
import imaplib, re, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
m = imaplib.IMAP4_SSL("localhost", port, ssl_context=ctx, timeout=30)
m.login("alice@example.test", "correct horse battery")
def show(name, reply):
    typ, data = reply
    # A UID validity is made from the clock.
    print(name, typ, re.sub(r"APPENDUID [0-9]+", "APPENDUID V", repr(data)))
def extended(name, command, args, *untagged):
    typ, data = m._simple_command(command, *args)
    print(name, typ)
    for kind in untagged:
        _, lines = m._untagged_response(typ, data, kind)
        lines = [re.sub(rb'TAG "[^"]*"', b'TAG "x"', line) for line in lines if line is not None]
        print(" ", kind, repr(lines))

show("create", m.create("Work/Projects/2024"))
show("create archive", m._simple_command("CREATE", "Archive (USE (\\Archive))"))
show("list", m.list('""', "*"))
show("list work", m.list("Work/", "%"))
show("append", m.append("Work/Projects", None, None, b"Subject: child\r\n\r\nx\r\n"))
show("status", m.status("Work/Projects", "(MESSAGES UNSEEN SIZE)"))
show("rename", m.rename("Work", "Old/Work"))
show("list old", m.list('""', "Old*"))
show("delete parent", m.delete("Old/Work"))
show("list noselect", m.list('""', "Old/Work"))
show("select noselect", m.select("Old/Work"))
extended("list extended", "LIST", ['(SUBSCRIBED RECURSIVEMATCH)', '""', '"O%"'], "LIST")
extended("list status", "LIST", ['""', '"Old/Work/*"', 'RETURN', '(STATUS (MESSAGES SIZE))'],
         "LIST", "STATUS")
show("select", m.select("INBOX"))
extended("esearch", "SEARCH", ["RETURN", "(MIN MAX COUNT ALL)", "ALL"], "ESEARCH")
show("uid esearch", m.uid("SEARCH", "RETURN", "(COUNT ALL)", "ALL"))
print("  ESEARCH", re.sub(r'TAG "[^"]*"', 'TAG "x"', repr(m.response("ESEARCH"))))
show("search", m.search(None, "ALL"))
m.logout()
)PY";

// COPY, MOVE, the UIDPLUS codes and keywords as imaplib uses them.
constexpr char kMessagesScript[] = R"PY(
import imaplib, re, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
def masked(value):
    # A UID validity is made from the clock: ten digits, where UIDs have few.
    return re.sub(r"[0-9]{9,}", "V", repr(value))
def show(name, reply):
    typ, data = reply
    print(name, typ, masked(data))

m = imaplib.IMAP4_SSL("localhost", port, ssl_context=ctx, timeout=30)
m.login("alice@example.test", "correct horse battery")
show("select", m.select("INBOX"))
show("copy", m.copy("1:2", "Drafts"))
m.response("COPYUID")
show("uid copy", m.uid("COPY", "2", "Drafts"))
print("copied", masked(m.response("COPYUID")))
show("copy nowhere", m.copy("1", "Nowhere"))
show("uid move", m.uid("MOVE", "1", "Trash"))
print("moved", masked(m.response("COPYUID")), masked(m.response("EXPUNGE")))
show("store keyword", m.store("1", "+FLAGS", "($Forwarded)"))
show("append", m.append("Drafts", "(\\Draft $Junk)", imaplib.Time2Internaldate(946684800),
                        b"Subject: draft\r\n\r\nx\r\n"))
show("select drafts", m.select("Drafts"))
print("permanent", m.response("PERMANENTFLAGS"))
show("drafts", m.fetch("1:*", "(UID FLAGS)"))
show("keyword", m.search(None, "KEYWORD", "$Junk"))
show("store deleted", m.store("1:2", "+FLAGS.SILENT", "(\\Deleted)"))
show("uid expunge", m.uid("EXPUNGE", "2"))
print("expunged", m.response("EXPUNGE"))
show("left", m.fetch("1:*", "(UID)"))
m.logout()
)PY";

// Each test starts with INBOX holding two delivered messages, UIDs 1 and 2 in delivery order. The
// fixture also gives the client scripts a CA file and the port to connect to.
class ClientsTest : public IMAPTest {
 protected:
  // The base fixture's SetUp must run first so tree_, tls_ and the store exist before delivering.
  // The messages are delivered before Start, so they are already in INBOX when the server begins
  // taking connections.
  void SetUp() override {
    IMAPTest::SetUp();
    // The first message is 63 bytes: a 53-byte header (35 + 16 + the blank line's 2), then the
    // 10-byte body. The imaplib tests expect exactly these numbers in RFC822.SIZE and the literal
    // sizes.
    Deliver("From: Jane Doe <jane@example.org>\r\nSubject: first\r\n\r\nBody one\r\n");
    Deliver("From: Carol <carol@example.com>\r\nSubject: second\r\n\r\nBody two\r\n");
    Start();
    // The CA certificate is written as PEM inside the test tree, so Python's ssl context and curl
    // can verify the server's TLS certificate against it.
    ca_ = tree_.path() + "/ca.pem";
    std::ofstream(ca_) << tls_.CAPem;
    port_ = addr_.substr(addr_.rfind(':') + 1);
  }
  // Path of the PEM file written in SetUp, passed to every client as its trust anchor.
  std::string ca_;
  // Listening port as text, ready to go straight into argv and URLs.
  std::string port_;
};

// Splits a program's output into lines and drops the empty ones. A trailing newline therefore adds
// no element: "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : base::Split(text, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Runs the full imaplib session of kScript and compares every printed line, in order, against what
// the server must answer.
TEST_F(ClientsTest, PythonImaplib) {
  const std::string python(base::testutil::kSystemPython);
  // The test is skipped rather than failed when the system interpreter is not executable.
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is not installed";
  const std::string script = tree_.path() + "/client.py";
  const std::string fifo = tree_.path() + "/fifo";
  std::ofstream(script) << kScript;
  // The FIFO is how the script signals that IDLE has begun, so the new message arrives only while
  // the server is idling. Without the FIFO neither side can go on, so its creation is asserted.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Delivers a message once the script says it is idling.
  std::thread deliverer([&] {
    // Opening the FIFO for reading blocks until some writer opens it: the script, or the
    // unblocking open below.
    std::ifstream in(fifo);
    std::string said;
    // A message is delivered only when the exact line "idling" is read. Reaching end of file
    // without it delivers nothing, and the thread ends.
    if (std::getline(in, said) && said == "idling") Deliver("Subject: during idle\r\n\r\nx\r\n");
  });
  // Stdin is empty, and the run is allowed 120 seconds in all. The script's own socket timeouts
  // are 30 seconds each.
  auto run =
      base::testutil::RunProgram({python, script, port_, ca_, fifo}, "", std::chrono::seconds(120));
  // The thread may still be stuck in its open if the script failed before reaching IDLE.
  if (deliverer.joinable()) {
    // Unblocks the reader if the script never got that far.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    // The join happens before any assertion, so a failed ASSERT never destroys a joinable
    // std::thread.
    deliverer.join();
  }
  // This checks that the program ran at all. Its exit code and output are only checked after that.
  ASSERT_TRUE(run) << run.error().Message();
  // The script's output and errors are attached so a Python traceback shows up in the failure.
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  // Worked examples in the expected lines follow. IDLE's EXISTS says 4: two messages from SetUp,
  // one APPEND, and the one delivered during IDLE. After message 1 is expunged, SEARCH ALL
  // renumbers the rest to 1 2 3. The server's stderr is appended on mismatch.
  EXPECT_THAT(
      Lines(run->out),
      ::testing::ElementsAre(
          "capabilities IMAP4REV1 ID AUTH=PLAIN AUTH=LOGIN SASL-IR ENABLE CHILDREN LIST-EXTENDED "
          "LIST-STATUS NAMESPACE CREATE-SPECIAL-USE STATUS=SIZE MULTIAPPEND IDLE ESEARCH UIDPLUS "
          "MOVE UNSELECT LITERAL+ SPECIAL-USE",
          "login OK [b'LOGIN completed']", "logout BYE [b'Logging out']",
          "auth OK [b'AUTHENTICATE succeeded']", "auth-ir OK [b'AUTHENTICATE succeeded']",
          "auth-login OK [b'AUTHENTICATE succeeded']", "id OK [b'ID completed']",
          "id data ('ID', [b'(\"name\" \"lumend\")'])", "enable OK [b'ENABLE completed']",
          "list OK [b'(\\\\Noinferiors) \"/\" \"INBOX\"', b'(\\\\Sent \\\\HasNoChildren) \"/\" "
          "\"Sent\"', b'(\\\\Drafts \\\\HasNoChildren) \"/\" \"Drafts\"', b'(\\\\Trash "
          "\\\\HasNoChildren) \"/\" \"Trash\"']",
          "namespace OK [b'((\"\" \"/\")) NIL NIL']", "create OK [b'CREATE completed']",
          "lsub OK [b'() \"/\" \"Projects\"']", "rename OK [b'RENAME completed']",
          "unsubscribe OK [b'UNSUBSCRIBE completed']", "subscribe OK [b'SUBSCRIBE completed']",
          "delete OK [b'DELETE completed']", "select OK [b'2']",
          "fetch (FLAGS) OK [b'1 (FLAGS ())']", "fetch (UID) OK [b'1 (UID 1)']",
          "fetch (RFC822.SIZE) OK [b'1 (RFC822.SIZE 63)']",
          "fetch (ENVELOPE) OK [b'1 (ENVELOPE (NIL \"first\" ((\"Jane Doe\" NIL \"jane\" "
          "\"example.org\")) ((\"Jane Doe\" NIL \"jane\" \"example.org\")) ((\"Jane Doe\" NIL "
          "\"jane\" \"example.org\")) NIL NIL NIL NIL NIL))']",
          "fetch (BODY.PEEK[HEADER]) OK [(b'1 (BODY[HEADER] {53}', b'From: Jane Doe "
          "<jane@example.org>\\r\\nSubject: first\\r\\n\\r\\n'), b')']",
          "fetch (BODY.PEEK[TEXT]) OK [(b'1 (BODY[TEXT] {10}', b'Body one\\r\\n'), b')']",
          "fetch (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)]) OK [(b'1 (BODY[HEADER.FIELDS (FROM "
          "SUBJECT)] {53}', b'From: Jane Doe <jane@example.org>\\r\\nSubject: "
          "first\\r\\n\\r\\n'), b')']",
          "fetch (BODY.PEEK[]) OK [(b'1 (BODY[] {63}', b'From: Jane Doe "
          "<jane@example.org>\\r\\nSubject: first\\r\\n\\r\\nBody one\\r\\n'), b')']",
          "fetch (RFC822) OK [(b'1 (RFC822 {63}', b'From: Jane Doe "
          "<jane@example.org>\\r\\nSubject: first\\r\\n\\r\\nBody one\\r\\n'), b' FLAGS "
          "(\\\\Seen))']",
          "uid fetch OK [b'2 (FLAGS () UID 2)']", "store OK [b'2 (FLAGS (\\\\Seen))']",
          "flags OK [b'1 (FLAGS (\\\\Seen))', b'2 (FLAGS (\\\\Seen))']", "unseen OK [b'']",
          "seen OK [b'1 2']", "from OK [b'1']", "append OK [b'[APPENDUID V 3] APPEND completed']",
          "after append OK [(b'3 (UID 3 BODY[HEADER.FIELDS (SUBJECT)] {21}', b'Subject: "
          "appended\\r\\n\\r\\n'), b')']",
          "idle + idling", "idle * 4 EXISTS", "idle OK IDLE completed",
          "store deleted OK [b'1 (FLAGS (\\\\Seen \\\\Deleted))']", "expunge OK [b'1']",
          "search all OK [b'1 2 3']", "check OK [b'CHECK completed']", "mark OK [None]",
          "unselect OK [b'UNSELECT completed']", "select again OK [b'3']",
          "close OK [b'CLOSE completed']", "select after close OK [b'2']",
          "logout BYE [b'Logging out']"))
      << run->err;
}

// FETCH as imaplib reads it: the structure, parts, a partial range, the
// internal date it parses, and \Seen under SELECT but not EXAMINE.
constexpr char kFetchScript[] = R"PY(
import imaplib, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
def show(name, reply):
    typ, data = reply
    print(name, typ, repr(data))

m = imaplib.IMAP4_SSL("localhost", port, ssl_context=ctx, timeout=30)
m.login("alice@example.test", "correct horse battery")
show("examine", m.select("INBOX", readonly=True))
show("read-only", m.fetch("1", "(BODY[TEXT])"))
show("select", m.select("INBOX"))
show("unseen", m.search(None, "UNSEEN"))
show("bodystructure", m.fetch("3", "(BODYSTRUCTURE)"))
show("parts", m.fetch("3", "(BODY.PEEK[1] BODY.PEEK[2.MIME] BINARY.PEEK[2] BINARY.SIZE[2])"))
show("partial", m.fetch("3", "(BODY.PEEK[TEXT]<3.5>)"))
typ, data = m.fetch("3", "(INTERNALDATE)")
print("internaldate", typ, imaplib.Internaldate2tuple(data[0]) is not None)
show("read", m.fetch("1", "(BODY[TEXT])"))
show("unseen", m.search(None, "UNSEEN"))
m.logout()
)PY";

// Checks FETCH as imaplib parses it, on a third message delivered after the server has started.
// The message has two parts: one with no headers, and one that is base64 with a charset.
TEST_F(ClientsTest, PythonImaplibFetch) {
  const std::string python(base::testutil::kSystemPython);
  // The test is skipped when the system Python is missing, as in the other imaplib tests.
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is not installed";
  // The first part has no header lines, so BODYSTRUCTURE shows defaults for it: TEXT/PLAIN,
  // US-ASCII, 7BIT, 9 bytes. The second part is 4 base64 characters, which decode to 3 bytes,
  // hence BINARY.SIZE[2] 3.
  Deliver(
      "Subject: parts\r\n"
      "Content-Type: multipart/mixed; boundary=p\r\n"
      "\r\n"
      "--p\r\n"
      "\r\n"
      "text part\r\n"
      "--p\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "w6ll\r\n"
      "--p--\r\n");
  // kFetchScript takes only the port and the CA file, so no FIFO is needed here.
  const std::string script = tree_.path() + "/fetch.py";
  std::ofstream(script) << kFetchScript;
  // The same 120-second limit applies as in the IDLE test.
  auto run = base::testutil::RunProgram({python, script, port_, ca_}, "", std::chrono::seconds(120));
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  // EXAMINE then a non-peek BODY[TEXT] leaves \Seen off, so all of 1 2 3 are still unseen after
  // SELECT. The same fetch under SELECT adds \Seen, so UNSEEN then gives 2 3. <3.5> returns 5
  // bytes starting at offset 3 of the text.
  EXPECT_THAT(
      Lines(run->out),
      ::testing::ElementsAre(
          "examine OK [b'3']",
          "read-only OK [(b'1 (BODY[TEXT] {10}', b'Body one\\r\\n'), b')']",
          "select OK [b'3']", "unseen OK [b'1 2 3']",
          "bodystructure OK [b'3 (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") "
          "NIL NIL \"7BIT\" 9 1 NIL NIL NIL NIL)(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL "
          "NIL \"base64\" 4 1 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"p\") NIL NIL NIL))']",
          "parts OK [(b'3 (BODY[1] {9}', b'text part'), (b' BODY[2.MIME] {78}', "
          "b'Content-Type: text/plain; charset=utf-8\\r\\nContent-Transfer-Encoding: "
          "base64\\r\\n\\r\\n'), (b' BINARY[2] {3}', b'\\xc3\\xa9e'), b' BINARY.SIZE[2] 3)']",
          "partial OK [(b'3 (BODY[TEXT]<3> {5}', b'\\r\\n\\r\\nt'), b')']",
          "internaldate OK True",
          "read OK [(b'1 (BODY[TEXT] {10}', b'Body one\\r\\n'), b' FLAGS (\\\\Seen))']",
          "unseen OK [b'2 3']"))
      << run->err;
}

// Runs kFoldersScript: nested CREATE, RENAME and DELETE, the extended LIST forms, STATUS, and
// ESEARCH, some sent through imaplib's _simple_command.
TEST_F(ClientsTest, PythonImaplibFolders) {
  const std::string python(base::testutil::kSystemPython);
  // The test is skipped without an executable system Python.
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is not installed";
  const std::string script = tree_.path() + "/folders.py";
  std::ofstream(script) << kFoldersScript;
  // The run gets the port and CA file only, and up to 120 seconds.
  auto run =
      base::testutil::RunProgram({python, script, port_, ca_}, "", std::chrono::seconds(120));
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  // Creating Work/Projects/2024 brings its parents Work and Work/Projects into the listing. The
  // 21-byte appended message gives STATUS SIZE 21 (14 + 2 + 2 + 3). Renaming Work under Old
  // creates Old. Deleting Old/Work, which still has children, leaves it listed as \Noselect, and
  // SELECT on it gets NONEXISTENT. The ESEARCH tag is masked to "x" because imaplib's tags vary.
  EXPECT_THAT(
      Lines(run->out),
      ::testing::ElementsAre(
          "create OK [b'CREATE completed']", "create archive OK [b'CREATE completed']",
          "list OK [b'(\\\\Noinferiors) \"/\" \"INBOX\"', b'(\\\\Sent \\\\HasNoChildren) \"/\" "
          "\"Sent\"', b'(\\\\Drafts \\\\HasNoChildren) \"/\" \"Drafts\"', b'(\\\\Trash "
          "\\\\HasNoChildren) \"/\" \"Trash\"', b'(\\\\Archive \\\\HasNoChildren) \"/\" "
          "\"Archive\"', b'(\\\\HasChildren) \"/\" \"Work\"', b'(\\\\HasChildren) \"/\" "
          "\"Work/Projects\"', b'(\\\\HasNoChildren) \"/\" \"Work/Projects/2024\"']",
          "list work OK [b'(\\\\HasChildren) \"/\" \"Work/Projects\"']",
          "append OK [b'[APPENDUID V 1] APPEND completed']",
          "status OK [b'\"Work/Projects\" (MESSAGES 1 UNSEEN 1 SIZE 21)']",
          "rename OK [b'RENAME completed']",
          "list old OK [b'(\\\\HasChildren) \"/\" \"Old\"', b'(\\\\HasChildren) \"/\" "
          "\"Old/Work\"', b'(\\\\HasChildren) \"/\" \"Old/Work/Projects\"', "
          "b'(\\\\HasNoChildren) \"/\" \"Old/Work/Projects/2024\"']",
          "delete parent OK [b'DELETE completed']",
          "list noselect OK [b'(\\\\Noselect \\\\HasChildren) \"/\" \"Old/Work\"']",
          "select noselect NO [b'[NONEXISTENT] Mailbox not found']", "list extended OK",
          "  LIST [b'(\\\\HasChildren \\\\Subscribed) \"/\" \"Old\" (\"CHILDINFO\" "
          "(\"SUBSCRIBED\"))']",
          "list status OK",
          "  LIST [b'(\\\\HasChildren) \"/\" \"Old/Work/Projects\"', b'(\\\\HasNoChildren) "
          "\"/\" \"Old/Work/Projects/2024\"']",
          "  STATUS [b'\"Old/Work/Projects\" (MESSAGES 1 SIZE 21)', b'\"Old/Work/Projects/2024\" "
          "(MESSAGES 0 SIZE 0)']",
          "select OK [b'2']", "esearch OK",
          "  ESEARCH [b'(TAG \"x\") MIN 1 MAX 2 COUNT 2 ALL 1:2']", "uid esearch OK [None]",
          "  ESEARCH ('ESEARCH', [b'(TAG \"x\") UID COUNT 2 ALL 1:2'])", "search OK [b'1 2']"))
      << run->err;
}

// Runs kMessagesScript: COPY, UID COPY, UID MOVE, keywords, APPEND with flags and a date, and UID
// EXPUNGE, checking the COPYUID and APPENDUID codes imaplib collects.
TEST_F(ClientsTest, PythonImaplibCopiesAndMoves) {
  const std::string python(base::testutil::kSystemPython);
  // The test is skipped without an executable system Python.
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is not installed";
  const std::string script = tree_.path() + "/messages.py";
  std::ofstream(script) << kMessagesScript;
  // Validities are ten digits from the clock. The script masks any run of nine or more digits, so
  // UIDs stay visible.
  auto run = base::testutil::RunProgram({python, script, port_, ca_}, "", std::chrono::seconds(120));
  ASSERT_TRUE(run) << run.error().Message();
  // The exit code is checked on its own, with the full output attached for context.
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  // Drafts' UID list reserved UIDs up to 64 ahead while it numbered the
  // copies; dropped from memory and read again for the APPEND, it goes on
  // above them.
  EXPECT_THAT(
      Lines(run->out),
      ::testing::ElementsAre(
          "select OK [b'2']", "copy OK [b'[COPYUID V 1:2 1:2] COPY completed']",
          "uid copy OK [None]", "copied ('COPYUID', [b'V 2 3'])",
          "copy nowhere NO [b'[TRYCREATE] Mailbox does not exist']", "uid move OK [None]",
          "moved ('COPYUID', [b'V 1 1']) ('EXPUNGE', [b'1'])",
          "store keyword OK [b'1 (FLAGS ($Forwarded))']",
          "append OK [b'[APPENDUID V 65] APPEND completed']", "select drafts OK [b'4']",
          "permanent ('PERMANENTFLAGS', [b'(\\\\Answered \\\\Flagged \\\\Deleted "
          "\\\\Seen \\\\Draft $Junk \\\\*)'])",
          "drafts OK [b'1 (UID 1 FLAGS ())', b'2 (UID 2 FLAGS ())', b'3 (UID 3 FLAGS ())', "
          "b'4 (UID 65 FLAGS (\\\\Draft $Junk))']",
          "keyword OK [b'4']", "store deleted OK [None]", "uid expunge OK [None]",
          "expunged ('EXPUNGE', [b'2'])", "left OK [b'1 (UID 1)', b'2 (UID 3)', b'3 (UID 65)']"))
      << run->err;
}

// Drives curl's IMAP URLs against the server: listing the folders, searching INBOX, and fetching
// one message by UID.
TEST_F(ClientsTest, Curl) {
  // The test is skipped when curl is not executable at its usual path.
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const std::string base = "imaps://localhost:" + port_;
  const auto curl = [&](const std::string& url) {
    return base::testutil::RunProgram(
        {"/usr/bin/curl", "-sS", "--cacert", ca_, "--resolve", "localhost:" + port_ + ":127.0.0.1",
         "--user", "alice@example.test:correct horse battery", "--max-time", "60", url},
        "", std::chrono::seconds(90));
  };
  // A URL ending in the bare path "/" makes curl send LIST and print the untagged replies as they
  // come.
  auto folders = curl(base + "/");
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->exitCode, 0) << folders->err;
  // Only INBOX's line is matched, since the rest of the listing can change with the special
  // folders.
  EXPECT_THAT(folders->out, HasSubstr("* LIST (\\Noinferiors) \"/\" \"INBOX\""));
  // A query after the folder runs a SEARCH with that text. Curl prints the raw untagged reply,
  // CRLF included, so the exact line can be compared.
  auto inbox = curl(base + "/INBOX?ALL");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->exitCode, 0) << inbox->err;
  EXPECT_EQ(inbox->out, "* SEARCH 1 2\r\n");
  // ;UID=2 fetches the message whose UID is 2, the second message delivered in SetUp. The output
  // must be its exact bytes, nothing added.
  auto message = curl(base + "/INBOX/;UID=2");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->exitCode, 0) << message->err;
  EXPECT_EQ(message->out, "From: Carol <carol@example.com>\r\nSubject: second\r\n\r\nBody two\r\n");
}

}  // namespace
}  // namespace imap
