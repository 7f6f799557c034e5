// The message text of an SMTP DATA transfer: every line ends in CRLF (a bare
// LF and a bare CR each become CRLF), a line that begins with "." gets a second one, and the
// end marker follows a line end. The state carries across chunks, so a
// message may be fed in pieces.
#pragma once

#include <string>
#include <string_view>

namespace smtpclient {

class DataEncoder {
 public:
  // Appends the encoded form of chunk to out.
  void Encode(std::string_view chunk, std::string& out);
  // Appends what ends the transfer: a CRLF when the text did not end with
  // one, then ".\r\n".
  void Finish(std::string& out);

 private:
  enum class State { kBeginLine, kData, kCR };  // kCR: a CR is held back
  State state_ = State::kBeginLine;
  bool empty_ = true;
};

}  // namespace smtpclient
