// The header fields a submitted message must carry: Date and Message-ID are
// added in front when missing; a message that has both passes byte for
// byte.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace smtp {

struct HeaderSplit {
  std::string_view header;  // the header block, without the blank line
  std::string_view body;    // after the blank line; empty without one
  bool separated = false;   // a blank line (CRLF CRLF, else LF LF) was found
};

// The header block ends at the first CRLF CRLF, else at the first LF LF;
// without either the whole message is the header block. A message that
// starts with CRLF or LF has an empty block.
HeaderSplit splitHeaders(std::string_view message);

// True when a line of the block (not a continuation line) names the field,
// in any letter case.
bool hasHeader(std::string_view header, std::string_view name);

// Prepends "Date:" (now, UTC) and "Message-ID:" (<random hex.nanoseconds@
// hostname>) when the message has none; a separator that was LF LF becomes
// CRLF CRLF then.
std::string ensureSubmissionHeaders(std::string_view message, std::string_view hostname,
                                    std::chrono::system_clock::time_point now);

// The text after the last "@", lower-cased; empty without an "@".
std::string domainOfAddr(std::string_view address);

}  // namespace smtp
