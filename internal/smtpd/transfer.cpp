#include "internal/smtpd/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/smtpd/syntax.h"

namespace smtpd {

base::Result<size_t> Transfer::Read(std::span<char> out) {
  if (failed_) return base::Fail(*failed_);
  if (out.empty()) return 0;
  auto n = ReadMore(out);
  if (!n) failed_ = n.error();
  return n;
}

Transfer::~Transfer() { ReleaseBudget(); }

void Transfer::ReleaseBudget() {
  if (limits_.budget) limits_.budget->Release(reserved_);
  reserved_ = 0;
}

base::Result<void> Transfer::Count(size_t bytes) {
  total_ += static_cast<int64_t>(bytes);
  if (limits_.max_bytes > 0 && total_ > limits_.max_bytes) {
    too_large_ = true;
    return base::Fail(MessageTooLargeText());
  }
  if (limits_.budget) {
    if (!limits_.budget->Reserve(bytes)) {
      over_budget_ = true;
      return base::Fail(std::string(kErrOverBudget));
    }
    reserved_ += bytes;
  }
  return {};
}

void Transfer::ArmReadDeadline() {
  conn_.SetReadDeadline(
      std::min(std::chrono::steady_clock::now() + limits_.read_timeout, not_after_));
}

base::Error Transfer::Break(base::Error error) {
  broken_ = error;
  return error;
}

// One line per call: the end marker is a lone "." between two CR LF line
// ends; a line that ends in a bare LF is kept (as CR LF) but never ends the
// message, so "<LF>.<LF>" and the like cannot end it early.
base::Result<bool> DotReader::NextLine(bool keep) {
  channel_.FlushIfIdle();
  ArmReadDeadline();
  auto line = conn_.ReadLine(max_line_length_);
  if (!line) return base::Fail(Break(line.error()));
  if (line->too_long) {
    // Its line end went unseen; take it as the CR LF a client sends.
    previous_crlf_ = true;
    return base::Fail(std::string(kErrTooLongLine));
  }
  if (line->crlf && previous_crlf_ && line->text == ".") {
    MarkEnded();
    return true;
  }
  previous_crlf_ = line->crlf;
  if (keep) {
    std::string_view text = line->text;
    if (text.starts_with('.')) text.remove_prefix(1);
    pending_.assign(text);
    pending_ += "\r\n";
    offset_ = 0;
    auto counted = Count(pending_.size());
    if (!counted) return base::Fail(counted.error());
  }
  return false;
}

base::Result<size_t> DotReader::ReadMore(std::span<char> out) {
  while (offset_ == pending_.size()) {
    if (ended_) return 0;
    auto end = NextLine(true);
    if (!end) return base::Fail(end.error());
  }
  size_t n = std::min(out.size(), pending_.size() - offset_);
  std::memcpy(out.data(), pending_.data() + offset_, n);
  offset_ += n;
  return n;
}

void DotReader::Finish() {
  ReleaseBudget();
  while (!ended_ && !broken_) (void)NextLine(false);
}

base::Result<void> ChunkReader::NextChunk() {
  channel_.Reply(250, EnhancedCode{2, 0, 0}, fmt::format("{} bytes received", chunk_size_));
  auto line = channel_.ReadCommandLine(NotAfter());
  if (!line) return base::Fail(Break(line.error()));
  if (line->too_long) {
    command_too_long_ = true;
    return base::Fail(std::string(kErrTooLongLine));
  }
  Command command = SplitCommand(line->text);
  std::optional<BdatArg> arg;
  if (command.verb == "BDAT") arg = ParseBdatArg(command.arg);
  if (!arg) {
    interruption_ = line->text;
    return base::Fail(std::string(kErrTransferInterrupted));
  }
  remaining_ = chunk_size_ = arg->size;
  last_ = arg->last;
  return {};
}

// Chunks are taken as sent except for line ends: a bare LF becomes CR LF,
// as in DATA, so every line the session reads ends in CR LF either way.
base::Result<size_t> ChunkReader::ReadMore(std::span<char> out) {
  if (!carry_.empty()) return TakeCarry(out);
  while (remaining_ == 0) {
    if (last_) {
      MarkEnded();
      return 0;
    }
    auto next = NextChunk();
    if (!next) return base::Fail(next.error());
  }
  channel_.FlushIfIdle();
  ArmReadDeadline();
  raw_.resize(static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_)));
  auto n = conn_.Read(std::span<char>(raw_.data(), raw_.size()));
  if (!n) return base::Fail(Break(n.error()));
  remaining_ -= *n;
  for (size_t i = 0; i < *n; ++i) {
    const char c = raw_[i];
    if (c == '\n' && !previous_cr_) carry_.push_back('\r');
    carry_.push_back(c);
    previous_cr_ = c == '\r';
  }
  // Counted as the session gets them, as DATA counts.
  auto counted = Count(carry_.size());
  if (!counted) return base::Fail(counted.error());
  return TakeCarry(out);
}

size_t ChunkReader::TakeCarry(std::span<char> out) {
  const size_t n = std::min(out.size(), carry_.size());
  std::memcpy(out.data(), carry_.data(), n);
  carry_.erase(0, n);
  return n;
}

void ChunkReader::Finish() {
  ReleaseBudget();
  char scratch[16 * 1024];
  while (!ended_ && !broken_ && !interruption_ && !command_too_long_) {
    if (remaining_ == 0) {
      if (last_) {
        MarkEnded();
        break;
      }
      (void)NextChunk();
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, remaining_));
    ArmReadDeadline();
    auto n = conn_.Read(std::span<char>(scratch, want));
    if (!n) {
      Break(n.error());
      break;
    }
    remaining_ -= *n;
  }
}

}  // namespace smtpd
