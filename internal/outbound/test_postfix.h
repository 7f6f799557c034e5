// Test support: a private Postfix instance as the remote mail exchanger. It
// gets its own configuration, queue, data and mail directories in a
// temporary directory, listens on 127.0.0.1 at a free port with STARTTLS
// (a leaf for 127.0.0.1 from a throw-away CA), files every message for its
// domain into one maildir, and logs to a file there. Starting it needs
// root, as Postfix's master does. The object stops it and removes the
// directory. Test code only.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/tempdir_for_test.h"

namespace outbound {

// When User is set, clients must log in (AUTH PLAIN, only after STARTTLS)
// with these credentials before any recipient is accepted. Postfix asks a
// small authentication server of ours, speaking the protocol of its
// "dovecot" SASL type, over a socket in the directory.
struct TestPostfixOptions {
  std::string User{};
  std::string Password{};
  // When set, only these addresses have a mailbox (all filed into the one
  // maildir); Postfix refuses any other recipient of the domain at RCPT
  // with 550 5.1.1.
  std::vector<std::string> Mailboxes{};
  // The names of the server's certificate.
  std::vector<std::string> CertNames{"127.0.0.1"};
};

class TestPostfix {
 public:
  // Starts Postfix accepting mail for `domain`.
  static base::Result<std::unique_ptr<TestPostfix>> Start(const std::string& domain,
                                                          const TestPostfixOptions& options = {});
  ~TestPostfix();
  TestPostfix(const TestPostfix&) = delete;
  TestPostfix& operator=(const TestPostfix&) = delete;

  std::string Port() const { return std::to_string(port_); }
  // The CA that signed the server's certificate, for the client to trust.
  const std::string& CAPem() const { return ca_pem_; }
  // The server's certificate (DER), for TLSA records that pin it.
  const std::string& LeafDER() const { return leaf_der_; }

  // The first message filed into the maildir, waiting up to the timeout.
  base::Result<std::string> AwaitMessage(std::chrono::milliseconds timeout) const;
  // What Postfix has logged so far.
  std::string Log() const;

  TestPostfix() = default;

 private:
  base::Result<void> Launch(const std::string& domain, const TestPostfixOptions& options);
  base::Result<void> Run(const std::string& command) const;
  base::Result<void> StartAuthServer(const TestPostfixOptions& options);
  void ServeAuth(int fd, const TestPostfixOptions& options);
  void StopAuthServer();

  std::unique_ptr<base::testutil::TempDir> tmp_;
  std::string dir_;  // tmp_'s path
  // The authentication server: its listening socket, one thread for
  // accepting and one per Postfix connection.
  int auth_listener_ = -1;
  std::thread auth_acceptor_;
  std::mutex auth_mu_;
  std::vector<int> auth_conns_;
  std::vector<std::thread> auth_threads_;
  int port_ = 0;
  std::string ca_pem_;
  std::string leaf_der_;
  bool started_ = false;
};

}  // namespace outbound
