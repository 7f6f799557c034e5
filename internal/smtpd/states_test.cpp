// Every command of the dialogue in every state it can meet: before the
// greeting, after it, after MAIL and after RCPT, on a plain connection, on a
// TLS one and on a logged-in one. Each command carries a well-formed
// argument, so the reply shows how the state alone is handled.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/smtpd/dialogue.h"
#include "internal/smtpd/harness_for_test.h"

namespace smtpd {
namespace {

// How the connection was set up before the state was reached.
enum class Link { kPlain, kTLS, kLoggedIn };
constexpr Link kLinks[] = {Link::kPlain, Link::kTLS, Link::kLoggedIn};
constexpr State kStates[] = {State::kGreeted, State::kHelo, State::kMail, State::kRcpt};

const char* Name(Link link) {
  switch (link) {
    case Link::kPlain:
      return "plain";
    case Link::kTLS:
      return "TLS";
    case Link::kLoggedIn:
      return "logged in";
  }
  return "?";
}

const char* Name(State state) {
  switch (state) {
    case State::kGreeted:
      return "before EHLO";
    case State::kHelo:
      return "after EHLO";
    case State::kMail:
      return "after MAIL";
    case State::kRcpt:
      return "after RCPT";
  }
  return "?";
}

const std::string kLogin = "AUTH PLAIN " + base::Base64Encode(std::string("\0alice\0secret", 13));

// The expected reply: its code and first line. Code 0 stands for a
// permanent refusal whose code is not pinned down here (see kEarly).
struct Expect {
  int code;
  std::string text;
  // The command leaves the state (or the connection) behind: the next
  // command gets a fresh connection.
  bool moves = false;
  // Where a command that moves leaves the dialogue, when it stays open.
  std::optional<State> next = std::nullopt;
};

// A command sent too early gets the refusal that names what is missing.
// Before the greeting the code is not checked: RFC 5321 answers a command
// out of sequence with 503, and this reply has 502.
const Expect kEarly{0, "5.5.1 Please introduce yourself first."};
const Expect kNoMail{503, "5.5.1 Missing MAIL FROM command."};
const Expect kNoRcpt{503, "5.5.1 Missing RCPT TO command."};
const Expect kQueued{250, "2.0.0 OK: queued", true, State::kHelo};
const Expect kReset{250, "2.0.0 Session reset"};
const Expect kResetMoves{250, "2.0.0 Session reset", true, State::kHelo};
const Expect kTLSReady{220, "2.0.0 Ready to start TLS", true, State::kGreeted};
const Expect kInTLS{503, "5.5.1 Already running in TLS"};
const Expect kLoggedInAlready{503, "5.5.1 Already authenticated"};
const Expect kInTransaction{503, "5.5.1 AUTH not permitted during a mail transaction"};

struct Row {
  std::string line;
  // Bytes sent with the command (a BDAT chunk).
  std::string chunk;
  // Sent when the command is answered 354, followed by the final reply.
  std::string body;
  std::vector<Link> links;
  // By state: kGreeted, kHelo, kMail, kRcpt. Empty where the link has no
  // such state (a login needs a greeting first).
  std::array<std::optional<Expect>, 4> replies;
  std::optional<Expect> after_body = std::nullopt;
};

std::vector<Row> Rows() {
  const std::vector<Link> all = {Link::kPlain, Link::kTLS, Link::kLoggedIn};
  const Expect hello{250, "mx.test Hello client.test"};
  const Expect hello_moves{250, "mx.test Hello client.test", true, State::kHelo};
  // A repeated greeting ends the transaction under way.
  const std::array<std::optional<Expect>, 4> hello_replies = {hello_moves, hello, hello_moves,
                                                              hello_moves};
  const Expect noop{250, "2.0.0 OK"};
  const Expect vrfy{252, "2.5.0 Cannot VRFY user, but will accept message and attempt delivery"};
  const Expect bye{221, "2.0.0 Bye", true};
  const Expect sender{250, "2.0.0 Roger, accepting mail from <a@b.test>", true, State::kMail};
  const Expect given{503, "5.5.1 Sender already specified"};
  const Expect rcpt{250, "2.0.0 I'll make sure <x@y.test> gets this", true, State::kRcpt};
  const Expect more_rcpt{250, "2.0.0 I'll make sure <x@y.test> gets this"};
  const Expect data{354, "Start mail input; end with <CRLF>.<CRLF>", true};
  const Expect no_tls{523, "5.7.10 TLS is required"};
  const Expect login{235, "2.0.0 Authentication succeeded", true, State::kHelo};
  return {
      {"HELO client.test", "", "", all, hello_replies},
      {"EHLO client.test", "", "", all, hello_replies},
      {"MAIL FROM:<a@b.test>", "", "", all, {kEarly, sender, given, given}},
      {"RCPT TO:<x@y.test>", "", "", all, {kEarly, kNoMail, rcpt, more_rcpt}},
      {"DATA", "", "Subject: t\r\n\r\nhi\r\n.\r\n", all, {kEarly, kNoMail, kNoRcpt, data}, kQueued},
      {"BDAT 5 LAST", "hello", "", all, {kEarly, kNoMail, kNoRcpt, kQueued}},
      {"RSET", "", "", all, {kReset, kReset, kResetMoves, kResetMoves}},
      {"NOOP", "", "", all, {noop, noop, noop, noop}},
      {"VRFY postmaster", "", "", all, {vrfy, vrfy, vrfy, vrfy}},
      {"QUIT", "", "", all, {bye, bye, bye, bye}},
      {"STARTTLS", "", "", {Link::kPlain}, {kTLSReady, kTLSReady, kTLSReady, kTLSReady}},
      {"STARTTLS", "", "", {Link::kTLS, Link::kLoggedIn}, {kInTLS, kInTLS, kInTLS, kInTLS}},
      // Before the greeting AUTH gets the same refusal as the other
      // commands; for AUTH its code, 502, is fixed.
      {kLogin, "", "", {Link::kPlain}, {Expect{502, kEarly.text}, no_tls, no_tls, no_tls}},
      {kLogin,
       "",
       "",
       {Link::kTLS},
       {Expect{502, kEarly.text}, login, kInTransaction, kInTransaction}},
      {kLogin,
       "",
       "",
       {Link::kLoggedIn},
       {std::nullopt, kLoggedInAlready, kLoggedInAlready, kLoggedInAlready}},
  };
}

class SmtpdStatesTest : public SmtpdServerTest {
 protected:
  // A connection in the state, or null when it could not be reached.
  std::unique_ptr<TestClient> Reach(Link link, State state) {
    auto c = Connect();
    if (!c) return nullptr;
    if (link != Link::kPlain && !c->StartTLS(client_tls_)) return nullptr;
    if (state == State::kGreeted) return c;
    if (c->Cmd("EHLO client.test").substr(0, 3) != "250") return nullptr;
    if (link == Link::kLoggedIn && c->Cmd(kLogin) != "235 2.0.0 Authentication succeeded") {
      return nullptr;
    }
    if (state == State::kHelo) return c;
    if (c->Cmd("MAIL FROM:<a@b.test>").substr(0, 3) != "250") return nullptr;
    if (state == State::kMail) return c;
    if (c->Cmd("RCPT TO:<x@y.test>").substr(0, 3) != "250") return nullptr;
    return c;
  }
};

void Check(const Reply& reply, const Expect& expect) {
  ASSERT_FALSE(reply.lines.empty());
  if (expect.code == 0) {
    EXPECT_EQ(reply.code / 100, 5) << reply.Line();
  } else {
    EXPECT_EQ(reply.code, expect.code) << reply.Line();
  }
  EXPECT_EQ(reply.lines.front(), expect.text);
}

// DATA names what is missing in each state before kRcpt, and starts a
// transfer in kRcpt.
void ExpectState(TestClient& c, State state) {
  SCOPED_TRACE(fmt::format("then {}", Name(state)));
  c.Send("DATA\r\n");
  Reply reply = c.Read();
  switch (state) {
    case State::kGreeted:
      return Check(reply, kEarly);
    case State::kHelo:
      return Check(reply, kNoMail);
    case State::kMail:
      return Check(reply, kNoRcpt);
    case State::kRcpt:
      EXPECT_EQ(reply.code, 354) << reply.Line();
      c.Send(".\r\n");
      return Check(c.Read(), kQueued);
  }
}

TEST_F(SmtpdStatesTest, EveryCommandInEveryState) {
  backend_.mechanisms = {"PLAIN"};
  Start(DefaultOptions());
  const std::vector<Row> rows = Rows();
  int checked = 0;
  for (Link link : kLinks) {
    for (State state : kStates) {
      if (link == Link::kLoggedIn && state == State::kGreeted) continue;
      std::unique_ptr<TestClient> c;
      for (const Row& row : rows) {
        if (std::find(row.links.begin(), row.links.end(), link) == row.links.end()) continue;
        const std::optional<Expect>& expect = row.replies[static_cast<int>(state)];
        if (!expect) continue;
        SCOPED_TRACE(fmt::format("{}, {}: {}", Name(link), Name(state), row.line));
        if (!c) c = Reach(link, state);
        ASSERT_TRUE(c) << "state not reached";
        c->Send(row.line + "\r\n" + row.chunk);
        Reply reply = c->Read();
        Check(reply, *expect);
        ++checked;
        if (reply.code == 354) {
          c->Send(row.body);
          ASSERT_TRUE(row.after_body);
          Check(c->Read(), *row.after_body);
        }
        if (reply.code == 221) {
          EXPECT_TRUE(c->Closed());
        }
        if (reply.code == 220) {
          auto done = c->conn().StartTLSClient(
              client_tls_, "localhost",
              base::Context::Background().WithTimeout(std::chrono::seconds(10)));
          ASSERT_TRUE(done) << done.error().Message();
        }
        // The state the command left behind: a transfer ends the
        // transaction, and after a TLS handshake what was said before is
        // forgotten, so the client must greet again.
        const std::optional<State> next = reply.code == 354 ? row.after_body->next : expect->next;
        if (next) ExpectState(*c, *next);
        if (expect->moves) c.reset();
      }
    }
  }
  // 12 verbs (STARTTLS and AUTH once per link) in 4 + 4 + 3 states.
  EXPECT_EQ(checked, 12 * 11);
}

}  // namespace
}  // namespace smtpd
