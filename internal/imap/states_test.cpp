// Every verb of the command table, and every UID form, in every state a
// session can be in: before login, logged in, and with a mailbox selected.
// Each command carries well-formed arguments, so the answer shows how the
// state alone is handled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "internal/imap/fixture_for_test.h"
#include "internal/imap/session.h"

namespace imap {
namespace {

using testing::Client;
using testing::IMAPTest;

// The three states a session can be in; their order here is the index order of kStates and of
// every Row's answers.
enum class At { kNotAuthenticated, kAuthenticated, kSelected };
constexpr At kStates[] = {At::kNotAuthenticated, At::kAuthenticated, At::kSelected};

// Readable state name for test traces; the return after the switch only runs for a value outside
// the three enumerators.
const char* Name(At state) {
  switch (state) {
    case At::kNotAuthenticated:
      return "not authenticated";
    case At::kAuthenticated:
      return "authenticated";
    case At::kSelected:
      return "selected";
  }
  return "?";
}

// The expected tagged answer. A command that moves the session (or ends
// it) is followed by a fresh connection; where it stays open, `next` is
// the state it left behind. An answer whose code carries a UID validity
// (made from the clock) is matched as a pattern.
struct Expect {
  // The whole tagged reply after the tag, compared for equality, or as a regular expression when
  // pattern is set.
  std::string tagged;
  // When set, the test checks `next` (if any) and then drops the client, so the following row
  // starts from a freshly reached connection; the check that the state did not change is also
  // skipped.
  bool moves = false;
  // Checked with ExpectState right after the reply and before the connection is dropped.
  std::optional<At> next = std::nullopt;
  bool pattern = false;
};

// One command line, sent with the tag "a", together with the reply expected in each of the three
// states.
struct Row {
  std::string line;
  // Sent after a continuation request ("+ ..."), when the command gets one.
  std::string continuation;
  std::array<Expect, 3> answers;  // by state, as kStates
};

// SASL PLAIN initial response sent inline with AUTHENTICATE PLAIN, so that row needs no
// continuation text.
const std::string kPlain = "AGFsaWNlQGV4YW1wbGUudGVzdABjb3JyZWN0IGhvcnNlIGJhdHRlcnk=";

std::vector<Row> Rows() {
  const Expect notAuthenticated{"NO Not authenticated"};
  const Expect noMailbox{"NO No mailbox selected"};
  const Expect already{"NO Already authenticated"};
  const Expect badUIDSet{"BAD Invalid UID set"};
  const Expect unknownUID{"BAD Unknown UID command"};
  const Expect selected{"OK [READ-WRITE] SELECT completed", true, At::kSelected};
  const Expect examined{"OK [READ-ONLY] EXAMINE completed", true, At::kSelected};
  const Expect bye{"OK LOGOUT completed", true};
  // Builds a regex for a UIDPLUS reply: the code, a number, one uid-set, an optional second
  // uid-set, then the text; the brackets are escaped for the regex. For example, "OK [APPENDUID 17
  // 2] APPEND completed" matches.
  const auto uidplus = [](std::string code, std::string text) {
    return Expect{"OK \\[" + code + " [0-9]+ [0-9:,]+( [0-9:,]+)?\\] " + text, false, std::nullopt,
                  true};
  };
  // The same expected reply in all three states.
  const auto same = [](const std::string& tagged) {
    return std::array<Expect, 3>{Expect{tagged}, Expect{tagged}, Expect{tagged}};
  };
  // Rows run in this order on one connection per state, so later rows see the effects of earlier
  // ones: CREATE makes Projects before SUBSCRIBE and RENAME use it, and DELETE removes the Plans
  // that RENAME made. The APPEND literal is 12 bytes ("Subject: x" is 10 plus CRLF), and the CRLF
  // the test adds after it ends the command line. The table expects UID FETCH and UID STORE to
  // answer BAD Invalid UID set outside the selected state, while the other UID forms answer NO No
  // mailbox selected.
  return {
      {"CAPABILITY", "", same("OK CAPABILITY completed")},
      {"NOOP", "", same("OK NOOP completed")},
      {"LOGOUT", "", {bye, bye, bye}},
      {"CLOSE",
       "",
       {Expect{"OK CLOSE completed"}, Expect{"OK CLOSE completed"},
        Expect{"OK CLOSE completed", true, At::kAuthenticated}}},
      {"ID NIL", "", same("OK ID completed")},
      {"ENABLE CONDSTORE",
       "",
       {notAuthenticated, Expect{"OK ENABLE completed"}, Expect{"OK ENABLE completed"}}},
      {"AUTHENTICATE LOGIN YWxpY2VAZXhhbXBsZS50ZXN0",
       "Y29ycmVjdCBob3JzZSBiYXR0ZXJ5",
       {Expect{"OK AUTHENTICATE succeeded", true, At::kAuthenticated}, already, already}},
      {"LOGIN alice@example.test \"correct horse battery\"",
       "",
       {Expect{"OK LOGIN completed", true, At::kAuthenticated}, already, already}},
      {"AUTHENTICATE PLAIN " + kPlain,
       "",
       {Expect{"OK AUTHENTICATE succeeded", true, At::kAuthenticated}, already, already}},
      {"LIST \"\" *",
       "",
       {notAuthenticated, Expect{"OK LIST completed"}, Expect{"OK LIST completed"}}},
      {"SELECT INBOX", "", {notAuthenticated, selected, selected}},
      {"LSUB \"\" *",
       "",
       {notAuthenticated, Expect{"OK LSUB completed"}, Expect{"OK LSUB completed"}}},
      {"NAMESPACE",
       "",
       {notAuthenticated, Expect{"OK NAMESPACE completed"}, Expect{"OK NAMESPACE completed"}}},
      {"CREATE Projects",
       "",
       {notAuthenticated, Expect{"OK CREATE completed"}, Expect{"OK CREATE completed"}}},
      {"SUBSCRIBE Projects",
       "",
       {notAuthenticated, Expect{"OK SUBSCRIBE completed"}, Expect{"OK SUBSCRIBE completed"}}},
      {"UNSUBSCRIBE Projects",
       "",
       {notAuthenticated, Expect{"OK UNSUBSCRIBE completed"}, Expect{"OK UNSUBSCRIBE completed"}}},
      {"RENAME Projects Plans",
       "",
       {notAuthenticated, Expect{"OK RENAME completed"}, Expect{"OK RENAME completed"}}},
      {"DELETE Plans",
       "",
       {notAuthenticated, Expect{"OK DELETE completed"}, Expect{"OK DELETE completed"}}},
      {"EXAMINE INBOX", "", {notAuthenticated, examined, examined}},
      {"STATUS INBOX (MESSAGES)",
       "",
       {notAuthenticated, Expect{"OK STATUS completed"}, Expect{"OK STATUS completed"}}},
      {"APPEND INBOX {12}",
       "Subject: x\r\n",
       {notAuthenticated, uidplus("APPENDUID", "APPEND completed"),
        uidplus("APPENDUID", "APPEND completed")}},
      {"IDLE", "DONE", {notAuthenticated, noMailbox, Expect{"OK IDLE completed"}}},
      {"FETCH 1 FLAGS", "", {noMailbox, noMailbox, Expect{"OK FETCH completed"}}},
      {"STORE 1 +FLAGS (\\Seen)", "", {noMailbox, noMailbox, Expect{"OK STORE completed"}}},
      {"SEARCH ALL", "", {noMailbox, noMailbox, Expect{"OK SEARCH completed"}}},
      {"EXPUNGE", "", {noMailbox, noMailbox, Expect{"OK EXPUNGE completed"}}},
      {"COPY 1 Trash",
       "",
       {notAuthenticated, noMailbox, uidplus("COPYUID", "COPY completed")}},
      {"MOVE 99 Trash", "", {notAuthenticated, noMailbox, Expect{"OK MOVE completed"}}},
      {"CHECK", "", {notAuthenticated, noMailbox, Expect{"OK CHECK completed"}}},
      {"UNSELECT",
       "",
       {notAuthenticated, noMailbox, Expect{"OK UNSELECT completed", true, At::kAuthenticated}}},
      {"UID FETCH 1 FLAGS", "", {badUIDSet, badUIDSet, Expect{"OK FETCH completed"}}},
      {"UID STORE 1 +FLAGS (\\Seen)", "", {badUIDSet, badUIDSet, Expect{"OK STORE completed"}}},
      {"UID SEARCH ALL", "", {noMailbox, noMailbox, Expect{"OK SEARCH completed"}}},
      {"UID COPY 1 Trash",
       "",
       {noMailbox, noMailbox, uidplus("COPYUID", "COPY completed")}},
      {"UID MOVE 99 Trash", "", {noMailbox, noMailbox, Expect{"OK MOVE completed"}}},
      {"UID EXPUNGE 1", "", {noMailbox, noMailbox, Expect{"OK EXPUNGE completed"}}},
      {"UID LIST \"\" *", "", {unknownUID, unknownUID, unknownUID}},
      {"UID XYZZY 1", "", {unknownUID, unknownUID, unknownUID}},
      {"XYZZY", "", same("BAD Unknown command: XYZZY")},
  };
}

// Shared setup for the state tests: a running server whose mailbox already holds one message.
class StatesTest : public IMAPTest {
 protected:
  void SetUp() override {
    IMAPTest::SetUp();
    // The message is delivered before the server starts, so FETCH 1, STORE 1 and COPY 1 have a
    // message to act on in the selected state.
    Deliver("Subject: one\r\n\r\nbody\r\n");
    Start();
  }

