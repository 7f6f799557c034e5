// Conn: one stream connection, plain TCP or TLS over it, with blocking
// reads and writes bounded by deadlines. Reads go through a buffer that also
// serves a line reader with a hard length cap, so a client can never make us
// hold more than one buffer's worth of a line. A plain connection can be
// upgraded to TLS in place (STARTTLS), on either side.
//
// A Conn is used by one thread at a time, except Interrupt(), which any
// thread may call to wake a blocked read or write and end the connection.
// Interrupt and Close are safe against each other (Interrupt never touches a
// descriptor number that Close has given back); the caller must still make
// sure the Conn is not destroyed meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/net/tls.h"

namespace net {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The error of a read that found the connection closed by the peer at a
// clean boundary (no partial line pending): kind kEndOfStream, text kEOF.
// Wrapping keeps the kind, so IsEOF still knows it after any context.
inline constexpr std::string_view kEOF = "EOF";
base::Error EOFError();
bool IsEOF(const base::Error& error);

// One line as ReadLine returns it.
struct Line {
  std::string text;       // without the line feed and a carriage return before it
  bool crlf = false;      // ended in CR LF rather than a bare LF
  bool too_long = false;  // longer than the cap; text is empty, the rest is skipped
};

class Conn {
 public:
  // Takes over a connected, non-blocking socket.
  explicit Conn(base::Fd socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // "host:port" of each end, as SockaddrText writes them.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

  // Reads and writes fail with a time-out error (kind kTimeout) once their
  // deadline has passed. kNoDeadline waits for ever.
  void SetReadDeadline(Deadline deadline) { read_deadline_ = deadline; }
  void SetWriteDeadline(Deadline deadline) { write_deadline_ = deadline; }
  void SetDeadline(Deadline deadline) { read_deadline_ = write_deadline_ = deadline; }

  // Reads at least one byte, at most out.size(); fails with kEOF at the end.
  base::Result<size_t> Read(std::span<char> out);

  // Reads one line of at most max_length bytes (not counting its line end).
  // A longer line is reported once, as too_long, as soon as that is certain;
  // the next call first skips to the end of that line, so the reader is back
  // in step with the peer without ever buffering the long line.
  base::Result<Line> ReadLine(size_t max_length);

  // Bytes received and not yet consumed.
  size_t Buffered() const { return end_ - start_; }
  // Whether a whole line (up to a line feed) is among them, so that the
  // next ReadLine will not wait for the peer.
  bool HasBufferedLine() const;
  void DiscardBuffered();

  // Writes all of data.
  base::Result<void> Write(std::string_view data);

  // TLS handshakes on this connection, under the context's deadline and stop
  // token. Unread plain-text input is dropped first: it was sent before the
  // handshake and must never be taken as part of the protected stream.
  base::Result<void> StartTLSServer(std::shared_ptr<const TLSServerConfig> config,
                                    const base::Context& ctx);
  // server_name is sent as SNI (unless it is an IP address) and, when the
  // configuration verifies, must match the server's certificate; with a
  // check that does not enforce, a mismatch only shows in TLS().
  base::Result<void> StartTLSClient(std::shared_ptr<const TLSClientConfig> config,
                                    std::string_view server_name, const base::Context& ctx,
                                    PeerCheck check = {});

  bool IsTLS() const { return tls_.has_value(); }
  const std::optional<TLSState>& TLS() const { return tls_; }

  // Any thread: wakes every blocked call; reads then see the end of the
  // stream and writes fail. The connection cannot be used after this.
  void Interrupt();

  // While fd is not -1, a read that has to wait also watches that
  // descriptor, and fails with kCanceled ("read: woken") once it is
  // readable; the connection itself stays whole, so the caller can still
  // write (a server telling an idle client it is shutting down). A server
  // shares one such descriptor among its connections.
  void SetReadWake(int fd) { read_wake_ = fd; }

  // Sends a TLS close_notify when that can be done without waiting, then
  // closes the socket. Safe to call twice.
  void Close();

 private:
  base::Result<size_t> ReadSome(char* out, size_t size);
  // Waits until the socket is ready for events; a read wait (wakeable)
  // also ends when the read wake descriptor is readable.
  base::Result<void> Wait(short events, Deadline deadline, std::string_view op,
                          bool wakeable = false);
  base::Result<void> Handshake(bool server, const base::Context& ctx);
  base::Error SslError(SSL* ssl, int result, std::string_view op);
  void Compact();

  base::Fd fd_;
  SslPtr ssl_;
  std::shared_ptr<const TLSServerConfig> server_config_;
  std::shared_ptr<const TLSClientConfig> client_config_;
  std::optional<TLSState> tls_;
  std::string handshake_reason_;  // filled by the certificate callback on refusal

  std::vector<char> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;     // bytes after start_ already known to hold no LF
  bool skipping_ = false;  // inside a too-long line, dropping bytes until its LF

  Deadline read_deadline_ = kNoDeadline;
  Deadline write_deadline_ = kNoDeadline;
  std::atomic<bool> interrupted_{false};
  int read_wake_ = -1;
  std::mutex fd_mu_;  // orders Interrupt's shutdown against Close
  std::string local_;
  std::string remote_;
};

}  // namespace net
