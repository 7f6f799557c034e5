// A tiny HTTP/1.1 server on 127.0.0.1 for scanner tests: it records every
// request it reads and answers each with one canned reply, or holds the
// connection without answering until it is destroyed. It stops by itself
// when it goes out of scope.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace antispam {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class TestHTTPServer {
 public:
  // reply is the whole response; nullopt means never answer.
  explicit TestHTTPServer(std::optional<std::string> reply);
  ~TestHTTPServer();
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  std::string URL() const;
  std::vector<RecordedRequest> Requests() const;

  // A complete response with the given status and JSON body.
  static std::string Reply(int status, const std::string& body);

 private:
  void Serve();
  void Handle(int conn);

  std::optional<std::string> reply_;
  int listen_fd_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A loopback port that refuses connections for as long as the object lives:
// bound but never listening, so nobody else can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace antispam
