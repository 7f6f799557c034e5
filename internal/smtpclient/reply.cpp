/*
 * Reads SMTP replies from a connection and judges them. ReadReply checks each line with parseLine,
 * joins the texts of a multi-line reply and stops at the first line without a '-' after its code.
 * Expect matches the code against a digit prefix, and ExpectInTransaction also marks a 5yz refusal
 * with kPermanent, which IsPermanent tests for.
 */
#include "internal/smtpclient/reply.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace smtpclient {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits "250-text" / "250 text" / "250" into code, text and whether more
// lines follow.
base::Result<void> parseLine(std::string_view line, int& code, std::string& text, bool& more) {
  // The first digit must be 1 to 5, so "099 x" and "600" are rejected. A bare "250" passes as a
  // last line with empty text.
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) ||
      line[0] < '1' || line[0] > '5') {
    return base::Fail("smtp: malformed reply line " + base::Quote(line.substr(0, 64)));
  }
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
    return base::Fail("smtp: malformed reply line " + base::Quote(line.substr(0, 64)));
  }
  code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  more = line.size() > 3 && line[3] == '-';
  text = line.size() > 4 ? std::string(line.substr(4)) : std::string();
  return {};
}

}  // namespace

base::Result<Reply> ReadReply(net::Conn& conn, net::Deadline deadline) {
  conn.SetReadDeadline(deadline);
  Reply reply;
  for (size_t n = 0;; ++n) {
    // The limit is checked before each read, so at most kMaxReplyLines lines are read.
    if (n == kMaxReplyLines) return base::Fail("smtp: reply has too many lines");
    auto line = conn.ReadLine(kMaxReplyLine);
    if (!line) return base::Fail(line.error());
    if (line->too_long) return base::Fail("smtp: reply line too long");
    int code = 0;
    std::string text;
    bool more = false;
    if (auto ok = parseLine(line->text, code, text, more); !ok) return base::Fail(ok.error());
    if (n == 0) {
      reply.Code = code;
      reply.Text = std::move(text);
    } else if (code != reply.Code) {
      return base::Fail(
          fmt::format("smtp: reply line code {} in a reply of code {}", code, reply.Code));
    } else {
      reply.Text += "\n" + text;
    }
    if (!more) return reply;
  }
}

base::Error ReplyError(const Reply& reply) {
  return base::Error(fmt::format("{:03d} {}", reply.Code, reply.Text));
}

base::Result<Reply> Expect(base::Result<Reply> reply, int want) {
  if (!reply) return reply;
  // With want=25 and code 251, 251/10 is 25, so the reply is accepted. With want=2 and code 354,
  // 354/100 is 3, so it is refused.
  const bool ok = want < 10    ? reply->Code / 100 == want
                  : want < 100 ? reply->Code / 10 == want
                               : reply->Code == want;
  if (!ok) return base::Fail(ReplyError(*reply));
  return reply;
}

namespace {
// A final refusal is input that no retry makes acceptable.
constexpr base::ErrorKind kPermanent = base::ErrorKind::kInvalidArgument;
}  // namespace

base::Result<Reply> ExpectInTransaction(base::Result<Reply> reply, int want) {
  // Only a reply that was read counts; a broken connection or a time-out
  // leaves no word from the server.
  const bool refused = reply && reply->Code / 100 == 5;
  // refused is taken before reply is moved into Expect. The new error keeps Expect's message but
  // gets kPermanent as its kind.
  auto checked = Expect(std::move(reply), want);
  if (checked || !refused) return checked;
  return base::Fail(base::Error(checked.error().Message(), kPermanent));
}

bool IsPermanent(const base::Error& error) { return error.Is(kPermanent); }

}  // namespace smtpclient
