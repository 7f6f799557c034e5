/*
 * Wraps one socket for line and raw reads, writes, and optional TLS on the same descriptor,
 * waiting with poll whenever a call would block. The plain and TLS paths share the read and write
 * deadlines and Wait. Wait also watches read_wake_ for reads, and Interrupt from another thread
 * shuts the socket so a blocked wait returns. ReadLine reads ahead into buffer_, tracked by
 * start_, end_, scanned_ and skipping_. Read empties that buffer before the socket so byte order
 * holds. A TLS handshake throws the buffer away. OpenSSL reads and writes through a custom BIO
 * that holds the descriptor number.
 */
#include "internal/net/conn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stop_token>

#include "internal/base/ip.h"
#include "internal/net/address.h"

namespace net {
namespace {

// A floor on the line buffer, so even a short max_length reads from the socket in 16 KiB pieces.
constexpr size_t kMinBufferSize = 16 * 1024;

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the peer has gone. This one sends with MSG_NOSIGNAL so a vanished client
// is an error value, not a signal that ends the process.
int BioWrite(BIO* bio, const char* data, int size) {
  // Handshake stores the descriptor in the BIO's data pointer. With the retry flag set, OpenSSL
  // reports WANT_WRITE and Conn polls instead of failing.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

// A recv result of 0 reaches OpenSSL as end of stream. EAGAIN becomes WANT_READ as in BioWrite.
int BioRead(BIO* bio, char* out, int size) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(fd, out, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

// The BIO keeps no buffer of its own, so flush has nothing to do and succeeds. Every other control
// command reports 0.
long BioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH || command == BIO_CTRL_DUP ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once on the first call, since a function-local static is initialised once even across
// threads. Every connection shares it and it is never freed.
const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumend socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

std::string Errno(std::string_view op, int error) {
  return fmt::format("{}: {}", op, std::strerror(error));
}

}  // namespace

// Callers tell a clean end of stream from other failures by this error kind.
bool IsEOF(const base::Error& error) { return error.Is(base::ErrorKind::kEndOfStream); }

base::Error EOFError() { return base::Error(std::string(kEOF), base::ErrorKind::kEndOfStream); }

Conn::Conn(base::Fd socket) : fd_(std::move(socket)) {
  // Both ends of a protocol write a command or reply and then wait for the
  // answer. With Nagle's algorithm on, a small write that follows another
  // still unacknowledged one (the end of a message after its data, the
  // tagged OK after an IMAP literal, the first command after a TLS
  // handshake) waits for the peer's delayed acknowledgement: up to 40 ms
  // per exchange. Fails harmlessly on a socket that is not TCP.
  const int on = 1;
  ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // If getsockname or getpeername fails, local_ or remote_ is left empty.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    local_ = SockaddrText(reinterpret_cast<sockaddr*>(&address), length);
  }
  // getsockname overwrote length with the actual size, so it is reset for getpeername.
  length = sizeof address;
  if (getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    remote_ = SockaddrText(reinterpret_cast<sockaddr*>(&address), length);
  }
}

Conn::~Conn() { Close(); }

// The flag is set first so that loops checking it stop. shutdown keeps the descriptor number valid
// for a poll running on another thread while waking that poll. fd_mu_ keeps Close from resetting
// the descriptor during the call.
void Conn::Interrupt() {
  interrupted_.store(true);
  std::lock_guard lock(fd_mu_);
  if (fd_.Valid()) ::shutdown(fd_.Get(), SHUT_RDWR);
}

void Conn::Close() {
  if (!fd_.Valid()) return;
  // After an interrupt the socket is already shut down, so close_notify is skipped. Clearing the
  // error queue on both sides keeps SSL_shutdown's errors out of later calls on this thread.
  if (ssl_ && !interrupted_.load()) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // non-blocking: sends close_notify if the socket takes it
    ERR_clear_error();
  }
  ssl_.reset();
  std::lock_guard lock(fd_mu_);
  fd_.Reset();
}

// Polls until the socket is ready, the deadline passes, the connection is interrupted, or (for
// reads) read_wake_ becomes readable. A poll timeout returns 0 and loops, so the next round
// reports the timeout. EINTR loops the same way. A result above 0 is success even on hangup or
// error; the following recv or send reports those.
base::Result<void> Conn::Wait(short events, Deadline deadline, std::string_view op, bool wakeable) {
  for (;;) {
    if (interrupted_.load()) return base::Fail(fmt::format("{}: connection closed", op));
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) {
        return base::Fail(fmt::format("{}: i/o timeout", op), base::ErrorKind::kTimeout);
      }
      // Rounding up keeps a remaining 0.3 ms from becoming a 0 ms poll that spins. The clamp fits
      // poll's int argument.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    const bool watchWake = wakeable && read_wake_ >= 0;
    // The wake entry is always filled in, but poll only sees it when the count is 2.
    pollfd p[2] = {{fd_.Get(), events, 0}, {read_wake_, POLLIN, 0}};
    int r = ::poll(p, watchWake ? 2 : 1, timeout_ms);
    if (r < 0 && errno != EINTR) return base::Fail(Errno(op, errno));
    if (watchWake && (p[1].revents & POLLIN) != 0) {
      return base::Fail(fmt::format("{}: woken", op), base::ErrorKind::kCanceled);
    }
    if (r > 0) return {};
  }
}

