// The two ways a message arrives: DATA (lines up to a lone ".", with dot
// stuffing) and BDAT (counted chunks, the last one marked LAST); in both a
// bare LF reaches the session as CR LF. Each is a
// DataReader for the session; afterwards the dialogue calls Finish, which
// drops what the session left unread so the connection is back in step
// with the client before the reply goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/net/conn.h"
#include "internal/smtpd/backend.h"
#include "internal/smtpd/budget.h"

namespace smtpd {

// What a transfer needs from the dialogue it runs in.
class TransferChannel {
 public:
  virtual ~TransferChannel() = default;
  // Sends the queued replies unless the client's next line is already
  // buffered, so a client that waits for a reply gets it before we block.
  virtual void FlushIfIdle() = 0;
  virtual void Reply(int code, std::optional<EnhancedCode> enhanced, std::string_view text) = 0;
  // The next command line, under a fresh read deadline that ends no later
  // than not_after.
  virtual base::Result<net::Line> ReadCommandLine(
      std::chrono::steady_clock::time_point not_after) = 0;
};

// How much a transfer may bring and how long it may take.
struct TransferLimits {
  int64_t max_bytes = 0;  // 0: no limit
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds max_transfer_time{0};
  // Shared with the other transfers; null for no limit. Must outlive them.
  MessageBudget* budget = nullptr;
};

class Transfer : public DataReader {
 public:
  // Gives back what the message took from the budget.
  ~Transfer() override;
  base::Result<size_t> Read(std::span<char> out) final;
  // Reads and drops the rest of the message.
  virtual void Finish() = 0;
  // The whole message, end marker included, has been read.
  bool Ended() const { return ended_; }
  // When the end was read (the final dot, or the last chunk's last byte).
  std::chrono::steady_clock::time_point EndedAt() const { return ended_at_; }
  // The failure of the connection itself (time-out, end of stream, I/O
  // error) that left the message unfinished; the dialogue cannot go on.
  const std::optional<base::Error>& Broken() const { return broken_; }
  // The message did not fit in the budget of bytes held by all transfers.
  bool OverBudget() const { return over_budget_; }
  // The message passed the largest size the server takes.
  bool TooLarge() const { return too_large_; }

 protected:
  Transfer(net::Conn& conn, TransferChannel& channel, const TransferLimits& limits)
      : conn_(conn),
        channel_(channel),
        limits_(limits),
        not_after_(std::chrono::steady_clock::now() + limits.max_transfer_time) {}
  // Reads more of the message into out: the number of bytes, 0 at the end.
  virtual base::Result<size_t> ReadMore(std::span<char> out) = 0;
  // Counts bytes against the maximum message size and takes them from the
  // budget.
  base::Result<void> Count(size_t bytes);
  base::Error Break(base::Error error);
  // The session is done with the message: its bytes go back to the budget
  // before the rest is drained, however long that takes.
  void ReleaseBudget();
  // Gives the next read from the connection its deadline: read_timeout
  // from now, but never past the end of the whole transfer.
  void ArmReadDeadline();
  // The end of the message has been read.
  void MarkEnded() {
    ended_ = true;
    ended_at_ = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point NotAfter() const { return not_after_; }

  net::Conn& conn_;
  TransferChannel& channel_;
  bool ended_ = false;  // set through MarkEnded
  std::chrono::steady_clock::time_point ended_at_{};
  std::optional<base::Error> broken_;

 private:
  TransferLimits limits_;
  std::chrono::steady_clock::time_point not_after_;
  int64_t total_ = 0;
  uint64_t reserved_ = 0;  // taken from the budget
  bool over_budget_ = false;
  bool too_large_ = false;
  std::optional<base::Error> failed_;  // the first error, repeated to later reads
};

class DotReader final : public Transfer {
 public:
  DotReader(net::Conn& conn, TransferChannel& channel, const TransferLimits& limits,
            size_t max_line_length)
      : Transfer(conn, channel, limits), max_line_length_(max_line_length) {}
  void Finish() override;

 private:
  base::Result<size_t> ReadMore(std::span<char> out) override;
  // Reads one line; true when it was the end marker.
  base::Result<bool> NextLine(bool keep);

  size_t max_line_length_;
  bool previous_crlf_ = true;  // the line before ended in CR LF (or there was none)
  std::string pending_;
  size_t offset_ = 0;
};

class ChunkReader final : public Transfer {
 public:
  ChunkReader(net::Conn& conn, TransferChannel& channel, const TransferLimits& limits,
              uint64_t first_size, bool first_last)
      : Transfer(conn, channel, limits),
        remaining_(first_size),
        chunk_size_(first_size),
        last_(first_last) {}
  void Finish() override;

  // A command other than BDAT that arrived between chunks; the transaction
  // is abandoned and the dialogue handles that command next.
  const std::optional<std::string>& Interruption() const { return interruption_; }
  // A command line over the length limit arrived between chunks.
  bool CommandTooLong() const { return command_too_long_; }

 private:
  base::Result<size_t> ReadMore(std::span<char> out) override;
  // Acknowledges the finished chunk and reads the next BDAT command.
  base::Result<void> NextChunk();
  // Moves what is waiting in carry_ to out.
  size_t TakeCarry(std::span<char> out);

  uint64_t remaining_;
  uint64_t chunk_size_;
  bool last_;
  std::optional<std::string> interruption_;
  bool command_too_long_ = false;
  bool previous_cr_ = false;  // the last byte read was a CR, perhaps in an earlier chunk
  std::string raw_;           // bytes as read from the connection
  std::string carry_;         // bytes with their line ends mended, not yet handed out
};

}  // namespace smtpd
