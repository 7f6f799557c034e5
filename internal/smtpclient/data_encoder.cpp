#include "internal/smtpclient/data_encoder.h"

namespace smtpclient {

void DataEncoder::Encode(std::string_view chunk, std::string& out) {
  out.reserve(out.size() + chunk.size() + chunk.size() / 32);
  for (const char c : chunk) {
    empty_ = false;
    if (state_ == State::kCR) {
      // Whatever follows a CR, the line ends here: a bare CR goes out as
      // CRLF too, so a peer that ends lines at either one alone cannot be
      // shown an end of data ("<CR>.<CR>") inside the message.
      out += "\r\n";
      state_ = State::kBeginLine;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      state_ = State::kCR;
    } else if (c == '\n') {
      out += "\r\n";
      state_ = State::kBeginLine;
    } else {
      if (state_ == State::kBeginLine && c == '.') out.push_back('.');
      out.push_back(c);
      state_ = State::kData;
    }
  }
}

void DataEncoder::Finish(std::string& out) {
  switch (state_) {
    case State::kData:
    case State::kCR:
      out += "\r\n";
      break;
    case State::kBeginLine:
      // An empty message still needs its (empty) line before the end marker.
      if (empty_) out += "\r\n";
      break;
  }
  out += ".\r\n";
}

}  // namespace smtpclient