// ZERO_RETURN is the peer's close_notify. A SYSCALL error with errno 0 is a close without
// close_notify, and is also treated as end of stream, as is any failure after Interrupt. errno is
// saved before ERR_clear_error can change it.
base::Error Conn::SslError(SSL* ssl, int result, std::string_view op) {
  int code = SSL_get_error(ssl, result);
  if (code == SSL_ERROR_ZERO_RETURN) return EOFError();
  if (code == SSL_ERROR_SYSCALL) {
    int saved = errno;
    ERR_clear_error();
    if (saved == 0 || interrupted_.load()) return EOFError();
    return base::Error(Errno(op, saved));
  }
  return base::Error(fmt::format("{}: {}", op, TakeOpenSSLErrors()));
}

base::Result<size_t> Conn::ReadSome(char* out, size_t size) {
  // SSL_read takes an int, so larger requests are cut to INT_MAX.
  size = std::min<size_t>(size, INT_MAX);
  for (;;) {
    if (interrupted_.load()) return base::Fail(EOFError());
    // The deadline is checked on each pass, so repeated WANT_READ rounds cannot outlast it.
    if (read_deadline_ != kNoDeadline && std::chrono::steady_clock::now() >= read_deadline_) {
      return base::Fail("read: i/o timeout", base::ErrorKind::kTimeout);
    }
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_read(ssl_.get(), out, static_cast<int>(size));
      if (n > 0) return static_cast<size_t>(n);
      int code = SSL_get_error(ssl_.get(), n);
      // A read can need the socket writable, so the wait follows whichever way OpenSSL asks.
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        auto waited =
            Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, read_deadline_, "read", true);
        if (!waited) return base::Fail(waited.error());
        continue;
      }
      return base::Fail(SslError(ssl_.get(), n, "read"));
    }
    ssize_t n = ::recv(fd_.Get(), out, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    // recv returns 0 when the peer closes in an orderly way.
    if (n == 0) return base::Fail(EOFError());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(Errno("read", errno));
    auto waited = Wait(POLLIN, read_deadline_, "read", true);
    if (!waited) return base::Fail(waited.error());
  }
}

base::Result<size_t> Conn::Read(std::span<char> out) {
  // Buffered bytes come first, because ReadLine may have read past its line. When the buffer holds
  // fewer bytes than asked, only those are returned and the socket is not read in the same call.
  if (out.empty()) return 0;
  if (Buffered() > 0) {
    size_t n = std::min(out.size(), Buffered());
    std::memcpy(out.data(), buffer_.data() + start_, n);
    start_ += n;
    // start_ moved, so the memory of how far ReadLine searched no longer holds.
    scanned_ = 0;
    return n;
  }
  return ReadSome(out.data(), out.size());
}

bool Conn::HasBufferedLine() const {
  // While skipping_, the buffered bytes belong to an over-long line that is being dropped, not to
  // a new line.
  if (skipping_ || end_ == start_) return false;
  return std::memchr(buffer_.data() + start_, '\n', end_ - start_) != nullptr;
}

void Conn::DiscardBuffered() {
  start_ = end_ = scanned_ = 0;
  skipping_ = false;
}

