// Test support: a private nsd serving test zones on 127.0.0.1 at a free
// port, with its configuration, zones and state in a temporary directory.
// The object stops the server and removes the directory when it goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/tempdir_for_test.h"

namespace dns {

class TestNsd {
 public:
  struct Zone {
    std::string origin;  // "example.test"
    std::string text;    // master file text, names relative to origin
  };

  // Starts nsd and returns once it answers queries for the first zone.
  static base::Result<std::unique_ptr<TestNsd>> Start(const std::vector<Zone>& zones);
  // The same on a given port of 127.0.0.1, for tests in a private network
  // namespace whose resolv.conf names the server (and so port 53).
  static base::Result<std::unique_ptr<TestNsd>> StartOnPort(const std::vector<Zone>& zones,
                                                            uint16_t port);
  TestNsd() = default;  // not started; use Start
  ~TestNsd();
  TestNsd(const TestNsd&) = delete;
  TestNsd& operator=(const TestNsd&) = delete;

  // "127.0.0.1:<port>"
  std::string Address() const;
  uint16_t Port() const { return port_; }

 private:
  base::Result<void> Launch(const std::vector<Zone>& zones);
  base::Result<void> AwaitReady(const std::string& origin);
  void Stop();

  std::unique_ptr<base::testutil::TempDir> tmp_;
  std::string dir_;  // tmp_'s path
  uint16_t port_ = 0;
  uint16_t fixed_port_ = 0;  // 0: a free port picked at each launch
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace dns
