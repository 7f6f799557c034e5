/*
 * A scripted SMTP server for tests. Start binds the listener and runs Run on its own thread. Run
 * accepts each connection, lists it in live_ and passes it to Handle, either inline or on a
 * jthread. Serve plays the Script against the client while filling a Session, and Record adds that
 * Session under mu_ and wakes the Await methods through changed_. The destructor sets stopping_,
 * interrupts live connections, closes the listener and joins every thread.
 */
#include "internal/smtpclient/test_smtp_server.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/net/address.h"
#include "internal/net/testcert.h"

namespace smtpclient::fake {
namespace {

// No test waits this long; it only keeps a forgotten client from holding
// the server thread for ever.
constexpr auto kIdleLimit = std::chrono::seconds(60);

// Reads until the client goes away: a server that has stopped answering.
void drain(net::Conn& conn) {
  // drain returns when Read fails: the client closed, the connection broke, or kIdleLimit passed.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + kIdleLimit);
  std::string sink(4096, '\0');
  while (conn.Read(sink)) {
  }
}

bool reply(net::Conn& conn, std::string_view text) {
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + kIdleLimit);
  return conn.Write(fmt::format("{}\r\n", text)).has_value();
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Script script, std::string_view listen) {
  auto server = std::make_unique<Server>(std::move(script));
  auto listener = net::Listener::Listen(listen);
  if (!listener) return base::Fail(listener.error());
  server->listener_ = std::move(*listener);
  server->addr_ = server->listener_->Addr();
  // The thread holds a raw pointer, and the destructor joins the thread before the Server goes.
  server->thread_ = std::thread([s = server.get()] { s->Run(); });
  return server;
}

Server::~Server() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // This is done under mu_, so Handle cannot erase and close a connection while it is being
    // interrupted.
    for (net::Conn* conn : live_) conn->Interrupt();
  }
  // Closing the listener makes Accept fail, which ends Run.
  if (listener_) listener_->Close();
  if (thread_.joinable()) thread_.join();
  // Only the accept thread adds handlers, and it has ended.
  handlers_.clear();
}

std::string Server::Port() const {
  auto parts = net::SplitHostPort(addr_);
  return parts ? parts->port : "";
}

std::vector<Session> Server::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_;
}

bool Server::AwaitSessions(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The counters only grow, so n counts connections since Start. wait_for returns the predicate's
  // value when it stops.
  return changed_.wait_for(lock, timeout, [&] { return ended_ >= n; });
}

std::vector<Session> Server::Dialogues() {
  std::lock_guard lock(mu_);
  std::vector<Session> out;
  for (const Session& s : sessions_) {
    if (!s.Helo.empty()) out.push_back(s);
  }
  return out;
}

bool Server::AwaitDialogues(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return dialogues_ >= n; });
}

bool Server::AwaitAccepted(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

void Server::Record(const Session& session) {
  std::lock_guard lock(mu_);
  sessions_.push_back(session);
  ++ended_;
  if (!session.Helo.empty()) ++dialogues_;
  changed_.notify_all();
}

void Server::Run() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) return;
    {
      std::lock_guard lock(mu_);
      // A connection accepted after shutdown began is dropped without being served or counted.
      if (stopping_) return;
      live_.insert(conn->get());
      ++accepted_;
      changed_.notify_all();
    }
    if (script_.Concurrent) {
      handlers_.emplace_back([this, c = std::move(*conn)]() mutable { Handle(std::move(c)); });
    } else {
      // In sequential mode, the next Accept waits until this session ends.
      Handle(std::move(*conn));
    }
  }
}

void Server::Handle(std::unique_ptr<net::Conn> conn) {
  Session session;
  session.Peer = conn->RemoteAddr();
  Serve(*conn, session);
  {
    // No longer reachable by the destructor's Interrupt once it closes.
    std::lock_guard lock(mu_);
    live_.erase(conn.get());
  }
  conn->Close();
  // The session is recorded after Close, so a test woken by AwaitSessions finds the connection
  // already closed.
  Record(session);
}

