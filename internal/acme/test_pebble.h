// Test support: a private pebble (the ACME test CA) on 127.0.0.1, with its
// own HTTPS certificate made at start, its DNS pointed at a given server and
// its HTTP-01 checks aimed at a given port. Its log is kept so tests can see
// which requests reached it. The object stops the CA when it goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/tempdir_for_test.h"

namespace acme {

class TestPebble {
 public:
  struct Options {
    std::string dnsServer;       // "127.0.0.1:port"
    int httpPort = 0;            // where HTTP-01 checks connect
    int nonceRejectPercent = 0;  // share of good nonces refused as bad
  };

  // Returns once pebble serves its directory.
  static base::Result<std::unique_ptr<TestPebble>> Start(const Options& options);
  TestPebble() = default;  // not started; use Start
  ~TestPebble();
  TestPebble(const TestPebble&) = delete;
  TestPebble& operator=(const TestPebble&) = delete;

  std::string DirectoryURL() const;
  // Trust anchor for pebble's own HTTPS endpoints.
  const std::string& TLSRootPEM() const { return tlsRoot_; }
  // The root that pebble's issued certificates chain up to.
  base::Result<std::string> IssuerRootPEM() const;

  std::string Log() const;
  // How many requests pebble logged for "METHOD /path".
  int Requests(std::string_view methodAndPath) const;

 private:
  base::Result<void> launch(const Options& options);
  void drain();
  bool readAvailableLocked() const;  // needs mu_
  void stop();
  std::string managementURL(std::string_view path) const;

  std::unique_ptr<base::testutil::TempDir> tmp_;
  std::string dir_;  // tmp_'s path
  std::string tlsRoot_;
  int port_ = 0;
  int managementPort_ = 0;
  pid_t pid_ = -1;
  base::Fd out_;  // pebble's standard output and error
  mutable std::mutex mu_;
  mutable std::string log_;  // filled from out_ by drain() and Log()
  std::thread reader_;
};

}  // namespace acme