// Moves the unread bytes to the front of the buffer so that new data can go after them.
void Conn::Compact() {
  if (start_ == 0) return;
  std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

// scanned_ counts bytes after start_ already searched for a line feed, so each round only searches
// newly read bytes. For example, max_length 998 gives capacity max(16384, 1000) = 16384.
base::Result<Line> Conn::ReadLine(size_t max_length) {
  // Room for the longest allowed line with its CR LF, so that a line which
  // fills the buffer without a line feed is certainly too long.
  size_t capacity = std::max(kMinBufferSize, max_length + 2);
  if (buffer_.size() < capacity) {
    Compact();
    buffer_.resize(capacity);
  }
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const char* scan = begin + scanned_;
    const char* lf = static_cast<const char*>(std::memchr(scan, '\n', end_ - start_ - scanned_));
    if (skipping_) {
      // While skipping, everything up to and including the next line feed is dropped. With no line
      // feed, the whole buffer goes and more is read.
      if (lf == nullptr) {
        start_ = end_ = scanned_ = 0;
      } else {
        start_ += static_cast<size_t>(lf - begin) + 1;
        scanned_ = 0;
        skipping_ = false;
        continue;
      }
    } else if (lf != nullptr) {
      size_t length = static_cast<size_t>(lf - begin);
      Line line;
      // A bare LF also ends a line, with crlf false. For "HELO x\r\n" the line feed is at 7, so
      // length 7 loses the CR and becomes 6.
      line.crlf = length > 0 && begin[length - 1] == '\r';
      if (line.crlf) --length;
      // An over-long line that arrived whole is still consumed, but its text is left empty.
      if (length > max_length) {
        line.too_long = true;
      } else {
        line.text.assign(begin, length);
      }
      start_ += static_cast<size_t>(lf - begin) + 1;
      scanned_ = 0;
      return line;
    } else {
      scanned_ = end_ - start_;
      // Once max_length + 2 bytes have arrived with no line feed, the line cannot be valid. For
      // example, with max_length 10 that happens at 12 bytes. too_long is reported once now, and
      // the rest of the line is dropped by later calls.
      if (end_ - start_ >= max_length + 2) {
        start_ = end_ = scanned_ = 0;
        skipping_ = true;
        Line line;
        line.too_long = true;
        return line;
      }
    }
    // A full buffer is compacted to make room for the socket read.
    if (end_ == buffer_.size()) Compact();
    auto n = ReadSome(buffer_.data() + end_, buffer_.size() - end_);
    if (!n) {
      // Losing the connection in mid-line, or while skipping, is an error. A clean end of stream
      // is only passed on at a line boundary.
      if (IsEOF(n.error()) && (end_ > start_ || skipping_)) return base::Fail("unexpected EOF");
      return base::Fail(n.error());
    }
    end_ += *n;
  }
}

// Loops until every byte is sent, moving past partial sends. The interrupt and the deadline are
// checked again before each piece.
base::Result<void> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (interrupted_.load()) return base::Fail("write: connection closed");
    if (write_deadline_ != kNoDeadline && std::chrono::steady_clock::now() >= write_deadline_) {
      return base::Fail("write: i/o timeout", base::ErrorKind::kTimeout);
    }
    size_t chunk = std::min<size_t>(data.size(), INT_MAX);
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(chunk));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int code = SSL_get_error(ssl_.get(), n);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        auto waited =
            Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, write_deadline_, "write");
        // Wait's failure (timeout or interrupt) is returned as it is.
        if (!waited) return waited;
        continue;
      }
      base::Error error = SslError(ssl_.get(), n, "write");
      // A peer that closed the TLS session during a write is reported as a closed connection
      // rather than as end of stream.
      if (IsEOF(error)) return base::Fail("write: connection closed by peer");
      return base::Fail(error);
    }
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE.
    ssize_t n = ::send(fd_.Get(), data.data(), chunk, MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(Errno("write", errno));
    auto waited = Wait(POLLOUT, write_deadline_, "write");
    if (!waited) return waited;
  }
  return {};
}