void Server::Serve(net::Conn& conn, Session& session) {
  // A function, so each handshake gets its own ten-second limit from the moment it starts.
  const auto ctx = [] { return base::Context::Background().WithTimeout(std::chrono::seconds(10)); };
  if (script_.ImplicitTLS && !conn.StartTLSServer(script_.TLS, ctx())) return;
  if (script_.StallAt == Step::kGreeting) return drain(conn);
  if (script_.GreetingDelay.count() > 0) {
    // The delay is the point of the check: a client that talks first is
    // caught only by a server that waits.
    const auto greet_at = std::chrono::steady_clock::now() + script_.GreetingDelay;
    // Everything read before the loop ends counts toward Pregreet. The loop ends when a read
    // fails, at the latest when greet_at passes.
    conn.SetReadDeadline(greet_at);
    std::string early(4096, '\0');
    while (auto got = conn.Read(early)) session.Pregreet += *got;
  }
  if (!reply(conn, script_.Greeting)) return;
  for (;;) {
    conn.SetReadDeadline(std::chrono::steady_clock::now() + kIdleLimit);
    auto line = conn.ReadLine(4096);
    if (!line || line->too_long) return;
    const std::string& text = line->text;
    // The verb is the text before the first space, upper-cased: "ehlo a.test" gives "EHLO", and a
    // line without a space is used whole.
    const std::string verb = base::ToUpper(text.substr(0, text.find(' ')));
    // AUTH lines are logged without their argument, so the credentials appear only in AuthUser and
    // AuthPassword.
    session.Commands.push_back(verb == "AUTH" ? "AUTH PLAIN" : text);
    bool ok = true;
    if (verb == "EHLO") {
      if (script_.StallAt == Step::kEhlo) return drain(conn);
      session.Helo = text;
      if (script_.RefuseEhlo) {
        ok = reply(conn, "502 5.5.2 EHLO not implemented");
        continue;
      }
      std::vector<std::string> lines = {"mx.test greets you"};
      lines.insert(lines.end(), script_.Extensions.begin(), script_.Extensions.end());
      // STARTTLS is listed only before the upgrade, so an EHLO sent after TLS does not show it.
      if (script_.TLS && !script_.ImplicitTLS && !conn.IsTLS()) lines.push_back("STARTTLS");
      if (!script_.AuthUser.empty()) lines.push_back("AUTH PLAIN");
      std::string out;
      for (size_t i = 0; i < lines.size(); ++i) {
        // With lines {"mx.test greets you", "8BITMIME"} this writes "250-mx.test greets you\r\n250
        // 8BITMIME\r\n", and only the last line gets a space.
        out += fmt::format("250{}{}\r\n", i + 1 < lines.size() ? '-' : ' ', lines[i]);
      }
      ok = conn.Write(out).has_value();
    } else if (verb == "HELO") {
      session.Helo = text;
      ok = reply(conn, "250 mx.test");
    } else if (verb == "STARTTLS") {
      ok = reply(conn, script_.StartTLSReply);
      if (ok && script_.BreakHandshake) {
        reply(conn, "421 4.7.0 no TLS after all");
        return;
      }
      // Only a 220 reply leads to a handshake. Any other reply leaves the session in plain text.
      if (ok && script_.StartTLSReply.starts_with("220")) {
        ok = conn.StartTLSServer(script_.TLS, ctx()).has_value();
      }
    } else if (verb == "AUTH") {
      const std::vector<std::string> words = base::Split(text, ' ');
      // Anything but three words with a decodable third word leaves plain empty, and that gets
      // 535.
      const std::string plain = words.size() == 3 ? base::Base64Decode(words[2]).value_or("") : "";
      // PLAIN carries identity, user and password separated by NUL bytes, so parts[1] is the user.
      const std::vector<std::string> parts = base::Split(plain, '\0');
      if (parts.size() == 3) session.AuthUser = parts[1], session.AuthPassword = parts[2];
      const bool good = parts.size() == 3 && !script_.AuthUser.empty() &&
                        parts[1] == script_.AuthUser && parts[2] == script_.AuthPassword;
      ok = reply(conn, good ? "235 2.7.0 accepted" : "535 5.7.8 bad credentials");
    } else if (verb == "MAIL") {
      if (script_.StallAt == Step::kMail) return drain(conn);
      session.MailFrom = text.size() > 10 ? text.substr(10) : "";
      ok = reply(conn, script_.MailReply);
    } else if (verb == "RCPT") {
      if (script_.StallAt == Step::kRcpt) return drain(conn);
      // The address runs from the first '<' to the last '>'. A RCPT without both is still answered
      // but not recorded.
      const size_t open = text.find('<'), close = text.rfind('>');
      if (open != std::string::npos && close != std::string::npos && close > open) {
        session.RcptTo.push_back(text.substr(open + 1, close - open - 1));
        if (script_.OnRcpt) script_.OnRcpt(session.RcptTo.back());
      }
      ok = reply(conn, script_.RcptReply);
    } else if (verb == "DATA") {
      if (script_.StallAt == Step::kData) return drain(conn);
      ok = reply(conn, script_.DataReply);
      // A refused DATA reads no body, and the loop goes back to reading commands.
      if (!ok || !script_.DataReply.starts_with("354")) continue;
      session.TLS = conn.IsTLS();
      for (;;) {
        auto data = conn.ReadLine(1 << 20);
        if (!data || data->too_long) return;
        // Only a line holding a single dot ends the body. A stuffed ".." line is not matched here
        // and loses one dot below.
        if (data->text == ".") break;
        const std::string_view body = data->text;
        session.Data.append(body.starts_with('.') ? body.substr(1) : body).append("\r\n");
      }
      if (script_.StallAt == Step::kDataEnd) return drain(conn);
      ok = reply(conn, script_.DataEndReply);
    } else if (verb == "QUIT") {
      session.Quit = true;
      if (script_.OnQuit) script_.OnQuit();
      // An empty QuitReply hangs up without answering.
      if (!script_.QuitReply.empty()) reply(conn, script_.QuitReply);
      return;
    } else if (verb == "RSET" || verb == "NOOP") {
      ok = reply(conn, "250 2.0.0 ok");
    } else {
      ok = reply(conn, "500 5.5.1 unknown command");
    }
    if (!ok) return;
  }
}

}  // namespace smtpclient::fake
