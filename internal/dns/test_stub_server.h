// Test support: DNS servers that misbehave on purpose, on 127.0.0.1 UDP.
// StubServer answers each query with whatever bytes the test hands it;
// SilentSocket is bound and never answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace dns {

using Bytes = std::vector<unsigned char>;

// A reply to query: its id and question, then the given header flags
// (QR is always set), answer count and raw answer section.
Bytes ReplyTo(const Bytes& query, uint16_t flags, uint16_t answer_count, const Bytes& answers);

class SilentSocket {
 public:
  static base::Result<std::unique_ptr<SilentSocket>> Bind();
  SilentSocket() = default;  // not bound; use Bind
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

  std::string Address() const;
  // Blocks until a datagram arrives (for tests that must know a query is out).
  Bytes Receive() const;

 private:
  friend class StubServer;
  base::Fd fd_;
  uint16_t port_ = 0;
};

class StubServer {
 public:
  // Makes the reply to one query; nothing means stay silent.
  using Answer = std::function<std::optional<Bytes>(const Bytes& query)>;

  static base::Result<std::unique_ptr<StubServer>> Start(Answer answer);
  StubServer() = default;  // not started; use Start
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  std::string Address() const { return socket_->Address(); }

 private:
  void Serve();

  std::unique_ptr<SilentSocket> socket_;
  Answer answer_;
  base::Fd stop_fd_;
  std::thread thread_;
};

}  // namespace dns