base::Result<void> Conn::StartTLSServer(std::shared_ptr<const TLSServerConfig> config,
                                        const base::Context& ctx) {
  if (ssl_) return base::Fail("tls: connection is already encrypted");
  if (!config) return base::Fail("tls: no server configuration");
  // The member holds the configuration alive while ssl_, made from its context, is in use. A
  // failed SSL_new is caught by Handshake.
  server_config_ = std::move(config);
  ssl_.reset(SSL_new(server_config_->Context()));
  return Handshake(true, ctx);
}

base::Result<void> Conn::StartTLSClient(std::shared_ptr<const TLSClientConfig> config,
                                        std::string_view server_name, const base::Context& ctx,
                                        PeerCheck check) {
  if (ssl_) return base::Fail("tls: connection is already encrypted");
  if (!config) return base::Fail("tls: no client configuration");
  // With verification on, the certificate must be checked against a name, so an empty name is
  // refused before anything else is set up.
  if (config->Verify() && server_name.empty()) {
    return base::Fail("tls: a server name is needed to verify the certificate");
  }
  client_config_ = std::move(config);
  ssl_.reset(SSL_new(client_config_->Context()));
  if (!ssl_) return base::Fail("tls: " + TakeOpenSSLErrors());
  std::string name(server_name);
  // An IP literal gets no SNI and no cached session. It is checked against the certificate's IP
  // addresses instead of a host name.
  const bool ip = base::ParseIP(name).has_value();
  const bool dane = !check.tlsa.empty();
  bool enforce = check.enforce;
  if (dane && (ip || name.empty())) return base::Fail("tls: DANE needs a server host name");
  if (!name.empty() && !ip) {
    SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
    // Under DANE, cached sessions are not offered, so each connection is checked against the TLSA
    // records it was given.
    if (SslSessionPtr earlier = dane ? nullptr : client_config_->Session(name)) {
      SSL_set_session(ssl_.get(), earlier.get());
    }
  }
  if (client_config_->Verify()) {
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.c_str())
                : SSL_set1_host(ssl_.get(), name.c_str());
    if (ok != 1) return base::Fail("tls: set verified name: " + TakeOpenSSLErrors());
    // The chain and the name are still checked; only the handshake goes on
    // whatever the result.
    if (!enforce) SSL_set_verify(ssl_.get(), SSL_VERIFY_NONE, nullptr);
  }
  // DANE is set up after the name checks, so the trust store and the TLSA records are both in
  // place before the handshake.
  if (dane) {
    if (SSL_dane_enable(ssl_.get(), name.c_str()) <= 0) {
      return base::Fail("tls: enable DANE: " + TakeOpenSSLErrors());
    }
    // RFC 7672 section 3.1.1: the end entity's record pins the key, the
    // name in the certificate does not matter.
    SSL_dane_set_flags(ssl_.get(), DANE_FLAG_NO_DANE_EE_NAMECHECKS);
    size_t usable = 0;
    for (const TLSARecord& r : check.tlsa) {
      if (r.usage != 2 && r.usage != 3) continue;  // PKIX-TA/EE: unusable for SMTP
      // A record OpenSSL cannot use (an unknown selector or matching type,
      // a digest of the wrong length) is skipped, as RFC 7672 asks.
      if (SSL_dane_tlsa_add(ssl_.get(), r.usage, r.selector, r.matching,
                            reinterpret_cast<const unsigned char*>(r.data.data()),
                            r.data.size()) > 0) {
        ++usable;
      }
    }
    ERR_clear_error();
    // With no usable record TLS is still required but authenticates
    // nothing (RFC 7672 section 2.2); the trust store must not stand in.
    if (usable == 0) {
      // enforce is cleared too, so the later verify check does not abort the connection.
      enforce = false;
      SSL_set_verify(ssl_.get(), SSL_VERIFY_NONE, nullptr);
    }
  }
  // The results are judged after the handshake, because without enforcement it succeeds whatever
  // the certificate.
  auto done = Handshake(false, ctx);
  if (!done) return done;
  // A non-negative authority means one of the TLSA records matched.
  if (dane) tls_->dane = SSL_get0_dane_authority(ssl_.get(), nullptr, nullptr) >= 0;
  if (client_config_->Verify()) {
    const long verify = SSL_get_verify_result(ssl_.get());
    // Under DANE only a TLSA record can vouch for the server.
    tls_->verified =
        verify == X509_V_OK && !tls_->peer_certificates.empty() && (!dane || tls_->dane);
    if (!tls_->verified) {
      tls_->verify_error = verify != X509_V_OK               ? X509_verify_cert_error_string(verify)
                           : tls_->peer_certificates.empty() ? "no certificate"
                                                             : "no usable TLSA record";
    }
    // Sessions are kept only when verified, so a resumed handshake cannot
    // get here unverified; checked all the same, as nothing else would.
    if (enforce && !tls_->verified) {
      std::string why = "tls: certificate verify failed: " + tls_->verify_error;
      // Clearing tls_ and ssl_ leaves the connection without TLS state after the refused
      // handshake.
      tls_.reset();
      ssl_.reset();
      return base::Fail(std::move(why));
    }
  } else {
    // With verification off, verified stays at its default and the reason says the certificate was
    // not looked at.
    tls_->verify_error = "not checked";
  }
  return {};
}

