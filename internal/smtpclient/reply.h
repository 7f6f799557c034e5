// SMTP replies as the client reads them: a three-digit code and the text of
// one or more lines ("250-first", "250 last"). A negative or unexpected reply
// becomes an error that reads as the code, a space and the server's text,
// which is what the delivery log and the queue's last_error show; a 5yz
// reply within a mail transaction is marked as final.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace smtpclient {

struct Reply {
  int Code = 0;
  // The text after each line's code and separator, lines joined with "\n".
  std::string Text;
};

// Longest reply line we read (RFC 5321 asks for 512; servers send more).
inline constexpr size_t kMaxReplyLine = 4096;
// Most lines one reply may have, so a server cannot make us grow without end.
inline constexpr size_t kMaxReplyLines = 256;

// Reads one complete reply before the deadline. Lines must carry the same
// three-digit code; a malformed line is an error.
base::Result<Reply> ReadReply(net::Conn& conn, net::Deadline deadline);

// The reply as an error: "550 no such user".
base::Error ReplyError(const Reply& reply);

// Succeeds when the reply's code begins with the digits of `want`: 250
// accepts only 250, 25 accepts 250 to 259, 2 accepts 200 to 299.
base::Result<Reply> Expect(base::Result<Reply> reply, int want);

// As Expect, for the commands of a mail transaction (MAIL, RCPT, DATA and
// the end of the data): there a 5yz reply is the server's final word on the
// message (RFC 5321 section 4.2.1: the same request must not be repeated),
// and its error says so to IsPermanent.
base::Result<Reply> ExpectInTransaction(base::Result<Reply> reply, int want);

// Whether an error is such a final refusal. A refusal before the
// transaction (the greeting, EHLO, STARTTLS, AUTH) is not: another host or
// a later try may be let in.
bool IsPermanent(const base::Error& error);

}  // namespace smtpclient
