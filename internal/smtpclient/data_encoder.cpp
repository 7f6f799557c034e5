#include "internal/smtpclient/data_encoder.h"

namespace smtpclient {

void DataEncoder::Encode(std::string_view chunk, std::string& out) {
  out.reserve(out.size() + chunk.size() + chunk.size() / 32);
  for (char c : chunk) {
    empty_ = false;
    switch (state_) {
      case State::kBeginLine:
        if (c == '.') out.push_back('.');
        [[fallthrough]];
      case State::kData:
        state_ = State::kData;
        if (c == '\r') state_ = State::kCR;
        if (c == '\n') {
          out.push_back('\r');
          state_ = State::kBeginLine;
        }
        break;
      case State::kCR:
        // A CR not followed by LF is passed on as it is; only LF makes a line end.
        state_ = c == '\n' ? State::kBeginLine : (c == '\r' ? State::kCR : State::kData);
        break;
    }
    out.push_back(c);
  }
}

void DataEncoder::Finish(std::string& out) {
  switch (state_) {
    case State::kData:
      out += "\r\n";
      break;
    case State::kCR:
      out += "\n";
      break;
    case State::kBeginLine:
      // An empty message still needs its (empty) line before the end marker.
      if (empty_) out += "\r\n";
      break;
  }
  out += ".\r\n";
}

}  // namespace smtpclient