base::Result<void> Conn::Handshake(bool server, const base::Context& ctx) {
  if (!ssl_) return base::Fail("tls: " + TakeOpenSSLErrors());
  // Plain text read ahead before the handshake is dropped, so it can never be taken as data from
  // the encrypted channel.
  DiscardBuffered();
  BIO* bio = BIO_new(SocketBioMethod());
  if (!bio) return base::Fail("tls: " + TakeOpenSSLErrors());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.Get())));
  SSL_set_bio(ssl_.get(), bio, bio);
  // During the handshake the SSL object points at handshake_reason_. A non-empty reason afterwards
  // is reported as the cause of failure, and the pointer is cleared once the handshake succeeds.
  SSL_set_app_data(ssl_.get(), &handshake_reason_);
  // A stop on ctx calls Interrupt, which shuts the socket and wakes the poll. The callback is
  // deregistered when this function returns.
  std::stop_callback on_stop(ctx.StopToken(), [this] { Interrupt(); });

  // Every failure drops ssl_, so a failed handshake leaves no half-built TLS session behind.
  auto fail = [this](std::string message, base::ErrorKind kind = base::ErrorKind::kOther) {
    ssl_.reset();
    return base::Fail(std::move(message), kind);
  };
  for (;;) {
    if (auto done = ctx.Err()) {
      return fail(done->Wrap("tls handshake").Message(), done->Kind());
    }
    ERR_clear_error();
    int r = server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get());
    if (r == 1) break;
    int code = SSL_get_error(ssl_.get(), r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      auto waited =
          Wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx.Deadline(), "tls handshake");
      if (!waited) {
        // A stop wakes the wait through Interrupt; report it as the stop.
        auto done = ctx.Err();
        base::Error why = done ? done->Wrap("tls handshake") : waited.error();
        return fail(why.Message(), why.Kind());
      }
      continue;
    }
    // A client whose certificate check failed gets the X.509 reason rather than a generic SSL
    // error.
    if (!server && SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
      long verify = SSL_get_verify_result(ssl_.get());
      ERR_clear_error();
      return fail(
          fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    if (!handshake_reason_.empty()) {
      ERR_clear_error();
      return fail("tls handshake: " + handshake_reason_);
    }
    base::Error error = SslError(ssl_.get(), r, "tls handshake");
    if (IsEOF(error)) return fail("tls handshake: connection closed by peer");
    return fail(error.Message());
  }
  SSL_set_app_data(ssl_.get(), nullptr);

  TLSState state;
  state.version = SSL_get_version(ssl_.get());
  state.cipher = SSL_get_cipher_name(ssl_.get());
  state.resumed = SSL_session_reused(ssl_.get()) == 1;
  // On the server side this is the name the client sent in SNI. On the client side it is the name
  // set before the handshake.
  if (const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name)) {
    state.server_name = name;
  }
  if (X509* leaf = SSL_get0_peer_certificate(ssl_.get())) {
    state.peer_certificates.push_back(CertificateDER(leaf));
    // The client side's chain starts with the leaf; the server side's does not.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      // The peer's leaf certificate is always first. Copies of it in the chain are skipped so it
      // appears only once, whichever side this is.
      if (X509_cmp(cert, leaf) != 0) state.peer_certificates.push_back(CertificateDER(cert));
    }
  }
  tls_ = std::move(state);
  return {};
}

}  // namespace net