  // Returns a client in the given state, or nullptr when logging in fails or SELECT does not
  // answer as expected; the caller asserts on that.
  std::unique_ptr<Client> Reach(At state) {
    if (state == At::kNotAuthenticated) return Connect();
    auto client = LoggedIn();
    if (client && state == At::kSelected &&
        client->Cmd("SELECT INBOX").tagged != "OK [READ-WRITE] SELECT completed") {
      return nullptr;
    }
    return client;
  }

  // Tells the three states apart by what LIST and FETCH are told.
  void ExpectState(Client& client, At state) {
    SCOPED_TRACE(fmt::format("then {}", Name(state)));
    // Both commands are sent in every state. LIST separates not authenticated from the other two
    // states, and FETCH separates authenticated from selected, because the table expects FETCH to
    // be refused the same way in both unselected states.
    const std::string list = client.Cmd("LIST \"\" INBOX").tagged;
    const std::string fetch = client.Cmd("FETCH 1 UID").tagged;
    switch (state) {
      case At::kNotAuthenticated:
        EXPECT_EQ(list, "NO Not authenticated");
        break;
      case At::kAuthenticated:
        EXPECT_EQ(list, "OK LIST completed");
        EXPECT_EQ(fetch, "NO No mailbox selected");
        break;
      case At::kSelected:
        EXPECT_EQ(fetch, "OK FETCH completed");
        break;
    }
  }
};

// For each state, one connection is reused across rows until a row moves the session; then the
// next row reaches that state again.
TEST_F(StatesTest, EveryCommandInEveryState) {
  const std::vector<Row> rows = Rows();
  int checked = 0;
  for (size_t s = 0; s < std::size(kStates); ++s) {
    std::unique_ptr<Client> client;
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{}: {}", Name(kStates[s]), row.line));
      const Expect& expect = row.answers[s];
      // The client is created only when needed: first for this state, or again after a row that
      // moved or ended the session.
      if (!client) client = Reach(kStates[s]);
      ASSERT_NE(client, nullptr) << "state not reached";
      client->Write("a " + row.line + "\r\n");
      // A refused command gets no continuation request, so the continuation text is written only
      // when OK is expected. Otherwise it would arrive as a command line of its own.
      if (!row.continuation.empty() && expect.tagged.starts_with("OK")) {
        EXPECT_THAT(client->ReadLine(), ::testing::StartsWith("+ "));
        client->Write(row.continuation + "\r\n");
      }
      // Reads up to the reply tagged "a", passing over untagged responses.
      const std::string tagged = client->ReadUntil("a").tagged;
      if (expect.pattern) {
        EXPECT_THAT(tagged, ::testing::MatchesRegex(expect.tagged));
      } else {
        EXPECT_EQ(tagged, expect.tagged);
      }
      ++checked;
      if (expect.tagged == "OK LOGOUT completed") {
        EXPECT_TRUE(client->Closed());
      }
      // Both checks can run for one row: `next` after a move, the unchanged state otherwise.
      if (expect.next) ExpectState(*client, *expect.next);
      // A command that did not move the session left it where it was.
      if (!expect.moves) ExpectState(*client, kStates[s]);
      if (expect.moves) client.reset();
    }
  }
  // Every row counted once per state: the 39 rows give 117 checks.
  EXPECT_EQ(checked, static_cast<int>(rows.size() * std::size(kStates)));
}

// The capability line is compared whole, so the order of its entries matters as well as their
// presence.
TEST(CapabilitiesTest, BuiltFromTheCommandTable) {
  EXPECT_EQ(Session::Capabilities(),
            "IMAP4rev1 ID AUTH=PLAIN AUTH=LOGIN SASL-IR ENABLE CHILDREN LIST-EXTENDED LIST-STATUS "
            "NAMESPACE CREATE-SPECIAL-USE STATUS=SIZE MULTIAPPEND IDLE ESEARCH UIDPLUS MOVE UNSELECT "
            "LITERAL+ SPECIAL-USE");
}

}  // namespace
}  // namespace imap
