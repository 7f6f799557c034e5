// A tiny HTTP server on 127.0.0.1 for scanner tests, over cpp-httplib: it
// records every request it reads and answers each with one canned reply, or
// holds the connection without answering until it is destroyed. It stops by
// itself when it goes out of scope.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/http/testing_for_test.h"

namespace antispam {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class TestHTTPServer {
 public:
  // One response: its status and JSON body.
  struct Canned {
    int status = 200;
    std::string body;
  };

  // nullopt means never answer.
  explicit TestHTTPServer(std::optional<Canned> reply);
  ~TestHTTPServer();
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  std::string URL() const;
  std::vector<RecordedRequest> Requests() const;

  // A response with the given status and JSON body.
  static Canned Reply(int status, const std::string& body) { return Canned{status, body}; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

using http::testing::RefusingPort;

}  // namespace antispam
